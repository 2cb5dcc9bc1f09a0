// Follows the active span of OpenTelemetry's context and announces it to the
// running CPU profilers: whenever JavaScript starts running in a context whose
// span differs from the one announced last, the previous activation is left
// with exitContext and the new span's entered with enterContext.
//
// Two places see JavaScript start in another context:
// - an async_hooks `before` hook, for every resumption of async work (timers,
//   I/O callbacks, promise continuations after an await): the context manager
//   has restored the resumed context by then, on every supported Node.js;
// - the context manager's `with`, for the synchronous switches (`context.with`,
//   `startActiveSpan`, functions bound with `context.bind`): the span of the
//   context passed in is announced before the callback runs, and the context
//   that is active again is announced when it returns.
//
// A span stays entered after its callback returns, until JavaScript runs in
// another span: the add-on leaves the ids off the samples of the waiting loop
// (and of the host's own work after a span's JavaScript) when it collects.
// No `after` hook is needed, and a resumption in the span entered last calls
// nothing.
//
// A profile's collect or stop drops the activations still open (for every
// caller), and a profiler that starts has none of them. The add-on moves a
// per-thread epoch on at each of those moments; the bridge compares it at
// every resumption and enters its span again (exit, then enter, so that
// every profiler that still had it open is left balanced) when it moved.
//
// The key of an activation is one small record per span, made the first time
// the span is seen and kept in a WeakMap, so a span context is read once per
// span. A switch between spans seen before allocates nothing.

const { createHook } = require('node:async_hooks');
const path = require('node:path');
const { profiling } = require('../index.js');

// The application's own @opentelemetry/api: it is a peer dependency, looked up
// from this package first (where npm puts peers) and then from the
// application's entry point and working directory.
function loadApi() {
  const bases = [__dirname];
  if (require.main && require.main.filename) bases.push(path.dirname(require.main.filename));
  bases.push(process.cwd());
  for (const base of bases) {
    let resolved;
    try {
      resolved = require.resolve('@opentelemetry/api', { paths: [base] });
    } catch {
      continue;
    }
    return require(resolved);
  }
  throw new Error('spanprof/otel: @opentelemetry/api is not installed; install it ' +
                  '(npm install @opentelemetry/api) or pass it as trackOpenTelemetry({ api })');
}

function checkApi(api) {
  const ok = api !== null && typeof api === 'object' &&
    api.context !== null && typeof api.context === 'object' &&
    typeof api.context.active === 'function' &&
    typeof api.context._getContextManager === 'function' &&
    api.trace !== null && typeof api.trace === 'object' &&
    typeof api.trace.getSpan === 'function' &&
    typeof api.trace.isSpanContextValid === 'function';
  if (!ok) {
    throw new TypeError('spanprof/otel: options.api must be the @opentelemetry/api module ' +
                        '(with context.active, trace.getSpan and trace.isSpanContextValid)');
  }
}

// Spans that have no valid span context map to this, so that they are not read
// again either.
const NO_IDS = Object.freeze({ traceId: '', spanId: '' });

// The key under which the add-on's profiling object holds the thread's epoch.
const EPOCH = Symbol.for('spanprof.profileEpoch');
// The key under which a span keeps its record.
const RECORD = Symbol('spanprof span record');

// One tracker per module instance, and so per thread: every Worker loads
// its own.
let tracking = false;

