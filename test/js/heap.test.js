'use strict';

// The sampling heap profiler against the real host.  Heap sampling is
// process-wide, so every case runs in a fresh child process: this file
// spawns itself with `--child <scenario> <argument>` and the child prints
// its findings as JSON.

const assert = require('node:assert/strict');
const path = require('node:path');
const { lastJson, runSync } = require('./support');

const ROOT = path.resolve(__dirname, '..', '..');

const RESULT_KEYS = ['treeMap', 'samples', 'timestamp', 'profilerCollectDuration', 'profilerProcessingStepDuration'];
const NODE_KEYS = ['name', 'scriptName', 'lineNumber', 'parentId'];

// ---------------------------------------------------------------------------
// Child side

const keep = [];

function allocSmall() {
  for (let i = 0; i < 100000; i++) keep.push({ a: i });
}

function deepAlloc(n) {
  if (n > 0) return deepAlloc(n - 1);
  for (let i = 0; i < 2000; i++) keep.push(new Array(100));
}

function retainFirst() {
  for (let i = 0; i < 400; i++) keep.push(new Array(1000));
}

function retainBetween() {
  for (let i = 0; i < 200; i++) keep.push(new Array(1000));
}

function retainSecond() {
  for (let i = 0; i < 100; i++) keep.push(new Array(1000));
}

// One level of a comb: a leaf before it in the source, the next level, and
// a leaf after it.  The host orders children by source position, so the
// walk leaves every `leafBefore` pending until the bottom is reached.
function leafBefore() {
  keep.push(new Array(1000));
}
function comb(n) {
  leafBefore();
  if (n > 1) comb(n - 1);
  leafAfter();
}
function leafAfter() {
  keep.push(new Array(1000));
}

function samplesAt(profile, name) {
  return profile.samples.filter((s) => profile.treeMap[s.nodeId] && profile.treeMap[s.nodeId].name === name);
}

function treeDepth(treeMap) {
  let max = 0;
  for (let id of Object.keys(treeMap)) {
    let d = 0;
    while (treeMap[id]) {
      d++;
      id = treeMap[id].parentId;
    }
    max = Math.max(max, d);
  }
  return max;
}

function inspectorSession() {
  const inspector = require('node:inspector');
  const session = new inspector.Session();
  session.connect();
  return (method, params) => {
    let result;
    session.post(method, params, (err, r) => {
      if (err) throw err;
      result = r;
    });
    return result;
  };
}

function caught(fn) {
  try {
    fn();
    return null;
  } catch (err) {
    return { isError: err instanceof Error, plain: err.constructor === Error, message: err.message };
  }
}

// The host samples its own allocations while it builds a profile, and may
// add a node to its tree then, under a parent it has already copied: the
// sample is in the profile, its node is not.  Here the call site of the
// collection, C, is a new child of A; C's key sorts before that of B, which
// A's copy is working on when B's line ends (2000 lines of a fresh script)
// are first computed and sampled.
function samplesOutsideTheTree(profiling, rounds) {
  const found = [];
  for (let round = 0; round < rounds; round++) {
    profiling.startMemoryProfiling({ sampleIntervalBytes: 8 });
    const C = (0, eval)(`(function cSite${round}(p) { return p.collectHeapProfile(); })`);
    const B = new Function('keep', `// ${round}\nfor (let i = 0; i < 100; i++) keep.push({ i });${'\n'.repeat(2000)}`);
    const D = (0, eval)(`(function dSite${round}(p) { return p.collectHeapProfile(); })`);
    const A = (mode) => (mode === 0 ? B(keep) : C(profiling));
    A(0);
    const first = A(1);
    const second = D(profiling);
    const outside = (p) => p.samples.filter((s) => !Object.hasOwn(p.treeMap, s.nodeId)).length;
    const atC = (p) => p.samples.filter((s) => p.treeMap[s.nodeId] && p.treeMap[s.nodeId].name === `cSite${round}`).length;
    found.push({ outside: outside(first) + outside(second), firstAtC: atC(first), secondAtC: atC(second) });
    profiling.stopMemoryProfiling();
    keep.length = 0;
  }
  return found;
}

