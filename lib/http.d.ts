/// <reference types="node" />

// spanprof/http: this thread's profiles at the paths of Go's net/http/pprof,
// for `go tool pprof http://host:port` and back ends that scrape them.

import type { IncomingMessage, Server, ServerResponse } from 'node:http';
import type { SpanLabelSource } from './pprof';

export interface PprofHandlerOptions {
  /**
   * The largest `seconds` a profile request may ask for: an integer from 1
   * to 3600. Default 300. A request without `seconds` records 30 seconds
   * (or `maxSeconds`, if smaller).
   */
  maxSeconds?: number;
  /**
   * Profile requests that may record at once, an integer from 1 to 16;
   * one more gets 429. Default 2.
   */
  maxConcurrentProfiles?: number;
  /**
   * Microseconds between the samples of a requested CPU profile, a number
   * from 1 to 1000000. Default 10000 (100 Hz, as Go's).
   */
  samplingIntervalMicroseconds?: number;
  /** `true`: frames name their original source through source maps, as in `cpuProfileToPprof`. Default `false`. */
  sourceMaps?: boolean;
  /**
   * Where traced samples get more labels than `trace_id` and `span_id`,
   * such as the `SpanLabelProcessor` of `spanprof/otel` that the tracer
   * provider has. The endpoint asks it for each span while the profile
   * records and again at its end, and never calls its `conversionDone`, so
   * it can be the same processor the continuous profiler uses.
   */
  spanLabels?: SpanLabelSource | null;
}

export interface ListenPprofOptions extends PprofHandlerOptions {
  /** The port, an integer from 0 to 65535; 0 takes any free port (read it from the result). Required. */
  port: number;
  /** The address to listen on. Default `'127.0.0.1'`, reachable from this machine only. */
  host?: string;
}

/**
 * A request handler for `http.createServer`, Express and Connect
 * (`app.use(handler)`, also under a mount path). It serves, on GET:
 * - `/debug/pprof/profile?seconds=N`: a CPU profile of the next N seconds
 *   (default 30; an integer from 1 to `maxSeconds`), gzipped pprof, recorded
 *   by a CPU profiler of its own (named `spanprof/http 0`, `spanprof/http 1`,
 *   ... one per request recording at once) beside any other profiler; when
 *   the client goes away, the profiler stops at once;
 * - `/debug/pprof/heap`: the in-use heap (`inuse_objects`, `inuse_space`)
 *   while heap sampling runs on this thread, else 409; `gc=1` runs a full
 *   collection first where `globalThis.gc` exists;
 * - `/debug/pprof/` (and `/debug/pprof`): a plain-text index.
 * Bad input gets a status and a one-line text reason (with `X-Go-Pprof: 1`,
 * which `go tool pprof` prints): 400 for a bad `seconds`, a repeated one, a
 * `debug` other than 0, or `seconds` on the heap; 405 for methods other than
 * GET; 429 past `maxConcurrentProfiles` (with `Retry-After`); 500 when a
 * profile fails. Any other path goes to `next()`, or, without one, gets 404.
 * @throws TypeError or RangeError for options of the wrong type or range.
 */
export function createPprofHandler(options?: PprofHandlerOptions): PprofHandler;

export type PprofHandler = (req: IncomingMessage, res: ServerResponse, next?: (error?: unknown) => void) => void;

/** What `listenPprof` resolves to. */
export interface PprofServer {
  /** The server; it never keeps the process alive by itself (unref'd). */
  readonly server: Server;
  readonly host: string;
  /** The port it listens on (the one taken when `port` was 0). */
  readonly port: number;
  /** `http://host:port`, as `go tool pprof` takes it. */
  readonly url: string;
  /** Closes the server; profile requests in flight end at once, and their profilers stop. */
  close(): Promise<void>;
}

/**
 * Serves `createPprofHandler(options)` on a server of its own, at
 * `host` (default `127.0.0.1`) and `port`, for
 * `go tool pprof http://127.0.0.1:PORT` (the CPU profile) and
 * `go tool pprof http://127.0.0.1:PORT/debug/pprof/heap`.
 * @throws TypeError or RangeError at once for options of the wrong type or
 *   range; the promise rejects when the server cannot listen (a port in use).
 */
export function listenPprof(options: ListenPprofOptions): Promise<PprofServer>;
