'use strict';

// One fuzz child: a seeded random sequence of calls to every exported
// function with hostile arguments, run by a few interleaved async tasks,
// with forced collections and finalizer callbacks that call the module.
//
// Every call goes through `call`, which checks the result against the
// README: the shape of what comes back, and that a throw is one of the
// documented errors, a TypeError from converting the caller's value, or the
// caller's own thrown value.  A model of the state the caller can know (the
// profilers by name and id, which are running, whether heap sampling runs)
// gives the exact result where the arguments allow it.  The child ends with
// checks through the public API that the module still works, prints a JSON
// summary line and exits 0 only when nothing was wrong.
//
//   node --expose-gc test/fuzz/child.js --seed N [--steps N] [--mode main|worker-first|worker-after]
//
// The Worker load orders run this file in Workers too: each such Worker runs
// a sequence of its own (seed and steps from workerData) against its own
// state, with its own model, and reports to the main thread.

const path = require('node:path');
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');
const { ERROR_MESSAGES, checkMetrics, checkCpuProfile, checkHeapProfile } = require('./contract');
const { spin: busy } = require('../js/support');

const ROOT = path.resolve(__dirname, '..', '..');

function flag(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}
const IN_WORKER = !isMainThread;
const SEED = IN_WORKER ? workerData.seed >>> 0 : Number(flag('seed', '1')) >>> 0;
const STEPS = IN_WORKER ? workerData.steps : Number(flag('steps', '300'));
const MODE = IN_WORKER ? 'in-worker' : flag('mode', 'main');