const scenarios = {
  samplesOutsideTheTree,

  // Randomised sessions, options and allocation sites, collected from many
  // call sites while timers allocate; every sample's node must be present.
  stress(profiling, seed) {
    let x = seed >>> 0 || 1;
    const rand = (n) => {
      x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0;
      return x % n;
    };
    const bad = [];
    let collections = 0;
    const sites = Array.from({ length: 20 }, (_, i) =>
      new Function('p', 'keep', 'n', `for (let i = 0; i < n; i++) keep.push({ s${i}: i }); return p.collectHeapProfile();`));
    return new Promise((resolve) => {
      const step = () => {
        for (let k = 0; k < 10; k++) {
          const r = rand(10);
          if (r === 0) profiling.stopMemoryProfiling();
          if (r <= 1) profiling.startMemoryProfiling({ sampleIntervalBytes: 1 + rand(4096), maxStackDepth: rand(12) });
          const p = sites[rand(sites.length)](profiling, keep, rand(500));
          if (p === null) continue;
          collections++;
          for (const s of p.samples) if (!Object.hasOwn(p.treeMap, s.nodeId)) bad.push(s.nodeId);
          if (keep.length > 20000) keep.length = 0;
        }
        if (collections < 400) setImmediate(step);
        else resolve({ bad, collections });
      };
      profiling.startMemoryProfiling({ sampleIntervalBytes: 64 });
      step();
    });
  },

  beforeStart(profiling) {
    const r = { collectBefore: profiling.collectHeapProfile(), stopBefore: profiling.stopMemoryProfiling() };
    r.collectAfterStop = profiling.collectHeapProfile();
    // The host refuses while another sampler runs; ours stays stopped.
    const post = inspectorSession();
    post('HeapProfiler.startSampling', { samplingInterval: 4096 });
    r.startWhileOtherRuns = profiling.startMemoryProfiling();
    r.collectRefused = profiling.collectHeapProfile();
    post('HeapProfiler.stopSampling');
    profiling.startMemoryProfiling();
    r.collectAfterRetry = profiling.collectHeapProfile() !== null;
    // A session that has sampled nothing yet: a root without children.
    profiling.stopMemoryProfiling();
    profiling.startMemoryProfiling({ sampleIntervalBytes: 2 ** 40 });
    const empty = profiling.collectHeapProfile();
    r.empty = { treeMap: empty.treeMap, samples: empty.samples };
    return r;
  },

  // `calls` is a list of argument lists, applied in turn.
  options(profiling, calls) {
    const errors = eval(calls).map((args) => caught(() => profiling.startMemoryProfiling(...args)));
    allocSmall();
    deepAlloc(300);
    const p = profiling.collectHeapProfile();
    const small = samplesAt(p, 'allocSmall').map((s) => s.size);
    return { errors, interval: Math.min(...small), depth: treeDepth(p.treeMap) };
  },

  incremental(profiling) {
    const post = inspectorSession();
    profiling.startMemoryProfiling({ sampleIntervalBytes: 16384 });
    retainFirst();
    const host = post('HeapProfiler.getSamplingProfile').profile;
    const hostNames = new Map();
    (function index(node) {
      hostNames.set(node.id, node.callFrame.functionName);
      node.children.forEach(index);
    })(host.head);
    const hostAtRetainFirst = host.samples.filter((s) => hostNames.get(s.nodeId) === 'retainFirst').length;
    const before = Date.now();
    const [first, second] = (function collectPair() {
      return [profiling.collectHeapProfile(), profiling.collectHeapProfile()];
    })();
    const after = Date.now();
    retainBetween();
    const third = profiling.collectHeapProfile();
    const fourth = profiling.collectHeapProfile();
    return { hostAtRetainFirst, before, after, first, second, third, fourth };
  },

  deep(profiling) {
    profiling.startMemoryProfiling({ sampleIntervalBytes: 512, maxStackDepth: 2000 });
    comb(400);
    const p = profiling.collectHeapProfile();
    const names = {};
    for (const node of Object.values(p.treeMap)) names[node.name] = (names[node.name] || 0) + 1;
    const ids = new Set(Object.keys(p.treeMap).map(Number));
    const outside = new Set(Object.values(p.treeMap).map((n) => n.parentId).filter((id) => !ids.has(id)));
    return { names, outside: [...outside], depth: treeDepth(p.treeMap), nodes: ids.size };
  },

  restart(profiling) {
    profiling.startMemoryProfiling({ sampleIntervalBytes: 1024 });
    retainFirst();
    const first = profiling.collectHeapProfile();
    const r = { firstCount: samplesAt(first, 'retainFirst').length };
    // These sample ids are now remembered as handed out.
    r.stop = profiling.stopMemoryProfiling();
    r.collectAfterStop = profiling.collectHeapProfile();
    r.secondStop = profiling.stopMemoryProfiling();
    profiling.startMemoryProfiling({ sampleIntervalBytes: 1024 });
    retainSecond();
    const second = profiling.collectHeapProfile();
    r.secondCount = samplesAt(second, 'retainSecond').length;
    r.secondOldCount = samplesAt(second, 'retainFirst').length;
    r.secondTotal = second.samples.length;
    return r;
  },

  // At an interval of 2^33 bytes a small object's sample stands for about
  // 2^33 bytes (its size times a count near 2^33 / size).  The host caps the
  // distance between samples at 2^31 bytes, so a sample turns up within
  // 2 GiB of short-lived allocations; each batch is kept alive until it has
  // been collected, so the sample is still there.
  // Sampling still running when the process ends.
  leftRunning(profiling) {
    profiling.startMemoryProfiling({ sampleIntervalBytes: 4096 });
    deepAlloc(50);
    return { collected: profiling.collectHeapProfile() !== null };
  },

  size(profiling) {
    profiling.startMemoryProfiling({ sampleIntervalBytes: 2 ** 33 });
    for (let total = 0; total < 2 ** 32; total += 128 * 8016) {
      const held = [];
      for (let i = 0; i < 128; i++) held.push(new Array(1000));
      const p = profiling.collectHeapProfile();
      if (p.samples.length > 0) return { sizes: p.samples.map((s) => s.size) };
    }
    return { sizes: [] };
  },

  // Caller's option values, each handed to the host or refused, in one
  // session after another.  Each value is announced on stderr first, so an
  // abort names the value that caused it.
  hostile(profiling, list) {
    return list.map((options) => {
      process.stderr.write(`startMemoryProfiling(${options})\n`);
      const error = caught(() => profiling.startMemoryProfiling(eval(`(${options})`)));
      const r = { error, collect: profiling.collectHeapProfile() !== null };
      if (error) {
        // Nothing was started: a valid start goes ahead.
        profiling.startMemoryProfiling({ maxStackDepth: 10 });
        r.collectAfterValidStart = profiling.collectHeapProfile() !== null;
      }
      (function nested(n) {
        for (let i = 0; i < 2000; i++) keep.push({ n, i });
        if (n > 0) nested(n - 1);
      })(20);
      r.collectAfterAlloc = profiling.collectHeapProfile() !== null;
      profiling.stopMemoryProfiling();
      return r;
    });
  },
};

