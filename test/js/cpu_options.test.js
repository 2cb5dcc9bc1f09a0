'use strict';

// Options of getOrCreateCpuProfiler and start: the errors and their order,
// names up to 64 bytes, and the id counter of a fresh process.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { nodeResult } = require('./support');

const root = path.resolve(__dirname, '../..');
const { profiling } = require(root);

function runChild(source) {
  return nodeResult(`'use strict';\nconst { profiling } = require(${JSON.stringify(root)});\n${source}`, { file: '.js', timeout: 30000 });
}

const INVALID = 'CpuProfiler: invalid argument.';
const NAME_REQUIRED = 'CpuProfiler: name required.';
const NAME_EMPTY = "CpuProfiler: name can't be empty.";
const NAME_TOO_LONG = 'StartProfiling: name does not fit 64 bytes.';
const NOT_A_NUMBER = 'CpuProfiler: samplingIntervalMicroseconds is not a number.';

const interval = 1000;
const thrower = () => {
  throw new Error('getter');
};

// [description, arguments, message]
const errorCases = [
  ['no argument', [], INVALID],
  ['undefined', [undefined], INVALID],
  ['null', [null], INVALID],
  ['a string', ['api'], INVALID],
  ['a number', [5], INVALID],
  ['a Symbol', [Symbol('s')], INVALID],
  ['no name', [{ samplingIntervalMicroseconds: interval }], NAME_REQUIRED],
  ['numeric name', [{ name: 5, samplingIntervalMicroseconds: interval }], NAME_REQUIRED],
  ['String object as name', [{ name: new String('api'), samplingIntervalMicroseconds: interval }], NAME_REQUIRED],
  ['throwing name getter', [{ get name() { return thrower(); }, samplingIntervalMicroseconds: interval }], NAME_REQUIRED],
  ['an array', [[]], NAME_REQUIRED],
  ['empty name', [{ name: '', samplingIntervalMicroseconds: interval }], NAME_EMPTY],
  ['anonymous function (name "")', [function () {}], NAME_EMPTY],
  ['65 ASCII bytes', [{ name: 'a'.repeat(65), samplingIntervalMicroseconds: interval }], NAME_TOO_LONG],
  ['16 Mi characters (refused before it is converted)', [{ name: 'a'.repeat(1 << 24), samplingIntervalMicroseconds: interval }], NAME_TOO_LONG],
  ['22 three-byte characters', [{ name: '\u20ac'.repeat(22), samplingIntervalMicroseconds: interval }], NAME_TOO_LONG],
  ['17 four-byte characters', [{ name: '\u{1F600}'.repeat(17), samplingIntervalMicroseconds: interval }], NAME_TOO_LONG],
  ['22 lone surrogates (3 bytes each once replaced)', [{ name: '\ud800'.repeat(22), samplingIntervalMicroseconds: interval }], NAME_TOO_LONG],
  ['no interval', [{ name: 'opt-err' }], NOT_A_NUMBER],
  ['interval as the string "1000"', [{ name: 'opt-err', samplingIntervalMicroseconds: '1000' }], NOT_A_NUMBER],
  ['interval as a BigInt', [{ name: 'opt-err', samplingIntervalMicroseconds: 1000n }], NOT_A_NUMBER],
  ['interval as a Number object', [{ name: 'opt-err', samplingIntervalMicroseconds: new Number(1000) }], NOT_A_NUMBER],
  ['throwing interval getter', [{ name: 'opt-err', get samplingIntervalMicroseconds() { return thrower(); } }], NOT_A_NUMBER],
  ['named function (name "api"), no interval', [function api() {}], NOT_A_NUMBER],
  // Order of the parse steps: the first failing step gives the message.
  ['numeric name and no interval', [{ name: 5 }], NAME_REQUIRED],
  ['empty name and no interval', [{ name: '' }], NAME_EMPTY],
  ['name too long and interval "1000"', [{ name: 'x'.repeat(65), samplingIntervalMicroseconds: '1000' }], NAME_TOO_LONG],
];

for (const fn of ['getOrCreateCpuProfiler', 'start']) {
  test(`${fn}: option errors`, () => {
    for (const [what, args, message] of errorCases) {
      let result = 'not called';
      assert.throws(
        () => {
          result = profiling[fn](...args);
        },
        (err) => {
          assert.equal(Object.getPrototypeOf(err), Error.prototype, what);
          assert.equal(err.message, message, what);
          return true;
        },
        what,
      );
      assert.equal(result, 'not called', what);
    }
  });
}

