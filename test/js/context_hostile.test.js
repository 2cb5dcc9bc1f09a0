'use strict';

// Hostile values in every argument of enterContext, exitContext,
// addTraceIdFilter and removeTraceIdFilter, in a child process so that an
// abort shows as its exit status.  enterContext and exitContext never throw;
// the filter functions let through only exceptions raised by converting the
// caller's own values.

const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { nodeResult, spin } = require('./support');

const root = path.resolve(__dirname, '..', '..');

const script = `
const { profiling } = require(${JSON.stringify(root)});
const TRACE = '0123456789abcdef0123456789abcdef';
const SPAN = 'fedcba9876543210';
${spin}
const plain = profiling.start({ name: 'plain', samplingIntervalMicroseconds: 1000 });
const filtered = profiling.start({ name: 'filtered', samplingIntervalMicroseconds: 1000, onlyFilteredStacktraces: true });
profiling.addTraceIdFilter(filtered, TRACE);

const revoked = Proxy.revocable({}, {});
revoked.revoke();
const boom = () => { throw new Error('hostile'); };
// [name, value, ToNumber throws, ToString throws]
const hostile = [
  ['0', 0], ['-1', -1], ['-0', -0], ['NaN', NaN], ['Infinity', Infinity], ['-Infinity', -Infinity],
  ['2**31', 2 ** 31], ['2**53', 2 ** 53], ['1e308', 1e308], ['bigint', 2n ** 200n, true, false],
  ['huge string', 'f'.repeat(1 << 22)], ['empty string', ''], ['undefined', undefined], ['null', null],
  ['true', true], ['array', [1, 2]], ['function', () => 1], ['String object', new String(TRACE)],
  ['globalThis', globalThis], ['typed array', new Uint8Array(32)],
  ['symbol', Symbol('x'), true, true],
  ['throwing toString', { toString: boom, valueOf: boom }, true, true],
  ['throwing getter', Object.defineProperty({}, Symbol.toPrimitive, { get: boom }), true, true],
  ['null prototype', Object.create(null), true, true],
  ['throwing proxy', new Proxy({}, { get: boom, getPrototypeOf: boom, has: boom, ownKeys: boom }), true, true],
  ['revoked proxy', revoked.proxy, true, true],
];

const unexpected = [];
function call(what, fn, mayThrow) {
  try {
    const result = fn();
    if (result !== undefined) unexpected.push(what + ' returned ' + typeof result);
  } catch (e) {
    if (!mayThrow) unexpected.push(what + ' threw ' + (e && e.message));
  }
}

for (let round = 0; round < 2; round++) {
  for (const [name, v, numberThrows = false, stringThrows = false] of hostile) {
    call('enterContext(' + name + ', ...)', () => profiling.enterContext(v, TRACE, SPAN), false);
    call('exitContext(' + name + ')', () => profiling.exitContext(v), false);
    call('enterContext(ctx, ' + name + ', SPAN)', () => profiling.enterContext({}, v, SPAN), false);
    call('enterContext(ctx, TRACE, ' + name + ')', () => profiling.enterContext({}, TRACE, v), false);
    call('enterContext(' + name + ' x3)', () => profiling.enterContext(v, v, v), false);
    for (const id of [plain, filtered, 99]) {
      call('addTraceIdFilter(' + id + ', ' + name + ')', () => profiling.addTraceIdFilter(id, v), false);
      call('removeTraceIdFilter(' + id + ', ' + name + ')', () => profiling.removeTraceIdFilter(id, v), stringThrows && id !== 99);
    }
    call('addTraceIdFilter(' + name + ', TRACE)', () => profiling.addTraceIdFilter(v, TRACE), numberThrows);
    call('removeTraceIdFilter(' + name + ', TRACE)', () => profiling.removeTraceIdFilter(v, TRACE), numberThrows);
    call('removeTraceIdFilter(' + name + ' x2)', () => profiling.removeTraceIdFilter(v, v), numberThrows || stringThrows);
  }
}

// Identifiers whose conversion re-enters the add-on.
const reentrant = {
  toString() {
    profiling.collect(plain);
    profiling.enterContext(this, TRACE, SPAN);
    profiling.exitContext(this);
    profiling.stop(filtered);
    return TRACE;
  },
};
call('re-entering toString', () => profiling.enterContext(reentrant, reentrant, SPAN), false);
call('exit after re-entry', () => profiling.exitContext(reentrant), false);

// Still working afterwards.
const ctx = {};
profiling.enterContext(ctx, TRACE, SPAN);
spin(50);
profiling.exitContext(ctx);
const profile = profiling.stop(plain);
const carried = profile.stacktraces.filter((s) => s.traceId && s.traceId.toString('hex') === TRACE).length;
process.stdout.write(JSON.stringify({ unexpected, carried: carried > 0 }));
`;

test('hostile arguments never abort the process and throw only their own conversion errors', () => {
  assert.deepStrictEqual(nodeResult(script, { maxBuffer: 1 << 24 }), { unexpected: [], carried: true });
});