// mulberry32
let rngState = SEED || 1;
function rand() {
  rngState = (rngState + 0x6d2b79f5) >>> 0;
  let t = rngState;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const int = (n) => Math.floor(rand() * n);
const pick = (a) => a[int(a.length)];
const chance = (p) => rand() < p;

const violations = [];
let calls = 0;
function violation(what) {
  if (process.env.FUZZ_TRACE) process.stderr.write(`VIOLATION ${what} model=${JSON.stringify(model.byId.map((p) => [p.id, p.running]))}\n`);
  if (violations.length < 50) violations.push(what);
}

// ---------------------------------------------------------------------------
// Worker load orders: a Worker loads the module and runs a sequence of its
// own (this file, with its own seed and model: its profiler ids start from 0
// whatever the main thread made), before or alongside the main thread's, and
// ends in one of the ways a Worker ends, with everything left running: its
// work runs out, process.exit(), an uncaught throw, or worker.terminate() at
// a random moment (inside a call too: the last phase collects without pause).

const WORKER_ENDS = ['return', 'exit', 'throw', 'terminate'];
const THROWN = 'fuzz: thrown at the end of the Worker';

function loadInWorker() {
  const seed = Math.floor(rand() * 4294967296) >>> 0;
  const end = pick(WORKER_ENDS);
  const terminateAfter = int(400);
  return new Promise((resolve) => {
    const w = new Worker(__filename, { workerData: { seed, steps: Math.max(20, STEPS >> 1), end } });
    let report = null;
    let error = null;
    w.on('message', (m) => { report = m; });
    w.on('error', (e) => { error = e; });
    const timer = end === 'terminate' ? setTimeout(() => w.terminate(), terminateAfter) : null;
    w.on('exit', () => {
      clearTimeout(timer);
      const where = `worker (seed ${seed}, ${end}${end === 'terminate' ? ` after ${terminateAfter} ms` : ''})`;
      if (report !== null) {
        calls += report.calls;
        for (const v of report.violations) violation(`${where}: ${v}`);
      } else if (end !== 'terminate') {
        violation(`${where}: exited without reporting`);
      }
      const wantError = end === 'throw';
      if (wantError ? !(error && error.message === THROWN) : error !== null) {
        violation(`${where}: ${error ? `error ${error.message}` : 'no error from the throw'}`);
      }
      resolve();
    });
  });
}

// ---------------------------------------------------------------------------
// The module and the model of its state.

let mod = null;
const TRACES = ['0123456789abcdef0123456789abcdef', '4bf92f3577b34da6a3ce929d0e0e4736', 'ffffffffffffffffffffffffffffffff',
  'ABCDEF0123456789abcdef0123456789', 'zz23456789abcdef0123456789abcdeg', '00000000000000000000000000000000',
  '0000000000000000000000000000000\u00e9', '\u20ac'.repeat(10) + 'ab', '\ud800'.repeat(10) + 'ab'];
const SPANS = ['00f067aa0ba902b7', 'fedcba9876543210', '0000000000000000', 'qqqqqqqqqqqqqqqq', '\u20ac\u20ac\u20ac\u20ac\u20acx'];
const NAMES = ['api', 'db', 'a'.repeat(64), '\u20ac'.repeat(21), '\ud800', '\ufffd', 'n\u0000ul', '\u{1f600}x', 'worker', 'reentrant'];

const model = {
  byKey: new Map(),   // UTF-8 of the name (as latin1 text) -> profiler
  byId: [],           // id -> profiler
  heapStarted: false,
  entered: { trace: new Set(), span: new Set() },  // hex of every decoded identifier entered
};

function newProfilerRecord(key) {
  return { id: model.byId.length, key, running: false, onlyFiltered: false, mixed: false, filters: new Set() };
}

// How the module reads an identifier's bytes: each UTF-8 byte pair through a
// table of hexadecimal digits (255 for any other byte), kept to 8 bits.
const HEX = new Uint8Array(256).fill(255);
for (let c = 0; c < 10; c++) HEX[48 + c] = c;
for (let c = 0; c < 6; c++) { HEX[97 + c] = 10 + c; HEX[65 + c] = 10 + c; }
function decodedIds(text, bytes) {
  const utf8 = Buffer.from(text, 'utf8');
  if (utf8.length !== 2 * bytes || utf8.every((b) => b === 48)) return null;
  const out = Buffer.alloc(bytes);
  for (let i = 0; i < bytes; i++) out[i] = ((HEX[utf8[2 * i]] << 4) | HEX[utf8[2 * i + 1]]) & 255;
  return out.toString('hex');
}

// ---------------------------------------------------------------------------
// Hostile values.  Each comes with what the module's conversions make of it,
// found by converting it here with `dry` set, so that the callbacks of
// re-entrant values do not call the module while they are measured.

let dry = false;
const OWN = Symbol('caller-thrown');
function ownError(what) {
  const e = new Error(`hostile ${what}`);
  e[OWN] = true;
  return e;
}
const isOwnThrow = (e) => e !== null && typeof e === 'object' && e[OWN] === true;

// A random call with plain arguments, made from inside a conversion, a
// getter or a finalizer.
function reenter() {
  if (dry) return;
  const known = model.byId.length ? int(model.byId.length + 1) : 0;
  const ctx = pick(contexts);
  switch (int(12)) {
    case 0: call('profiling.collect', [known], { id: known }); break;
    case 1: call('profiling.stop', [known], { id: known }); break;
    case 2: startPlain(pick(NAMES), { samplingIntervalMicroseconds: 1000 }); break;
    case 3: call('profiling.startCpuProfiler', [known], { id: known }); break;
    case 4: { const trace = pick(TRACES); const span = pick(SPANS); call('profiling.enterContext', [ctx, trace, span], { trace, span }); break; }
    case 5: call('profiling.exitContext', [ctx]); break;
    case 6: call('profiling.collectHeapProfile', []); break;
    case 7: call(chance(0.5) ? 'profiling.startMemoryProfiling' : 'profiling.stopMemoryProfiling', []); break;
    case 8: call('metrics.collect', []); break;
    case 9: call('metrics.reset', []); break;
    case 10: call('profiling.addTraceIdFilter', [known, pick(TRACES)], { id: known }); break;
    default: if (global.gc) global.gc({ type: 'minor' }); break;
  }
}

function convert(v) {
  dry = true;
  const out = {};
  try {
    try { out.int32 = (+v) | 0; } catch (e) { out.int32 = 0; out.numberThrows = e; }
    try { out.str = `${v}`; } catch (e) { out.str = ''; out.stringThrows = e; }
  } finally {
    dry = false;
  }
  return out;
}

const EDGE_NUMBERS = [0, -0, -1, 1, 2, 2 ** 31, 2 ** 31 - 1, -(2 ** 31), 2 ** 32, 2 ** 53, -(2 ** 53), NaN, Infinity,
  -Infinity, 0.5, -0.5, 1.5, 1e-300, 1e308, Number.MAX_VALUE, Number.MIN_VALUE];
const MIB = 'x'.repeat(1 << 20);
const MIB_WIDE = '\u20ac'.repeat(1 << 19);
const EDGE_STRINGS = ['', 'a', MIB, MIB_WIDE, '\ud800', '\udfff', 'a\u0000b', '\u0000'.repeat(32), '\u20ac\u{1f600}', '0', '-1',
  '2147483648', ' 1 ', '0x10'];

function hostile() {
  switch (int(14)) {
    case 0: return pick([undefined, null, true, false]);
    case 1: case 2: return pick(EDGE_NUMBERS);
    case 3: return pick([0n, 1n, -1n, 2n ** 64n]);
    case 4: return Symbol('s');
    case 5: return pick(EDGE_STRINGS);
    case 6: return pick(TRACES.concat(SPANS, NAMES));
    case 7: return pick([[], [1, 2], [0], [[1]], new Array(5)]);
    case 8: return pick([() => 1, function named() {}, class K {}, Math.max]);
    case 9: return pick([{}, Object.create(null), new String('abc'), new Number(1), new Date(0), new Uint8Array(4), globalThis]);
    case 10: {  // a Proxy whose traps throw
      const trap = () => { throw ownError('trap'); };
      return new Proxy(chance(0.5) ? {} : () => 1, { get: trap, has: trap, ownKeys: trap, getPrototypeOf: trap,
        getOwnPropertyDescriptor: trap, apply: trap });
    }
    case 11: { const r = Proxy.revocable({}, {}); r.revoke(); return r.proxy; }
    case 12: {  // conversions that throw
      const boom = () => { throw ownError('conversion'); };
      return pick([{ valueOf: boom, toString: boom }, Object.defineProperty({}, Symbol.toPrimitive, { get: boom }),
        { [Symbol.toPrimitive]: boom }]);
    }
    default: {  // conversions that call the module, then give a usable value
      const value = chance(0.5) ? pick(TRACES) : int(model.byId.length + 2);
      return pick([
        () => ({ [Symbol.toPrimitive]() { reenter(); return value; } }),
        () => ({ valueOf() { reenter(); return value; } }),
        () => ({ toString() { reenter(); return value; } }),
      ])();
    }
  }
}

// A property of an options object: a data property, a getter, a getter that
// throws or a getter that re-enters.  Returns what the module reads (`absent`
// when the read throws).
function defineOption(obj, key, value) {
  switch (int(8)) {
    case 0:
      Object.defineProperty(obj, key, { get() { throw ownError(`getter ${key}`); }, enumerable: true, configurable: true });
      return { absent: true };
    case 1:
      Object.defineProperty(obj, key, { get() { reenter(); return value; }, enumerable: true, configurable: true });
      return { value };
    default:
      Object.defineProperty(obj, key, { value, enumerable: true, configurable: true, writable: true });
      return { value };
  }
}

function interval() {
  return chance(0.2) ? hostile() : pick([1000, 2000, 5000, 10000, 100, 50]);
}

// CPU profiler options: returns [value, what the module reads of each key].
function cpuOptions() {
  if (chance(0.08)) return [hostile(), null];
  const keys = {
    name: chance(0.85) ? pick(NAMES) : hostile(),
    samplingIntervalMicroseconds: chance(0.9) ? interval() : undefined,
    onlyFilteredStacktraces: chance(0.3) ? (chance(0.8) ? true : hostile()) : undefined,
    maxSampleCutoffDelayMicroseconds: chance(0.2) ? hostile() : undefined,
    recordDebugInfo: chance(0.2) ? hostile() : undefined,
  };
  const read = {};
  if (chance(0.1)) {
    // A Proxy that throws for one key.
    const bad = pick(Object.keys(keys));
    const proxy = new Proxy({}, {
      get(_, k) {
        if (k === bad) throw ownError(`proxy get ${String(k)}`);
        return keys[k];
      },
    });
    for (const k of Object.keys(keys)) read[k] = k === bad ? { absent: true } : { value: keys[k] };
    return [proxy, read];
  }
  const base = pick([() => ({}), () => Object.create(null), () => [], () => function f() {}, () => new Date(0)])();
  for (const [k, v] of Object.entries(keys)) {
    if (v === undefined && chance(0.7)) {
      // Not set: a function still has its own "name".
      read[k] = k === 'name' && typeof base === 'function' ? { value: base.name } : { value: undefined };
      continue;
    }
    read[k] = defineOption(base, k, v);
  }
  return [base, read];
}

function heapOptions() {
  if (chance(0.4)) return [undefined, null];
  if (chance(0.15)) return [hostile(), null];
  const obj = {};
  const read = {};
  const interval = chance(0.6) ? pick([131072, 65536, 1 << 20, 32768]) : hostile();
  read.sampleIntervalBytes = defineOption(obj, 'sampleIntervalBytes', interval);
  if (chance(0.5)) read.maxStackDepth = defineOption(obj, 'maxStackDepth', chance(0.5) ? pick([256, 64, 1]) : hostile());
  return [obj, read];
}

function isObjectLike(v) {
  return (typeof v === 'object' && v !== null) || typeof v === 'function';
}

// ---------------------------------------------------------------------------
// Calling and checking.

const FUNCTIONS = ['metrics.start', 'metrics.collect', 'metrics.reset', 'profiling.getOrCreateCpuProfiler',
  'profiling.startCpuProfiler', 'profiling.addTraceIdFilter', 'profiling.removeTraceIdFilter', 'profiling.start',
  'profiling.stop', 'profiling.collect', 'profiling.enterContext', 'profiling.exitContext',
  'profiling.startMemoryProfiling', 'profiling.collectHeapProfile', 'profiling.stopMemoryProfiling'];

// start or getOrCreateCpuProfiler with a plain options object.
function startPlain(name, options, fn = 'profiling.start') {
  const opts = { name, ...options };
  const read = {};
  for (const k of ['name', 'samplingIntervalMicroseconds', 'onlyFilteredStacktraces', 'maxSampleCutoffDelayMicroseconds',
    'recordDebugInfo']) read[k] = { value: opts[k] };
  return call(fn, [opts], { read });
}

function describe(v) {
  try {
    return describeValue(v);
  } catch {
    return 'revoked proxy';
  }
}

function describeValue(v) {
  if (typeof v === 'string') return v.length > 40 ? `string(${v.length})` : JSON.stringify(v);
  if (typeof v === 'bigint') return `${v}n`;
  if (typeof v === 'symbol') return 'Symbol';
  if (typeof v === 'number') return Object.is(v, -0) ? '-0' : String(v);
  if (typeof v === 'function') return 'function';
  if (typeof v === 'boolean') return String(v);
  if (v === null || v === undefined) return String(v);
  if (Array.isArray(v)) return `array(${v.length})`;
  return 'object';
}

// What the model says a call must give: { value } (compared with ===),
// { profile: 'collect'|'stop' }, { heap: true }, { throws: message },
// or null when the arguments leave it open (only the general contract
// applies).  `before` is the model state at entry where it matters.
function expectationFor(name, args, meta, before) {
  switch (name) {
    case 'metrics.start': case 'metrics.reset': case 'profiling.exitContext': case 'profiling.enterContext':
    case 'profiling.stopMemoryProfiling': case 'profiling.addTraceIdFilter': case 'profiling.removeTraceIdFilter':
      return { value: undefined };
    case 'metrics.collect': return { metrics: true };
    case 'profiling.collectHeapProfile': return model.heapStarted ? { heap: true } : { value: null };
    case 'profiling.start': case 'profiling.getOrCreateCpuProfiler': {
      if (args.length < 1 || !isObjectLike(args[0])) return { throws: 'CpuProfiler: invalid argument.' };
      const read = meta.read;
      if (!read) return null;
      const nameRead = read.name;
      if (nameRead.absent || typeof nameRead.value !== 'string') return { throws: 'CpuProfiler: name required.' };
      if (nameRead.value.length === 0) return { throws: "CpuProfiler: name can't be empty." };
      if (Buffer.byteLength(nameRead.value, 'utf8') > 64) return { throws: 'StartProfiling: name does not fit 64 bytes.' };
      const iv = read.samplingIntervalMicroseconds;
      if (iv.absent || typeof iv.value !== 'number') {
        return { throws: 'CpuProfiler: samplingIntervalMicroseconds is not a number.' };
      }
      const key = Buffer.from(nameRead.value, 'utf8').toString('latin1');
      const p = model.byKey.get(key);
      if (name === 'profiling.start' && p && p.running) return { throws: 'CpuProfiler: profiler already running.' };
      return { value: p ? p.id : model.byId.length, create: !p, key };
    }
    case 'profiling.startCpuProfiler': {
      const p = model.byId[meta.id];
      return { value: !!(p && !p.running) };
    }
    case 'profiling.collect': case 'profiling.stop': {
      const p = model.byId[meta.id];
      return p && p.running ? { profile: name === 'profiling.collect' ? 'collect' : 'stop' } : { value: null };
    }
    case 'profiling.startMemoryProfiling': {
      if (before.heapStarted) return { value: undefined };
      const r = meta.read && meta.read.sampleIntervalBytes;
      if (r && !r.absent && typeof r.value === 'number') {
        const v = r.value;
        if (Number.isNaN(v) || (Number.isFinite(v) && Math.trunc(v) === 0)) {
          return { throws: 'startMemoryProfiling: sampleIntervalBytes must not truncate to 0.' };
        }
      }
      return { value: undefined };
    }
    default: return null;
  }
}

// Functions that read their arguments without converting them, or swallow
// what a conversion throws.
const NEVER_THROW = new Set(['metrics.start', 'metrics.collect', 'metrics.reset', 'profiling.enterContext',
  'profiling.exitContext', 'profiling.collectHeapProfile', 'profiling.stopMemoryProfiling']);

// Whether converting the arguments can raise a TypeError of the host's own
// (a revoked Proxy, a Symbol or BigInt where a number or string is read).
function mayConvertBadly(name, args) {
  if (NEVER_THROW.has(name)) return false;
  return args.some((v) => isObjectLike(v) || typeof v === 'symbol' || typeof v === 'bigint');
}

// Whether a throw is allowed: a documented message, a TypeError from
// converting the caller's values, or a value the caller's own code threw.
function allowedThrow(e) {
  if (isOwnThrow(e)) return true;
  if (e instanceof TypeError) return true;
  return e instanceof Error && ERROR_MESSAGES.has(e.message);
}

// The traceIds and spanIds of a CPU profile are ones that were entered; with
// onlyFilteredStacktraces every sample has ids of a filtered trace.
function checkIds(p, profile, where) {
  for (const s of profile.stacktraces) {
    if (!s.traceId) {
      if (p && p.onlyFiltered && !p.mixed) violation(`${where}: sample without ids from a filtered profiler`);
      continue;
    }
    const t = s.traceId.toString('hex');
    if (!model.entered.trace.has(t)) violation(`${where}: traceId ${t} never entered`);
    if (!model.entered.span.has(s.spanId.toString('hex'))) violation(`${where}: spanId ${s.spanId.toString('hex')} never entered`);
    if (p && p.onlyFiltered && !p.mixed && !p.filters.has(t)) violation(`${where}: traceId ${t} is not filtered`);
  }
}

const receivers = [undefined, null, 0, Symbol('this'), {}, new Proxy({}, { get() { throw ownError('this'); } })];
let depth = 0;
function call(name, args, meta = {}) {
  const [ns, fn] = name.split('.');
  const before = { heapStarted: model.heapStarted };
  const where = `${name}(${args.map(describe).join(', ')})`;
  calls++;
  depth++;
  let result;
  let thrown;
  let threw = false;
  try {
    // Now and then with another receiver: the functions don't use theirs.
    result = chance(0.1) ? Reflect.apply(mod[ns][fn], receivers[int(receivers.length)], args) : mod[ns][fn](...args);
  } catch (e) {
    threw = true;
    thrown = e;
  } finally {
    depth--;
  }
  if (threw && NEVER_THROW.has(name)) {
    violation(`${where} threw ${thrown instanceof Error ? thrown.message : describe(thrown)}`);
  } else if (threw && !allowedThrow(thrown)) {
    violation(`${where} threw ${thrown instanceof Error ? `${thrown.constructor.name}: ${thrown.message}` : describe(thrown)}`);
  }
  const exp = expectationFor(name, args, meta, before);
  const conversionThrew = meta.conversionThrows === true;
  if (exp) {
    if (exp.throws) {
      if (!threw || !(thrown instanceof Error) || thrown.message !== exp.throws) {
        if (!(threw && isOwnThrow(thrown))) {
          violation(`${where}: expected "${exp.throws}", got ${threw ? `throw ${thrown && thrown.message}` : describe(result)}`);
        }
      }
    } else if (threw) {
      if (!conversionThrew && !isOwnThrow(thrown) && !(thrown instanceof TypeError && mayConvertBadly(name, args))) {
        violation(`${where}: unexpected throw ${thrown && thrown.message}`);
      }
    } else if (exp.profile) {
      if (result === null) violation(`${where}: null from a running profiler`);
      else {
        for (const problem of checkCpuProfile(result, exp.profile === 'collect')) violation(`${where}: ${problem}`);
        if (Array.isArray(result && result.stacktraces)) checkIds(model.byId[meta.id], result, where);
      }
    } else if (exp.heap) {
      if (result === null) violation(`${where}: null while sampling`);
      else for (const problem of checkHeapProfile(result)) violation(`${where}: ${problem}`);
    } else if (exp.metrics) {
      for (const problem of checkMetrics(result)) violation(`${where}: ${problem}`);
    } else if (result !== exp.value) {
      violation(`${where}: expected ${describe(exp.value)}, got ${describe(result)}`);
    }
  }
  applyEffects(name, args, meta, exp, threw, thrown, result);
  if (process.env.FUZZ_TRACE) {
    process.stderr.write(`${'  '.repeat(depth)}${where} -> ${threw ? `throw ${thrown && thrown.message}` : describe(result)}\n`);
  }
  return result;
}

// Brings the model up to date with what a call did.
function applyEffects(name, args, meta, exp, threw, thrown, result) {
  switch (name) {
    case 'profiling.start': case 'profiling.getOrCreateCpuProfiler': {
      if (!exp || exp.throws || threw) return;
      let p = model.byKey.get(exp.key);
      if (!p) {
        p = newProfilerRecord(exp.key);
        model.byKey.set(exp.key, p);
        model.byId.push(p);
      }
      const read = meta.read;
      const only = !read.onlyFilteredStacktraces.absent && read.onlyFilteredStacktraces.value === true;
      if (name === 'profiling.start' || !p.running) {
        p.onlyFiltered = only;
        p.mixed = false;
      } else if (only !== p.onlyFiltered) {
        p.onlyFiltered = only;
        p.mixed = true;  // the flag changed during this recording
      }
      if (name === 'profiling.start') p.running = true;
      return;
    }
    case 'profiling.startCpuProfiler': {
      const p = model.byId[meta.id];
      if (p && !p.running) { p.running = true; p.mixed = false; }
      return;
    }
    case 'profiling.collect': {
      const p = model.byId[meta.id];
      if (p && p.running) p.mixed = false;
      return;
    }
    case 'profiling.stop': {
      const p = model.byId[meta.id];
      if (p) p.running = false;
      return;
    }
    case 'profiling.addTraceIdFilter': {
      const p = model.byId[meta.id];
      if (p && typeof args[1] === 'string') {
        const d = decodedIds(args[1], 16);
        if (d) p.filters.add(d);
      }
      return;
    }
    case 'profiling.enterContext': {
      if (typeof meta.trace === 'string' && typeof meta.span === 'string') {
        const t = decodedIds(meta.trace, 16);
        const s = decodedIds(meta.span, 8);
        if (t && s) { model.entered.trace.add(t); model.entered.span.add(s); }
      }
      return;
    }
    case 'profiling.startMemoryProfiling':
      // Only the interval error leaves sampling off: a getter that throws
      // reads as absent, and its exception reaches the caller after the start.
      if (exp && !exp.throws) model.heapStarted = true;
      return;
    case 'profiling.stopMemoryProfiling':
      model.heapStarted = false;
      return;
    default:
  }
}

// ---------------------------------------------------------------------------
// Random steps.

const contexts = [{}, {}, {}, [], () => {}, new Map()];

function idArg() {
  if (chance(0.7) && model.byId.length) return { v: int(model.byId.length + 1) };
  const v = hostile();
  return { v };
}

function surplus(args) {
  if (chance(0.1)) { const n = 1 + int(3); for (let i = 0; i < n; i++) args.push(hostile()); }
  return args;
}

function randomCall() {
  const name = pick(FUNCTIONS);
  switch (name) {
    case 'metrics.start': case 'metrics.collect': case 'metrics.reset':
    case 'profiling.collectHeapProfile': case 'profiling.stopMemoryProfiling':
      return call(name, surplus([]));
    case 'profiling.start': case 'profiling.getOrCreateCpuProfiler': {
      if (chance(0.04)) return call(name, []);
      const [opts, read] = cpuOptions();
      return call(name, surplus([opts]), { read });
    }
    case 'profiling.startCpuProfiler': case 'profiling.collect': case 'profiling.stop': {
      if (chance(0.03)) return call(name, [], { id: 0 });
      const { v } = idArg();
      const c = convert(v);
      return call(name, surplus([v]), { id: c.int32, conversionThrows: !!c.numberThrows });
    }
    case 'profiling.addTraceIdFilter': case 'profiling.removeTraceIdFilter': {
      const { v } = idArg();
      const c = convert(v);
      const id = chance(0.7) ? pick(TRACES) : hostile();
      const cs = convert(id);
      const args = chance(0.05) ? [v] : [v, id];
      // A conversion that throws reaches the caller once the id is converted
      // (and, for remove, once the string is).
      const mayThrow = !!c.numberThrows || (name === 'profiling.removeTraceIdFilter' && !!cs.stringThrows);
      return call(name, surplus(args), { id: c.int32, conversionThrows: mayThrow });
    }
    case 'profiling.enterContext': {
      const ctx = chance(0.85) ? pick(contexts) : hostile();
      const trace = chance(0.8) ? pick(TRACES) : hostile();
      const span = chance(0.8) ? pick(SPANS) : hostile();
      const args = chance(0.05) ? [ctx, trace] : [ctx, trace, span];
      const ct = convert(trace);
      const cs = convert(span);
      return call(name, surplus(args), { trace: ct.str, span: args.length > 2 ? cs.str : 'undefined' });
    }
    case 'profiling.exitContext':
      return call(name, surplus([chance(0.85) ? pick(contexts) : hostile()]));
    case 'profiling.startMemoryProfiling': {
      const [opts, read] = heapOptions();
      return call(name, opts === undefined && chance(0.5) ? [] : surplus([opts]), { read });
    }
    default:
      throw new Error(`no generator for ${name}`);
  }
}

const retained = [];

const finalizers = new FinalizationRegistry(() => { if (mod) reenter(); });

// Setters on Object.prototype (or Array.prototype, for indices) for the keys
// of the module's results.  The
// module sets only own data properties, so none of its results may have
// gone through one.
const RESULT_KEYS = ['eventLoopLag', 'gc', 'all', 'scavenge', 'collected', 'duration', 'min', 'max', 'average', 'sum',
  'count', 'stacktraces', 'startTimeNanos', 'profilerStartDuration', 'timestamp', 'stacktrace', 'traceId', 'spanId',
  'treeMap', 'samples', 'nodeId', 'size', 'name', 'scriptName', 'lineNumber', 'parentId', '0', '1'];
const setterTargets = new WeakSet();
function withPrototypeSetter() {
  const key = pick(RESULT_KEYS);
  const proto = /^[0-9]$/.test(key) && chance(0.5) ? Array.prototype : Object.prototype;
  Object.defineProperty(proto, key, {
    configurable: true,
    set(v) {
      setterTargets.add(this);
      Object.defineProperty(this, key, { value: v, writable: true, enumerable: true, configurable: true });
    },
  });
  try {
    const name = pick(['metrics.collect', 'profiling.collect', 'profiling.stop', 'profiling.collectHeapProfile']);
    const id = int(model.byId.length + 1);
    const result = call(name, [id], { id });
    const seen = new Set();
    const walk = (v, level) => {
      if (v === null || typeof v !== 'object' || seen.has(v) || level > 5 || seen.size > 20000) return;
      seen.add(v);
      if (setterTargets.has(v)) violation(`${name}: a setter on ${proto === Array.prototype ? 'Array' : 'Object'}.prototype ran for "${key}"`);
      for (const k of Object.keys(v)) walk(v[k], level + 1);
    };
    walk(result, 0);
  } finally {
    delete proto[key];
  }
}

async function pause() {
  switch (int(11)) {
    case 8: withPrototypeSetter(); return;
    case 0: return;
    case 1: return Promise.resolve();
    case 2: return new Promise((r) => setImmediate(r));
    case 3: return new Promise((r) => setTimeout(r, int(4)));
    case 4: busy(1 + int(5)); return;
    case 5:
      for (let i = 0; i < 2000; i++) retained.push({ i, s: `v${i}` });
      if (retained.length > 50000) retained.length = 0;
      return;
    case 6:
      for (let i = 0; i < 20; i++) finalizers.register({ i }, i);
      if (global.gc && chance(0.5)) global.gc();
      return;
    case 7: if (global.gc) global.gc(); return;
    default: return new Promise((r) => setImmediate(r));
  }
}

async function task(steps) {
  for (let i = 0; i < steps; i++) {
    // An activation around the await, as a tracer would do.
    const ctx = pick(contexts);
    const around = chance(0.3);
    const trace = TRACES[int(4)];
    const span = SPANS[int(2)];
    if (around) call('profiling.enterContext', [ctx, trace, span], { trace, span });
    randomCall();
    await pause();
    if (around) call('profiling.exitContext', [ctx]);
  }
}

// Fix up the model's entered ids for the tracer-style calls above, which
// always use usable identifiers.
for (let i = 0; i < 4; i++) model.entered.trace.add(decodedIds(TRACES[i], 16));
for (let i = 0; i < 2; i++) model.entered.span.add(decodedIds(SPANS[i], 8));

// ---------------------------------------------------------------------------
// Checks at the end, through the public API.

function finalChecks() {
  const ctx = {};
  for (const p of model.byId) {
    call('profiling.collect', [p.id], { id: p.id });
    call('profiling.stop', [p.id], { id: p.id });
    const again = call('profiling.collect', [p.id], { id: p.id });
    if (again !== null) violation(`final: collect after stop of ${p.id} is not null`);
  }
  // A fresh profiler records samples with the ids of an activation.
  const trace = TRACES[1];
  const span = SPANS[0];
  const id = startPlain('fuzz-final', { samplingIntervalMicroseconds: 1000 });
  const fid = startPlain('fuzz-final-filtered', { samplingIntervalMicroseconds: 1000, onlyFilteredStacktraces: true });
  call('profiling.addTraceIdFilter', [fid, trace], { id: fid });
  const want = decodedIds(trace, 16);
  // Windows of work inside the trace and outside it, collected until both
  // profilers show the trace.  A machine so loaded that the host's sampler
  // thread hardly runs gives few samples: the ids are judged only once there
  // are enough of them.
  let total = 0;
  let carried = false;
  let kept = 0;
  for (let attempt = 0; attempt < 10 && !(carried && kept > 0); attempt++) {
    const other = {};
    call('profiling.enterContext', [ctx, trace, span], { trace, span });
    busy(100);
    call('profiling.exitContext', [ctx]);
    call('profiling.enterContext', [other, TRACES[0], span], { trace: TRACES[0], span });
    busy(30);
    call('profiling.exitContext', [other]);
    const profile = call('profiling.collect', [id], { id });
    const filtered = call('profiling.collect', [fid], { id: fid });
    if (!profile || !filtered) {
      violation('final: collect of a running profiler gave null');
      break;
    }
    total += profile.stacktraces.length;
    carried = carried || profile.stacktraces.some((s) => s.traceId && s.traceId.toString('hex') === want);
    kept += filtered.stacktraces.length;
    if (filtered.stacktraces.some((s) => !s.traceId || s.traceId.toString('hex') !== want)) {
      violation('final: the filtered profiler kept a sample of another trace');
    }
  }
  call('profiling.stop', [id], { id });
  call('profiling.stop', [fid], { id: fid });
  if (total >= 20 && !carried) violation(`final: no sample carries trace ${trace} (${total} samples)`);
  if (total >= 20 && kept === 0) violation(`final: the filtered profiler kept nothing (${total} samples unfiltered)`);

  // Heap sampling still works and every sample's node is in the tree.
  call('profiling.stopMemoryProfiling', []);
  const hread = { sampleIntervalBytes: { value: 4096 } };
  call('profiling.startMemoryProfiling', [{ sampleIntervalBytes: 4096 }], { read: hread });
  const keep = [];
  for (let i = 0; i < 20000; i++) keep.push({ i, a: [i] });
  const heap = call('profiling.collectHeapProfile', []);
  if (!heap || heap.samples.length === 0) violation('final: no heap samples after allocating');
  call('profiling.stopMemoryProfiling', []);
  if (call('profiling.collectHeapProfile', []) !== null) violation('final: heap profile after stop');

  // Metrics: well formed, and zero right after a reset.
  call('metrics.start', []);
  call('metrics.reset', []);
  const m = call('metrics.collect', []);
  if (m && m.eventLoopLag && m.eventLoopLag.count !== 0) violation('final: loop samples right after reset');
  return keep.length;
}

// Leaves things running for the end, as a service that is killed does.
function leaveRunning(p) {
  if (!chance(p)) return;
  startPlain('left-running', { samplingIntervalMicroseconds: pick([100, 1000]) });
  call('profiling.startMemoryProfiling', [], {});
  call('profiling.enterContext', [{}, TRACES[0], SPANS[0]], { trace: TRACES[0], span: SPANS[0] });
  call('metrics.start', []);
  busy(5);
}

async function main() {
  if (MODE === 'worker-first') await loadInWorker();
  mod = require(ROOT);
  if (MODE === 'worker-after') await loadInWorker();
  const tasks = 1 + int(4);
  const per = Math.ceil(STEPS / tasks);
  const running = [];
  for (let t = 0; t < tasks; t++) running.push(task(per));
  if (MODE !== 'main' && chance(0.5)) running.push(loadInWorker());
  await Promise.all(running);
  if (global.gc) global.gc();
  await new Promise((r) => setTimeout(r, 5));
  finalChecks();
  process.stdout.write(`${JSON.stringify({ seed: SEED, mode: MODE, calls, profilers: model.byId.length, violations })}\n`);
  process.exitCode = violations.length ? 1 : 0;
  // End either through process.exit or by running out of work.
  leaveRunning(0.6);
  if (chance(0.5)) process.exit();
}

async function workerMain() {
  mod = require(ROOT);
  const tasks = 1 + int(3);
  const per = Math.ceil(STEPS / tasks);
  const running = [];
  for (let t = 0; t < tasks; t++) running.push(task(per));
  await Promise.all(running);
  finalChecks();
  parentPort.postMessage({ calls, violations });
  leaveRunning(0.8);
  switch (workerData.end) {
    case 'exit': process.exit(); break;
    case 'throw': throw new Error(THROWN);
    case 'terminate': {
      // Collects until the main thread ends the Worker.
      const { profiling } = mod;
      const id = profiling.start({ name: 'until-terminated', samplingIntervalMicroseconds: 50 });
      profiling.startMemoryProfiling({ sampleIntervalBytes: 512 });
      const keep = [];
      for (let i = 0; ; i++) {
        profiling.enterContext(keep, TRACES[0], SPANS[0]);
        for (let k = 0; k < 200; k++) keep.push({ i, k });
        if (keep.length > 100000) keep.length = 0;
        profiling.collect(id);
        profiling.collectHeapProfile();
      }
    }
    default: break;
  }
}

if (IN_WORKER) {
  // A throw from here is the 'throw' end, or a fault the main thread reports.
  workerMain().catch((e) => {
    if (e && e.message === THROWN) throw e;
    parentPort.postMessage({ calls, violations: violations.concat([`driver: ${e && e.stack}`]) });
  });
} else {
  main().catch((e) => {
    process.stdout.write(`${JSON.stringify({ seed: SEED, mode: MODE, calls, violations: violations.concat([`driver: ${e && e.stack}`]) })}\n`);
    process.exitCode = 1;
  });
}
