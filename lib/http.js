'use strict';

// spanprof/http: the pull endpoints of Go's net/http/pprof, so that
// `go tool pprof http://host:port` and the back ends that scrape pprof
// endpoints read this thread's profiles as they read a Go service's:
//
//   /debug/pprof/profile?seconds=N   a CPU profile of the next N seconds
//   /debug/pprof/heap                the in-use heap, while heap sampling runs
//   /debug/pprof/                    a plain-text index
//
// createPprofHandler(options) is a (req, res, next) handler for
// http.createServer, Express and Connect; listenPprof(options) serves it on a
// server of its own. Nothing else is served and no file is read for a
// request (source maps, when asked for, are read by the conversion as
// spanprof/pprof reads them).
//
// Each profile request records with a CPU profiler of its own, named from a
// small per-thread pool ("spanprof/http 0", "spanprof/http 1", ...), so it
// runs beside any other profiler (a continuous one included) and the pool
// never holds more profilers than requests ran at once. A request whose
// client goes away stops its profiler at once.
//
// With spanLabels, the profiler is collected every second while it records
// and the labels of each span seen are asked for then: a span label source
// forgets spans (a conversion of another profile that used them, or their
// window), and a profile of up to 300 s would lose the labels of its early
// spans otherwise. At the end the labels are asked for again and win where
// the source still knows the span (a server span's name and route are often
// set only when the request ends). This endpoint never makes the source
// forget anything (it does not call conversionDone), and keeps other
// conversions of the same source from doing so while it records (see
// holdForgetting), so one source serves it and the continuous profiler.

const http = require('node:http');
const { profiling } = require('../index.js');
const { cpuProfileBuffer, heapInUseBuffer } = require('./profile_set.js');

const PREFIX = '/debug/pprof';
const DEFAULT_SECONDS = 30;
const DEFAULT_MAX_SECONDS = 300;
const MAX_MAX_SECONDS = 3600;
const DEFAULT_MAX_CONCURRENT = 2;
const MAX_MAX_CONCURRENT = 16;
const DEFAULT_INTERVAL_US = 10_000; // 100 Hz, as Go's CPU profile
const MIN_INTERVAL_US = 1;
const MAX_INTERVAL_US = 1_000_000;
const CHUNK_MS = 1000;
const PROFILER_NAME = 'spanprof/http';
// names tried past the pool's free ones when the application holds them
const NAME_ATTEMPTS = 64;

// The pool of profiler numbers in use on this thread (this module's state is
// per thread, as the add-on's), shared by every handler.
const namesInUse = new Set();

// ---------------------------------------------------------------- options

function read(options, key, where) {
  try {
    return options[key];
  } catch (cause) {
    throw new TypeError(`${where}: options.${key} could not be read (${describeError(cause)})`, { cause });
  }
}

function describeError(error) {
  try {
    if (error instanceof Error) return firstLine(String(error.message));
    return firstLine(String(error));
  } catch {
    return 'an unprintable value';
  }
}

function optionsObject(options, where) {
  if (options === undefined || options === null) return {};
  if (typeof options !== 'object' || Array.isArray(options)) {
    throw new TypeError(`${where}: options must be an object (got ${kindOf(options)})`);
  }
  return options;
}

function kindOf(value) {
  if (value === null) return 'null';
  if (Array.isArray(value)) return 'an array';
  return `a ${typeof value}`;
}

function integerOption(options, key, where, fallback, min, max) {
  const value = read(options, key, where);
  if (value === undefined) return fallback;
  if (typeof value !== 'number') {
    throw new TypeError(`${where}: options.${key} must be an integer from ${min} to ${max} (got ${kindOf(value)})`);
  }
  if (!Number.isInteger(value) || value < min || value > max) {
    throw new RangeError(`${where}: options.${key} must be an integer from ${min} to ${max} (got ${value})`);
  }
  return value;
}