// ---------------------------------------------------------------------------
// Parent side

function run(scenario, arg = null) {
  const res = runSync(process.execPath, [__filename, '--child', scenario, JSON.stringify(arg)], {
    maxBuffer: 64 * 1024 * 1024,
  });
  return lastJson(res, `${scenario} ${arg}`);
}

function registerTests() {
  const { describe, test } = require('node:test');

  test('a sample whose node the host adds while building the profile waits for the next collection', () => {
    const rounds = run('samplesOutsideTheTree', 20);
    for (const [i, r] of rounds.entries()) assert.equal(r.outside, 0, `round ${i}: a sample outside treeMap`);
    // The set-up does produce such samples, and they are not lost: the next
    // collection, from another call site, hands them out with their node.
    assert.ok(rounds.filter((r) => r.secondAtC > 0).length >= 10, JSON.stringify(rounds));
  });

  test('the node of every sample is in treeMap across randomised sessions', () => {
    for (const seed of [1, 2, 3]) {
      const r = run('stress', seed);
      assert.deepEqual(r.bad, [], `seed ${seed}`);
      assert.ok(r.collections >= 400);
    }
  });

  test('nothing to collect or stop before a successful start; an empty profile', () => {
    const r = run('beforeStart');
    assert.equal(r.collectBefore, null);
    assert.equal(r.stopBefore, undefined);
    assert.equal(r.collectAfterStop, null);
    assert.equal(r.startWhileOtherRuns, undefined);
    assert.equal(r.collectRefused, null);
    assert.equal(r.collectAfterRetry, true);
    assert.deepEqual(r.empty, { treeMap: {}, samples: [] });
  });

  describe('startMemoryProfiling options', () => {
    const defaults = { interval: 131072, depth: 256 };
    const cases = [
      ['no argument', '[[]]', defaults],
      ['a number', '[[4096]]', defaults],
      ['a string', '[["4096"]]', defaults],
      ['null', '[[null]]', defaults],
      ['an object without the keys', '[[{ other: 1 }]]', defaults],
      ['a digit string interval', '[[{ sampleIntervalBytes: "4096", maxStackDepth: "10" }]]', defaults],
      ['a Number object, a BigInt', '[[{ sampleIntervalBytes: new Number(4096), maxStackDepth: 10n }]]', defaults],
      ['both numbers', '[[{ sampleIntervalBytes: 4096, maxStackDepth: 10 }]]', { interval: 4096, depth: 10 }],
      ['a fractional interval (truncated)', '[[{ sampleIntervalBytes: 4096.9 }]]', { interval: 4096, depth: 256 }],
      [
        'a start from inside an option getter',
        '[[{ get sampleIntervalBytes() { profiling.startMemoryProfiling({ sampleIntervalBytes: 4096, maxStackDepth: 10 }); return 65536; } }]]',
        { interval: 4096, depth: 10 },
      ],
      [
        'a second start while sampling runs',
        '[[{ sampleIntervalBytes: 4096, maxStackDepth: 10 }], [{ sampleIntervalBytes: 65536, maxStackDepth: 300 }], [{ sampleIntervalBytes: 0 }]]',
        { interval: 4096, depth: 10 },
      ],
    ];
    for (const [name, calls, want] of cases) {
      test(name, () => {
        const r = run('options', calls);
        assert.deepEqual(r.errors, r.errors.map(() => null));
        // A small object's sample stands for its size times a count of
        // about interval / size: just above the interval.
        assert.ok(r.interval >= want.interval && r.interval <= want.interval + 64, `interval ${r.interval}`);
        assert.equal(r.depth, want.depth);
      });
    }

    test('a throwing getter counts as absent and its exception reaches the caller', () => {
      const r = run('options', '[[{ get sampleIntervalBytes() { throw new RangeError("boom"); }, maxStackDepth: 10 }]]');
      assert.deepEqual(r.errors, [{ isError: true, plain: false, message: 'boom' }]);
      assert.ok(r.interval >= 131072 && r.interval <= 131072 + 64, `interval ${r.interval}`);
      assert.equal(r.depth, 10);
    });
  });

  test('result shape, whole tree each time, samples handed out once', () => {
    const { hostAtRetainFirst, before, after, first, second, third, fourth } = run('incremental');
    for (const p of [first, second, third, fourth]) {
      assert.deepEqual(Object.keys(p), RESULT_KEYS);
      assert.ok(Number.isInteger(p.profilerCollectDuration) && p.profilerCollectDuration >= 0);
      assert.ok(Number.isInteger(p.profilerProcessingStepDuration) && p.profilerProcessingStepDuration >= 0);
      assert.ok(Array.isArray(p.samples));
      const ids = new Set(Object.keys(p.treeMap).map(Number));
      const outside = new Set();
      for (const [id, node] of Object.entries(p.treeMap)) {
        assert.deepEqual(Object.keys(node), NODE_KEYS, `node ${id}`);
        assert.equal(typeof node.name, 'string');
        assert.equal(typeof node.scriptName, 'string');
        assert.ok(Number.isInteger(node.lineNumber));
        if (!ids.has(node.parentId)) outside.add(node.parentId);
      }
      // Only the root, which has no entry, is a parent outside the map.
      assert.equal(outside.size, 1, `parents outside the tree: ${[...outside]}`);
      let missing = 0;
      for (const s of p.samples) {
        assert.deepEqual(Object.keys(s), ['nodeId', 'size']);
        assert.ok(Number.isInteger(s.size) && s.size > 0);
        if (!ids.has(s.nodeId)) missing++;
      }
      // The host may sample its own allocations while it builds the
      // profile, at a node it has not put into the tree.
      assert.ok(missing <= 3, `${missing} samples outside the tree`);
    }
    assert.ok(first.timestamp >= before && first.timestamp <= after, `${before} ${first.timestamp} ${after}`);

    // The first collection has every sample the host holds.
    assert.ok(hostAtRetainFirst > 0);
    assert.equal(samplesAt(first, 'retainFirst').length, hostAtRetainFirst);
    // The second one, right after, only what the collecting itself
    // allocated, and the complete tree again.
    assert.equal(samplesAt(second, 'retainFirst').length, 0);
    for (const s of second.samples) {
      const node = second.treeMap[s.nodeId];
      assert.ok(node === undefined || node.name === 'collectPair', `unexpected sample at ${JSON.stringify(node)}`);
    }
    // Every node the retained samples hang from is there again, unchanged;
    // a node whose only samples died in a GC between the two calls may be
    // gone (the host prunes it), but a node in both is the same.
    for (const s of samplesAt(first, 'retainFirst')) {
      for (let id = s.nodeId; first.treeMap[id] !== undefined; id = first.treeMap[id].parentId) {
        assert.deepEqual(second.treeMap[id], first.treeMap[id]);
      }
    }
    for (const [id, node] of Object.entries(first.treeMap)) {
      if (second.treeMap[id] !== undefined) assert.deepEqual(second.treeMap[id], node);
    }

    // Retained allocations made between collections come exactly once.
    const between = samplesAt(third, 'retainBetween');
    assert.ok(between.length > 0);
    assert.equal(samplesAt(first, 'retainBetween').length + samplesAt(second, 'retainBetween').length, 0);
    assert.equal(samplesAt(fourth, 'retainBetween').length, 0);
    assert.equal(samplesAt(third, 'retainFirst').length, 0);
    // 200 arrays of 1000 slots; "size" is size times count, so the sum
    // estimates the retained bytes.
    const bytes = between.reduce((sum, s) => sum + s.size, 0);
    assert.ok(bytes > 200 * 8000 / 2 && bytes < 200 * 8000 * 2, `estimated ${bytes} bytes`);
  });

  test('a tree with more than 128 pending entries is walked whole', () => {
    const r = run('deep');
    assert.ok(r.names.leafBefore >= 400 && r.names.leafAfter >= 400 && r.names.comb >= 400, JSON.stringify(r.names));
    assert.equal(r.outside.length, 1);
    assert.ok(r.depth >= 400, `depth ${r.depth}`);
  });

  test('a session left running at exit ends with the process, cleanly', () => {
    assert.deepEqual(run('leftRunning'), { collected: true });
  });

  test('restart after stop starts a new session whose samples are reported', () => {
    const r = run('restart');
    assert.ok(r.firstCount > 0);
    assert.equal(r.stop, undefined);
    assert.equal(r.collectAfterStop, null);
    assert.equal(r.secondStop, undefined);
    // The new session numbers its samples from 1 again; none of them may be
    // taken for one handed out in the first session.  At 1 KiB each array of
    // 1000 slots is sampled (all but certainly), so about 100 of them.
    assert.ok(r.secondCount >= 95, JSON.stringify(r));
    assert.equal(r.secondOldCount, 0);
  });

  test('"size" beyond 2^32 is exact', () => {
    const { sizes } = run('size');
    assert.ok(sizes.length > 0);
    for (const size of sizes) {
      assert.ok(Number.isSafeInteger(size) && size > 2 ** 32, `size ${size}`);
    }
  });

  describe('hostile option values never reach the host as an abort', () => {
    test('an interval that truncates to 0 is refused with nothing started', () => {
      const values = ['0', '-0', 'NaN', '0.5', '-0.5', '0.999'];
      const results = run('hostile', values.map((v) => `{ sampleIntervalBytes: ${v}, maxStackDepth: 10 }`));
      values.forEach((v, i) => {
        assert.deepEqual(
          results[i],
          {
            error: {
              isError: true,
              plain: true,
              message: 'startMemoryProfiling: sampleIntervalBytes must not truncate to 0.',
            },
            collect: false,
            collectAfterValidStart: true,
            collectAfterAlloc: true,
          },
          `sampleIntervalBytes ${v}`,
        );
      });
    });

    test('every other value is taken', () => {
      const values = [
        'sampleIntervalBytes: -1',
        'sampleIntervalBytes: -(2 ** 63)',
        'sampleIntervalBytes: 2 ** 64',
        'sampleIntervalBytes: Infinity',
        'sampleIntervalBytes: -Infinity',
        'sampleIntervalBytes: Number.MAX_VALUE',
        'sampleIntervalBytes: Symbol("x")',
        'sampleIntervalBytes: { valueOf() { return 0; } }',
        'maxStackDepth: 0',
        'maxStackDepth: -1',
        'maxStackDepth: -(2 ** 31)',
        'maxStackDepth: 2 ** 31',
        'maxStackDepth: NaN',
        'maxStackDepth: Infinity',
        'maxStackDepth: 1e10',
        'maxStackDepth: 0.5',
      ];
      const results = run('hostile', values.map((v) => `{ ${v} }`));
      values.forEach((v, i) => {
        assert.deepEqual(results[i], { error: null, collect: true, collectAfterAlloc: true }, v);
      });
    });
  });
}

if (process.argv[2] === '--child') {
  const { profiling } = require(ROOT);
  Promise.resolve(scenarios[process.argv[3]](profiling, JSON.parse(process.argv[4]))).then((result) => {
    process.stdout.write(JSON.stringify(result === undefined ? null : result));
  });
} else {
  registerTests();
}
