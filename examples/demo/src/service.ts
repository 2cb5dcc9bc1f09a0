// A small HTTP service traced with OpenTelemetry: every request runs in a
// server span named after its route (continuing the caller's trace when a
// `traceparent` header comes in), with a child span around each simulated
// database call. The handlers alternate awaits with CPU work in functions of
// their own, so requests interleave on the loop the way they do in a real
// service.

import * as http from 'node:http';
import * as crypto from 'node:crypto';

import * as api from '@opentelemetry/api';
import { AsyncLocalStorageContextManager } from '@opentelemetry/context-async-hooks';
import { W3CTraceContextPropagator } from '@opentelemetry/core';
import { BasicTracerProvider, type SpanProcessor } from '@opentelemetry/sdk-trace-base';

export function setUpTracing(spanProcessors: SpanProcessor[]): api.Tracer {
  api.context.setGlobalContextManager(new AsyncLocalStorageContextManager().enable());
  api.propagation.setGlobalPropagator(new W3CTraceContextPropagator());
  const provider = new BasicTracerProvider({ spanProcessors });
  api.trace.setGlobalTracerProvider(provider);
  return provider.getTracer('spanprof-demo');
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

interface User {
  id: number;
  name: string;
  email: string;
  tags: string[];
}

export function createService(tracer: api.Tracer): http.Server {
  // a database call: a child span that waits
  const query = (name: string, ms: number) => tracer.startActiveSpan(`db ${name}`, async (span) => {
    await sleep(ms);
    span.end();
  });

  function buildUsers(n: number): User[] {
    const users: User[] = [];
    for (let i = 0; i < n; i++) {
      users.push({ id: i, name: `user-${i}`, email: `user${i}@example.test`, tags: ['a', 'b', String(i % 7)] });
    }
    return users;
  }
  function serializeUsers(users: User[]): string {
    return JSON.stringify(users);
  }

  function scoreDocuments(query: string, count: number): number {
    let best = 0;
    for (let d = 0; d < count; d++) {
      let score = 0;
      for (let i = 0; i < 400; i++) score += Math.sin(d * 0.1 + i) * Math.cos(query.length + i);
      if (score > best) best = score;
    }
    return best;
  }

  function renderReport(rows: number): string {
    let html = '<table>';
    for (let i = 0; i < rows; i++) html += `<tr><td>${i}</td><td>${(i * 37) % 101}</td><td>${'x'.repeat(i % 40)}</td></tr>`;
    return `${html}</table>`;
  }
  function checksumReport(html: string): string {
    let digest = html;
    for (let i = 0; i < 20; i++) digest = crypto.createHash('sha256').update(digest).digest('hex');
    return digest;
  }

  async function handleUsers(): Promise<string> {
    await query('users', 1);
    return serializeUsers(buildUsers(500));
  }
  async function handleSearch(url: URL): Promise<string> {
    await query('index', 1);
    const first = scoreDocuments(url.searchParams.get('q') || '', 40);
    await query('more', 1);
    return JSON.stringify({ best: first + scoreDocuments('again', 40) });
  }
  async function handleReport(): Promise<string> {
    await query('rows', 2);
    const html = renderReport(1000);
    await sleep(0);
    return `${checksumReport(html)}\n`;
  }
  const routes: Record<string, (url: URL) => Promise<string>> = {
    '/api/users': handleUsers,
    '/api/search': handleSearch,
    '/report': handleReport,
  };

  return http.createServer((req, res) => {
    const url = new URL(req.url ?? '/', 'http://localhost');
    const route = routes[url.pathname];
    const parent = api.propagation.extract(api.ROOT_CONTEXT, req.headers);
    // Named like an HTTP instrumentation's server span: method and route.
    const name = route === undefined ? `${req.method} (unknown route)` : `${req.method} ${url.pathname}`;
    const attributes = route === undefined ? {} : { 'http.route': url.pathname };
    tracer.startActiveSpan(name, { kind: api.SpanKind.SERVER, attributes }, parent, async (span) => {
      try {
        if (route === undefined) {
          res.statusCode = 404;
          res.end('not found\n');
        } else {
          res.end(await route(url));
        }
      } catch (err) {
        res.statusCode = 500;
        res.end(String(err));
      } finally {
        span.setAttribute('http.response.status_code', res.statusCode);
        span.end();
      }
    });
  });
}