function handlerSettings(input, where) {
  const options = optionsObject(input, where);
  const maxSeconds = integerOption(options, 'maxSeconds', where, DEFAULT_MAX_SECONDS, 1, MAX_MAX_SECONDS);
  const maxConcurrentProfiles = integerOption(options, 'maxConcurrentProfiles', where, DEFAULT_MAX_CONCURRENT, 1, MAX_MAX_CONCURRENT);

  const interval = read(options, 'samplingIntervalMicroseconds', where);
  let samplingIntervalMicroseconds = DEFAULT_INTERVAL_US;
  if (interval !== undefined) {
    const range = `a number from ${MIN_INTERVAL_US} to ${MAX_INTERVAL_US}`;
    if (typeof interval !== 'number') {
      throw new TypeError(`${where}: options.samplingIntervalMicroseconds must be ${range} (got ${kindOf(interval)})`);
    }
    if (!(interval >= MIN_INTERVAL_US && interval <= MAX_INTERVAL_US)) {
      throw new RangeError(`${where}: options.samplingIntervalMicroseconds must be ${range} (got ${interval})`);
    }
    samplingIntervalMicroseconds = interval;
  }

  const sourceMaps = read(options, 'sourceMaps', where);
  if (sourceMaps !== undefined && typeof sourceMaps !== 'boolean') {
    throw new TypeError(`${where}: options.sourceMaps must be a boolean (got ${kindOf(sourceMaps)})`);
  }

  const spanLabels = read(options, 'spanLabels', where);
  if (spanLabels !== undefined && spanLabels !== null) {
    let labelsFor;
    if (typeof spanLabels === 'object' || typeof spanLabels === 'function') {
      try {
        labelsFor = spanLabels.labelsFor;
      } catch (cause) {
        throw new TypeError(`${where}: options.spanLabels.labelsFor could not be read (${describeError(cause)})`, { cause });
      }
    }
    if (typeof labelsFor !== 'function') {
      throw new TypeError(`${where}: options.spanLabels must be an object with a labelsFor(traceId, spanId) method, such as a SpanLabelProcessor`);
    }
  }

  return {
    maxSeconds,
    maxConcurrentProfiles,
    samplingIntervalMicroseconds,
    sourceMaps: sourceMaps === true,
    spanLabels: spanLabels === undefined || spanLabels === null ? undefined : spanLabels,
  };
}

// ---------------------------------------------------------------- responses

const firstLine = (s) => {
  const line = s.split('\n', 1)[0];
  return line.length > 300 ? `${line.slice(0, 300)}...` : line;
};

// An error the way Go's pprof handlers send one (text, X-Go-Pprof), so that
// `go tool pprof` prints the reason beside the status.
function sendError(res, status, reason, headers) {
  if (res.headersSent || res.destroyed || res.writableEnded) return;
  const body = `${firstLine(reason)}\n`;
  res.writeHead(status, {
    'Content-Type': 'text/plain; charset=utf-8',
    'Content-Length': Buffer.byteLength(body),
    'X-Content-Type-Options': 'nosniff',
    'X-Go-Pprof': '1',
    'Cache-Control': 'no-store',
    ...headers,
  });
  res.end(body);
}

function sendProfile(res, name, buffer) {
  if (res.headersSent || res.destroyed || res.writableEnded) return;
  res.writeHead(200, {
    'Content-Type': 'application/octet-stream',
    'Content-Disposition': `attachment; filename="${name}"`,
    'Content-Length': buffer.length,
    'X-Content-Type-Options': 'nosniff',
    'Cache-Control': 'no-store',
  });
  res.end(buffer);
}

function sendText(res, text) {
  if (res.headersSent || res.destroyed || res.writableEnded) return;
  res.writeHead(200, {
    'Content-Type': 'text/plain; charset=utf-8',
    'Content-Length': Buffer.byteLength(text),
    'X-Content-Type-Options': 'nosniff',
    'Cache-Control': 'no-store',
  });
  res.end(text);
}

// ---------------------------------------------------------------- requests

// The request's path and query: the handler sees the path under its mount
// point (Express and Connect strip the mount path from req.url).
function splitUrl(url) {
  if (typeof url !== 'string') return { path: '', query: '' };
  const q = url.indexOf('?');
  const path = q < 0 ? url : url.slice(0, q);
  return { path, query: q < 0 ? '' : url.slice(q + 1) };
}

function route(path) {
  if (path === `${PREFIX}/` || path === PREFIX) return 'index';
  if (path === `${PREFIX}/profile`) return 'profile';
  if (path === `${PREFIX}/heap`) return 'heap';
  return undefined;
}

// A parameter given at most once: its value, undefined when absent, or null
// when given more than once.
function single(params, key) {
  const all = params.getAll(key);
  if (all.length === 0) return undefined;
  return all.length === 1 ? all[0] : null;
}

// A value of the request in a reason: escaped (a reason is one line) and cut.
function show(value) {
  const cut = value.length > 40 ? value.slice(0, 40) : value;
  return JSON.stringify(cut).slice(1, -1) + (cut === value ? '' : '...');
}

