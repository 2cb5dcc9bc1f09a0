// Follows the active span of OpenTelemetry's context and announces it to the
// running CPU profilers: while JavaScript runs in a context whose span has
// valid ids, that span's activation is entered (enterContext); when the
// JavaScript stops running in it, or runs on in another span, it is exited
// (exitContext). Between callbacks, while the loop waits, no span is entered,
// so the samples of the waiting loop carry no ids.
//
// Three places see JavaScript start or stop in a context:
// - an async_hooks `before` hook, for every resumption of async work (timers,
//   I/O callbacks, promise continuations after an await): the context manager
//   has restored the resumed context by then, on every supported Node.js;
// - the matching `after` hook, when that callback has returned: back at the
//   loop the span is left; in a callback run inside another callback (or
//   inside a `with`), the context that was current when it began is announced
//   again;
// - the context manager's `with`, for the synchronous switches (`context.with`,
//   `startActiveSpan`, functions bound with `context.bind`): the span of the
//   context passed in is announced before the callback runs, and the context
//   that is active again is announced when it returns.
//
// Since every resumption enters its span afresh, an activation that a
// profile's collect or stop dropped while it was open (they drop what is
// open, for every caller) is entered again at the span's next resumption.
//
// The key of an activation is one small record per span, made the first time
// the span is seen and kept in a WeakMap, so a span context is read once per
// span. Entering and leaving spans seen before allocates nothing.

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

  let lastContext; // the context object resolved last
  let lastSpan; // its span
  let lastRec = NO_IDS; // the record of that span
  let entered = NO_IDS; // the record entered and not yet exited (NO_IDS: none)
  let depth = 0; // callbacks begun (before) and not yet returned (after)
  const outer = []; // outer[k]: the context current when the callback at depth k began
  let withDepth = 0; // calls of the wrapped `with` not yet returned
  let stopped = false;

  function recordOf(span) {
    let rec = records.get(span);
    if (rec !== undefined) return rec;
    rec = NO_IDS;
    try {
      const sc = span.spanContext();
      if (isValid(sc)) rec = { traceId: sc.traceId, spanId: sc.spanId };
    } catch {
      // a span whose context can't be read is treated as one without ids
    }
    records.set(span, rec);
    return rec;
  }

  function recordOfContext(ctx) {
    if (ctx === lastContext) return lastRec;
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
    return lastRec;
  }

  // Called with the context that is current now (or about to be). It must
  // never throw: it runs inside async hooks, where an exception ends the
  // process.
  function announce(ctx) {
    const rec = recordOfContext(ctx);
    if (rec === entered) return;
    if (entered !== NO_IDS) exit(entered);
    entered = rec;
    if (rec !== NO_IDS) enter(rec, rec.traceId, rec.spanId);
  }

  function leave() {
    if (entered === NO_IDS) return;
    exit(entered);
    entered = NO_IDS;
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
      outer[depth++] = lastContext;
      announce(active());
    },
    after() {
      // An after without its before: tracking began inside that callback.
      if (depth === 0) {
        if (withDepth === 0) leave();
        return;
      }
      const ctx = outer[--depth];
      outer[depth] = undefined;
      if (depth === 0 && withDepth === 0) leave();
      else announce(ctx);
    },
  });

  const hadOwnWith = Object.prototype.hasOwnProperty.call(manager, 'with');
  const originalWith = manager.with;
  // Stays in place when something wrapped `with` after it and so can't be
  // taken out at the stop: from then on it only calls through.
  function trackedWith(ctx) {
    if (stopped) return originalWith.apply(this, arguments);
    announce(ctx);
    withDepth++;
    try {
      return originalWith.apply(this, arguments);
    } finally {
      if (!stopped) {
        withDepth--;
        announce(active());
      }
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
    leave();
    lastContext = undefined;
    lastSpan = undefined;
    lastRec = NO_IDS;
    outer.length = 0;
    depth = 0;
    withDepth = 0;
    tracking = false;
  };
}

module.exports = { trackOpenTelemetry, SpanLabelProcessor: require('./span_labels').SpanLabelProcessor };