test('properties after the failing step are not read', () => {
  const reads = [];
  const options = new Proxy(
    { name: 5, samplingIntervalMicroseconds: interval, onlyFilteredStacktraces: true },
    {
      get(target, key) {
        reads.push(key);
        return target[key];
      },
    },
  );
  assert.throws(() => profiling.start(options), { message: NAME_REQUIRED });
  assert.deepEqual(reads, ['name']);

  reads.length = 0;
  const later = new Proxy(
    { name: 'proxy-order', samplingIntervalMicroseconds: interval },
    {
      get(target, key) {
        reads.push(key);
        return target[key];
      },
    },
  );
  const id = profiling.getOrCreateCpuProfiler(later);
  assert.equal(typeof id, 'number');
  assert.deepEqual(reads, [
    'name',
    'samplingIntervalMicroseconds',
    'recordDebugInfo',
    'onlyFilteredStacktraces',
    'maxSampleCutoffDelayMicroseconds',
  ]);
});

test('throwing getters of the optional properties count as absent', () => {
  const id = profiling.getOrCreateCpuProfiler({
    name: 'optional-getters',
    samplingIntervalMicroseconds: interval,
    get recordDebugInfo() {
      return thrower();
    },
    get onlyFilteredStacktraces() {
      return thrower();
    },
    get maxSampleCutoffDelayMicroseconds() {
      return thrower();
    },
  });
  assert.equal(typeof id, 'number');
});

test('names up to 64 bytes of UTF-8, held whole', () => {
  const accepted = [
    ['64 ASCII', 'a'.repeat(64)],
    ['21 three-byte characters (63 bytes)', '\u20ac'.repeat(21)],
    ['16 four-byte characters', '\u{1F600}'.repeat(16)],
    ['62 ASCII and a two-byte character', 'b'.repeat(62) + '\u00e9'],
    ['21 lone surrogates', '\udc00'.repeat(21)],
    ['NUL inside', 'nul\0one'],
    ['NUL inside, other tail', 'nul\0two'],
  ];
  const ids = new Map();
  for (const [what, name] of accepted) {
    const id = profiling.getOrCreateCpuProfiler({ name, samplingIntervalMicroseconds: interval });
    assert.equal(Number.isInteger(id), true, what);
    // The same name finds the same profiler.
    assert.equal(profiling.getOrCreateCpuProfiler({ name, samplingIntervalMicroseconds: interval }), id, what);
    ids.set(what, id);
  }
  assert.equal(new Set(ids.values()).size, accepted.length, 'distinct names give distinct ids');
  // A lone surrogate becomes the replacement character, so both spellings are one name.
  assert.equal(
    profiling.getOrCreateCpuProfiler({ name: '\ud800'.repeat(21), samplingIntervalMicroseconds: interval }),
    ids.get('21 lone surrogates'),
  );
});

test('fresh process: errors leave no profiler behind, ids count from 0', () => {
  const out = runChild(`
    const bad = [undefined, {}, { name: '' }, { name: 'a'.repeat(65), samplingIntervalMicroseconds: 1 },
                 { name: 'x', samplingIntervalMicroseconds: '1000' }];
    for (const o of bad) {
      for (const fn of ['getOrCreateCpuProfiler', 'start']) {
        try { profiling[fn](o); } catch (e) {}
      }
    }
    const before = {
      start0: profiling.startCpuProfiler(0),
      collect0: profiling.collect(0),
      stop0: profiling.stop(0),
    };
    const a = profiling.getOrCreateCpuProfiler({ name: 'a', samplingIntervalMicroseconds: 1000 });
    const b = profiling.start({ name: 'b', samplingIntervalMicroseconds: 1000 });
    const aAgain = profiling.getOrCreateCpuProfiler({ name: 'a', samplingIntervalMicroseconds: 5000 });
    const bAgain = profiling.getOrCreateCpuProfiler({ name: 'b', samplingIntervalMicroseconds: 1000 });
    const c = profiling.start({ name: 'c', samplingIntervalMicroseconds: 1000 });
    profiling.stop(b); profiling.stop(c);
    console.log(JSON.stringify({ before, a, b, aAgain, bAgain, c }));
  `);
  assert.deepEqual(out, {
    before: { start0: false, collect0: null, stop0: null },
    a: 0,
    b: 1,
    aAgain: 0,
    bAgain: 1,
    c: 2,
  });
});
