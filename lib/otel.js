'use strict';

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

  let lastContext; // the context object seen last
  let lastSpan; // its span
  let entered = null; // the record entered last and not yet exited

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

  // Called with the context that is current now (or about to be). It must
  // never throw: it runs inside async hooks, where an exception ends the
  // process.
  function announce(ctx) {
    if (ctx === lastContext) return;
    lastContext = ctx;
    let span;
    try {
      span = getSpan(ctx);
    } catch {
      span = undefined;
    }
    if (span === lastSpan) return;
    lastSpan = span;
    const rec = span !== null && typeof span === 'object' ? recordOf(span) : NO_IDS;
    if (rec === entered) return;
    if (entered !== null) {
      exit(entered);
      entered = null;
    }
    if (rec !== NO_IDS) {
      enter(rec, rec.traceId, rec.spanId);
      entered = rec;
    }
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
  function trackedWith(ctx) {
    announce(ctx);
    try {
      return originalWith.apply(this, arguments);
    } finally {
      announce(active());
    }
  }

  manager.with = trackedWith;
  hook.enable();
  tracking = true;
  announce(active());

  let stopped = false;
  return function stopTracking() {
    if (stopped) return;
    stopped = true;
    hook.disable();
    if (manager.with === trackedWith) {
      if (hadOwnWith) manager.with = originalWith;
      else delete manager.with;
    }
    if (entered !== null) exit(entered);
    entered = null;
    lastContext = undefined;
    lastSpan = undefined;
    tracking = false;
  };
}

module.exports = { trackOpenTelemetry };