// debug=N asks Go's handlers for a text form, which is not served here.
function debugProblem(params) {
  const debug = single(params, 'debug');
  if (debug === undefined || debug === '0') return undefined;
  if (debug === null) return 'debug is given more than once';
  return `debug=${show(debug)}: the text form is not served; only the pprof file (no debug parameter, or debug=0)`;
}

function createPprofHandler(options) {
  return handlerWith(handlerSettings(options, 'createPprofHandler')).handler;
}

function handlerWith(settings) {
  const running = new Set(); // recordings of this handler

  function index(res) {
    sendText(res, [
      'spanprof: pprof profiles of this thread, at the paths of Go\'s net/http/pprof',
      '',
      `profile?seconds=N  CPU profile of the next N seconds (default ${Math.min(DEFAULT_SECONDS, settings.maxSeconds)}, 1 to ${settings.maxSeconds}); ` +
        `${running.size} of at most ${settings.maxConcurrentProfiles} recording now`,
      'heap               the sampled allocations live now (inuse_objects, inuse_space), while heap sampling runs',
      '',
      'go tool pprof http://HOST:PORT/debug/pprof/profile?seconds=30',
      'go tool pprof http://HOST:PORT/debug/pprof/heap',
      '',
    ].join('\n'));
  }

  async function heap(res, params) {
    const problem = debugProblem(params);
    if (problem !== undefined) return sendError(res, 400, problem);
    if (single(params, 'seconds') !== undefined) {
      return sendError(res, 400, 'seconds is not served for the heap: /debug/pprof/heap is the in-use heap now, not a delta of N seconds');
    }
    // gc=N (N > 0) runs a full collection first where the process exposes one
    // (node --expose-gc), as Go's handler runs runtime.GC().
    const gc = single(params, 'gc');
    if (typeof gc === 'string' && /^[0-9]+$/.test(gc) && Number(gc) > 0 && typeof globalThis.gc === 'function') {
      globalThis.gc();
    }
    let buffer;
    try {
      buffer = await heapInUseBuffer({ sourceMaps: settings.sourceMaps });
    } catch (error) {
      if (error !== null && typeof error === 'object' && error.code === 'ERR_HEAP_SAMPLING_NOT_RUNNING') {
        return sendError(res, 409, 'heap sampling is not running on this thread: start it with ' +
          'profiling.startMemoryProfiling() or startContinuousProfiling() (spanprof/continuous)');
      }
      return sendError(res, 500, `the heap profile failed: ${describeError(error)}`);
    }
    sendProfile(res, 'heap', buffer);
  }

  function profile(req, res, params) {
    const problem = debugProblem(params);
    if (problem !== undefined) return sendError(res, 400, problem);
    const given = single(params, 'seconds');
    let seconds = Math.min(DEFAULT_SECONDS, settings.maxSeconds);
    if (given !== undefined) {
      if (given === null) return sendError(res, 400, 'seconds is given more than once');
      if (!/^[0-9]{1,7}$/.test(given) || Number(given) < 1 || Number(given) > settings.maxSeconds) {
        return sendError(res, 400, `seconds=${show(given)}: not an integer from 1 to ${settings.maxSeconds}`);
      }
      seconds = Number(given);
    }
    if (running.size >= settings.maxConcurrentProfiles) {
      let soonest = Infinity;
      for (const r of running) soonest = Math.min(soonest, r.endsAt);
      const retry = Math.max(1, Math.ceil((soonest - Date.now()) / 1000));
      return sendError(res, 429, `too many profile requests: ${running.size} recording, at most ` +
        `${settings.maxConcurrentProfiles} at a time; retry in ${retry} s`, { 'Retry-After': String(retry) });
    }
    return record(req, res, seconds);
  }

  function record(req, res, seconds) {
    // A client gone before the handler ran (a slow middleware before it) gets
    // no profiler: its close has been and will not come again.
    if (res.destroyed || (req.socket !== null && typeof req.socket === 'object' && req.socket.destroyed === true)) return undefined;
    let started;
    try {
      started = startProfiler(settings.samplingIntervalMicroseconds);
    } catch (error) {
      return sendError(res, 500, `the CPU profiler did not start: ${describeError(error)}`);
    }
    const source = settings.spanLabels;
    const recording = {
      id: started.id,
      number: started.number,
      endsAt: Date.now() + seconds * 1000,
      chunks: [],
      labels: source === undefined ? undefined : new Map(),
      release: source === undefined ? () => {} : holdForgetting(source),
      timer: undefined,
      chunkTimer: undefined,
      done: false,
    };
    running.add(recording);

    // Stops the profiler and gives the pool its name back; the profile, or
    // null when someone else stopped the profiler.
    const end = () => {
      recording.done = true;
      clearTimeout(recording.timer);
      clearInterval(recording.chunkTimer);
      running.delete(recording);
      try {
        return profiling.stop(recording.id);
      } finally {
        namesInUse.delete(recording.number);
      }
    };

    // The client went away (or the server closes): nothing is sent, the
    // profiler stops now.
    recording.abandon = () => {
      if (recording.done) return;
      try {
        end();
      } finally {
        recording.chunks.length = 0;
        recording.release();
      }
    };
    res.on('close', () => {
      if (!res.writableFinished) recording.abandon();
    });

    if (source !== undefined) {
      recording.chunkTimer = setInterval(() => {
        try {
          const chunk = profiling.collect(recording.id);
          if (chunk === null) return; // stopped by someone else: the end tells
          recording.chunks.push(chunk);
          noteLabels(source, chunk, recording.labels);
        } catch {
          // Labels are looked up again at the end; nothing here may reach the application.
        }
      }, CHUNK_MS);
    }

    recording.timer = setTimeout(async () => {
      try {
        const last = end();
        const endTimeNanos = BigInt(Date.now()) * 1000000n;
        if (last === null) {
          return sendError(res, 500, 'the CPU profiler was stopped by another caller while it recorded');
        }
        recording.chunks.push(last);
        const buffer = await cpuProfileBuffer(joinChunks(recording.chunks), {
          samplingIntervalMicroseconds: settings.samplingIntervalMicroseconds,
          sourceMaps: settings.sourceMaps,
          spanLabels: source === undefined ? undefined : labelView(source, recording.labels),
          endTimeNanos,
        });
        return sendProfile(res, 'profile', buffer);
      } catch (error) {
        return sendError(res, 500, `the CPU profile failed: ${describeError(error)}`);
      } finally {
        recording.chunks.length = 0;
        recording.release();
      }
    }, seconds * 1000);
    return undefined;
  }

  function handle(req, res, next) {
    const { path, query } = splitUrl(req.url);
    const what = route(path);
    if (what === undefined) {
      if (typeof next === 'function') return next();
      return sendError(res, 404, `${show(path)} is not served: spanprof/http serves ${PREFIX}/, ${PREFIX}/profile and ${PREFIX}/heap`);
    }
    if (req.method !== 'GET') {
      return sendError(res, 405, `method ${show(String(req.method))} is not allowed: use GET`, { Allow: 'GET' });
    }
    let params;
    try {
      params = new URLSearchParams(query);
    } catch {
      return sendError(res, 400, 'the query string could not be read');
    }
    try {
      if (what === 'index') return index(res);
      if (what === 'heap') {
        heap(res, params).catch((error) => sendError(res, 500, `the heap profile failed: ${describeError(error)}`));
        return undefined;
      }
      return profile(req, res, params);
    } catch (error) {
      return sendError(res, 500, describeError(error));
    }
  }

  return {
    handler: function pprofHandler(req, res, next) {
      try {
        return handle(req, res, next);
      } catch (error) {
        return sendError(res, 500, describeError(error));
      }
    },
    // Ends every recording of this handler now, unanswered.
    abandonAll() {
      for (const recording of [...running]) recording.abandon();
    },
  };
}