function trackOpenTelemetry(options) {
  let api = options === undefined || options === null ? undefined : options.api;
  if (api === undefined || api === null) api = loadApi();
  checkApi(api);
  if (tracking) {
    throw new Error('spanprof/otel: OpenTelemetry is already tracked; call the function ' +
                    'returned by trackOpenTelemetry first');
  }

  const manager = api.context._getContextManager();
  if (manager === null || typeof manager !== 'object' || typeof manager.with !== 'function' ||
      typeof manager.active !== 'function' ||
      (manager.constructor && manager.constructor.name === 'NoopContextManager')) {
    throw new Error('spanprof/otel: no OpenTelemetry context manager is registered; register one ' +
                    '(for example AsyncLocalStorageContextManager, or through the SDK\'s ' +
                    'provider.register()) before trackOpenTelemetry()');
  }

  const getSpan = api.trace.getSpan;
  const isValid = api.trace.isSpanContextValid;
  const records = new WeakMap();
  const enter = profiling.enterContext;
  const exit = profiling.exitContext;

  // The add-on's epoch for this thread (a Uint32Array of one element).
  const epoch = profiling[EPOCH] || new Uint32Array(1);
  let lastContext; // the context object seen last
  let lastSpan; // its span
  let lastRec = NO_IDS; // the record of that span
  let entered = NO_IDS; // the record entered and not yet exited (NO_IDS: none)
  let seenEpoch = epoch[0]; // the epoch when `entered` was entered
  let stopped = false;

  // The record of a span, kept on the span itself under a symbol of this
  // module (a property add, which the engine caches per span class: much
  // less than a WeakMap entry per span), or in a WeakMap for a span that
  // takes no property.
  function recordOf(span) {
    try {
      const rec = span[RECORD];
      if (rec !== undefined) return rec;
    } catch {
      // a proxy whose trap throws: the WeakMap below
    }
    let rec = records.get(span);
    if (rec !== undefined) return rec;
    rec = NO_IDS;
    try {
      const sc = span.spanContext();
      if (isValid(sc)) rec = { traceId: sc.traceId, spanId: sc.spanId };
    } catch {
      // a span whose context can't be read is treated as one without ids
    }
    let kept = false;
    try {
      span[RECORD] = rec;
      kept = span[RECORD] === rec;
    } catch {
      // frozen, sealed or a proxy that refuses it
    }
    if (!kept) records.set(span, rec);
    return rec;
  }

  // Called with the context that is current now (or about to be). It must
  // never throw: it runs inside async hooks, where an exception ends the
  // process.
  function announce(ctx) {
    const now = epoch[0];
    if (ctx === lastContext && now === seenEpoch) return;
    if (ctx !== lastContext) {
      lastContext = ctx;
      let span;
      try {
        span = getSpan(ctx);
      } catch {
        span = undefined;
      }
      if (span !== lastSpan) {
        lastSpan = span;
        lastRec = span !== null && typeof span === 'object' ? recordOf(span) : NO_IDS;
      }
    }
    const rec = lastRec;
    if (rec === entered && now === seenEpoch) return;
    seenEpoch = now;
    if (entered !== NO_IDS) exit(entered);
    entered = rec;
    if (rec !== NO_IDS) enter(rec, rec.traceId, rec.spanId);
  }

  function active() {
    try {
      return manager.active();
    } catch {
      return undefined;
    }
  }

  const hook = createHook({
    before() {
      announce(active());
    },
  });

  const hadOwnWith = Object.prototype.hasOwnProperty.call(manager, 'with');
  const originalWith = manager.with;
  // Stays in place when something wrapped `with` after it and so can't be
  // taken out at the stop: from then on it only calls through.
  function trackedWith(ctx) {
    if (stopped) return originalWith.apply(this, arguments);
    announce(ctx);
    try {
      return originalWith.apply(this, arguments);
    } finally {
      if (!stopped) announce(active());
    }
  }

  manager.with = trackedWith;
  hook.enable();
  tracking = true;
  announce(active());

  return function stopTracking() {
    if (stopped) return;
    stopped = true;
    hook.disable();
    if (manager.with === trackedWith) {
      if (hadOwnWith) manager.with = originalWith;
      else delete manager.with;
    }
    if (entered !== NO_IDS) exit(entered);
    entered = NO_IDS;
    lastContext = undefined;
    lastSpan = undefined;
    lastRec = NO_IDS;
    tracking = false;
  };
}

module.exports = { trackOpenTelemetry, SpanLabelProcessor: require('./span_labels').SpanLabelProcessor };
