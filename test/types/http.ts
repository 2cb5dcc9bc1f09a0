// spanprof/http the way an application uses it, and the misuses the types
// reject; it must compile with --strict.

import * as http from 'node:http';
import { createPprofHandler, listenPprof } from 'spanprof/http';
import type { ListenPprofOptions, PprofHandler, PprofHandlerOptions, PprofServer } from 'spanprof/http';
import { SpanLabelProcessor } from 'spanprof/otel';

const spanLabels = new SpanLabelProcessor({ attributes: ['http.route'] });
const options: PprofHandlerOptions = {
  maxSeconds: 60,
  maxConcurrentProfiles: 1,
  samplingIntervalMicroseconds: 10_000,
  sourceMaps: true,
  spanLabels,
};
const handler: PprofHandler = createPprofHandler(options);
createPprofHandler();
createPprofHandler({ spanLabels: null });
createPprofHandler({ spanLabels: { labelsFor: (traceId: string, spanId: string) => ({ tenant: traceId + spanId }) } });

// A request listener of http.createServer, and a (req, res, next) middleware.
http.createServer(handler);
http.createServer((req, res) => handler(req, res, () => {
  res.statusCode = 404;
  res.end();
}));
const middleware: (req: http.IncomingMessage, res: http.ServerResponse, next: (error?: unknown) => void) => void = handler;
void middleware;

async function serve(): Promise<void> {
  const listenOptions: ListenPprofOptions = { port: 6060, host: '127.0.0.1', maxSeconds: 120, spanLabels };
  const served: PprofServer = await listenPprof(listenOptions);
  const url: string = served.url;
  const port: number = served.port;
  const server: http.Server = served.server;
  void [url, port, server, served.host];
  await served.close();
  await listenPprof({ port: 0 });
}
void serve;

// @ts-expect-error the port is required
void listenPprof({});
// @ts-expect-error options are not positional
void listenPprof(6060);
// @ts-expect-error maxSeconds is a number
createPprofHandler({ maxSeconds: '60' });
// @ts-expect-error a label source has labelsFor
createPprofHandler({ spanLabels: {} });
// @ts-expect-error sourceMaps is a boolean
createPprofHandler({ sourceMaps: 'yes' });