// Starts a CPU profiler under the first free name of the pool (one the
// application holds itself is passed over).
function startProfiler(samplingIntervalMicroseconds) {
  let tried = 0;
  for (let number = 0; ; number++) {
    if (namesInUse.has(number)) continue;
    try {
      const id = profiling.start({ name: `${PROFILER_NAME} ${number}`, samplingIntervalMicroseconds });
      namesInUse.add(number);
      return { id, number };
    } catch (error) {
      if (++tried >= NAME_ATTEMPTS || !/already running/.test(describeError(error))) throw error;
    }
  }
}

// While a profile with labels records, the source must keep the spans it
// will ask about; but a conversion of another profile of the same spans (the
// continuous profiler's, given the same processor) calls the source's
// conversionDone, which forgets the ended spans looked up since the last
// call. So, while any recording of this thread holds the source, its
// conversionDone is shadowed by one that does nothing (an own,
// non-enumerable property of the source), and the last recording to finish
// puts the source's own back. The call put off is not made then: this
// endpoint's lookups mark spans of the other profiler's current period too,
// which its next conversion still needs; that conversion's own
// conversionDone forgets them all afterwards. A source that cannot take the
// property (frozen, a Proxy that refuses) is left alone.
const holds = new Map(); // source -> { count, own }

function holdForgetting(source) {
  let hold = holds.get(source);
  if (hold === undefined) {
    const entry = { count: 0, own: undefined };
    try {
      entry.own = Object.getOwnPropertyDescriptor(source, 'conversionDone');
      Object.defineProperty(source, 'conversionDone', {
        configurable: true,
        enumerable: false,
        writable: true,
        value: function conversionDone() {},
      });
    } catch {
      return () => {};
    }
    hold = entry;
    holds.set(source, hold);
  }
  hold.count += 1;
  let released = false;
  return () => {
    if (released) return;
    released = true;
    hold.count -= 1;
    if (hold.count > 0) return;
    holds.delete(source);
    try {
      if (hold.own === undefined) delete source.conversionDone;
      else Object.defineProperty(source, 'conversionDone', hold.own);
    } catch {
      // A source that will not take its own property back keeps the no-op.
    }
  };
}

// The labels the source gives now for each span of a chunk, kept by
// `${traceId}${spanId}`: a later answer replaces an earlier one.
function noteLabels(source, chunk, labels) {
  const seen = new Set();
  for (const sample of chunk.stacktraces) {
    if (sample.traceId === undefined || sample.spanId === undefined) continue;
    const traceId = sample.traceId.toString('hex');
    const spanId = sample.spanId.toString('hex');
    const key = traceId + spanId;
    if (seen.has(key)) continue;
    seen.add(key);
    let found;
    try {
      found = source.labelsFor(traceId, spanId);
    } catch {
      continue;
    }
    if (found !== null && typeof found === 'object') labels.set(key, { ...found });
  }
}

// The source as the conversion reads it: its answer at the end, filled in
// from the answers it gave while the profile recorded. No conversionDone.
function labelView(source, labels) {
  return {
    labelsFor(traceId, spanId) {
      const earlier = labels.get(traceId + spanId);
      let now;
      try {
        now = source.labelsFor(traceId, spanId);
      } catch {
        now = undefined;
      }
      if (now === null || typeof now !== 'object') return earlier;
      return earlier === undefined ? now : { ...earlier, ...now };
    },
  };
}

// One profile of the successive collections of a recording: they leave no
// gap, and each sample carries its own time.
function joinChunks(chunks) {
  if (chunks.length === 1) return chunks[0];
  const stacktraces = [];
  for (const chunk of chunks) {
    for (const sample of chunk.stacktraces) stacktraces.push(sample);
  }
  return { stacktraces, startTimeNanos: chunks[0].startTimeNanos };
}

// ---------------------------------------------------------------- server

function listenPprof(options) {
  const where = 'listenPprof';
  const given = optionsObject(options, where);
  if (options === undefined || options === null) {
    throw new TypeError(`${where}: options must be an object with a port (0 for any free port)`);
  }
  const port = read(given, 'port', where);
  if (port === undefined) throw new TypeError(`${where}: options.port is required (an integer from 0 to 65535; 0 for any free port)`);
  if (typeof port !== 'number') throw new TypeError(`${where}: options.port must be an integer from 0 to 65535 (got ${kindOf(port)})`);
  if (!Number.isInteger(port) || port < 0 || port > 65535) {
    throw new RangeError(`${where}: options.port must be an integer from 0 to 65535 (got ${port})`);
  }
  const hostOption = read(given, 'host', where);
  if (hostOption !== undefined && (typeof hostOption !== 'string' || hostOption.length === 0)) {
    throw new TypeError(`${where}: options.host must be a non-empty string such as '127.0.0.1' (got ${kindOf(hostOption)})`);
  }
  const host = hostOption === undefined ? '127.0.0.1' : hostOption;
  const { handler, abandonAll } = handlerWith(handlerSettings(given, where));

  const server = http.createServer((req, res) => handler(req, res));
  return new Promise((resolve, reject) => {
    const failed = (error) => reject(error);
    server.once('error', failed);
    server.listen(port, host, () => {
      server.off('error', failed);
      // A debugging endpoint never keeps the process alive by itself.
      server.unref();
      server.on('error', () => {});
      const address = server.address();
      const bound = address !== null && typeof address === 'object' ? address.port : port;
      const shown = host.includes(':') ? `[${host}]` : host;
      let closing;
      resolve({
        server,
        host,
        port: bound,
        url: `http://${shown}:${bound}`,
        close() {
          if (closing === undefined) {
            closing = new Promise((done) => {
              server.close(() => done());
              // Profile requests in flight end now, their profilers with them.
              abandonAll();
              server.closeAllConnections();
            });
          }
          return closing;
        },
      });
    });
  });
}

module.exports = { createPprofHandler, listenPprof };
