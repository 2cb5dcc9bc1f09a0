'use strict';

// Cost of turning profiles into pprof files, the conversion of a git
// revision ("old": its lib/pprof/, or lib/pprof.js for revisions before the
// conversion had a folder) beside the current one ("new"), in one run:
//
// - a realistic CPU profile (60 s at 1 ms: 60,000 samples from 5,000
//   distinct stacks 10-40 frames deep over 5,000 distinct frames, half of
//   the samples traced, frame arrays shared per call-tree node as the add-on
//   builds them), and the same at twice the size, to show the growth;
// - samples that each carry a trace and span pair of their own, beside the
//   same samples without ids (200,000), and 1 M of them;
// - hostile inputs: 1 M samples each with a stack of its own; 1 M samples
//   from 20,000 stacks; a real heap profile of an 8,000-deep recursion; a
//   hand-made 30,000-node chain with a sample at every node;
// - source maps: 10,000 distinct frames of a minified bundle, mapped.
//
// Each case runs in a child process of its own (4 GiB heap, a time limit),
// so that an old conversion that runs out of memory or time is reported
// instead of ending the run. Per case: convert, encodeSync and encode times,
// the longest the event loop waited while `encode` ran and the resident
// memory it added at most, the heap the converted profile keeps, and the
// file's size.
//
//   node bench/pprof_convert.js [--old=<git revision>] [--cases=a,b] [--rounds=5]

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync, execFileSync } = require('node:child_process');
const { upperMedian: median } = require('./fixtures.js');
const { loadPprofAt, BEFORE } = require('./old_pprof');

const root = path.join(__dirname, '..');
const arg = (name, fallback) => {
  const found = process.argv.find((a) => a.startsWith(`--${name}=`));
  return found ? found.slice(name.length + 3) : fallback;
};
// The revision to compare with (ca5e7c4: before the rewrite of the
// conversion).
const OLD_REF = arg('old', BEFORE);
const TIME_LIMIT_MS = 60000;
// Rounds per case (one for the 1 M-sample cases); the figures are medians.
const ROUNDS = Number(arg('rounds', 5));

// ---------- inputs ----------

// A small deterministic generator, so that old and new get the same input.
function random(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = Math.imul(s ^ (s >>> 15), 1 | s);
    t ^= t + Math.imul(t ^ (t >>> 7), 61 | t);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
// A string of its own, as the add-on makes one per call-tree node.
const own = (s) => Buffer.from(s, 'latin1').toString('latin1');

// A CPU profile shaped like the add-on's: `stacks` distinct stacks, depth
// 10-40, over `frameCount` distinct frames, as paths of a call tree whose
// nodes each have one frame array; `samples` samples drawn from the stacks,
// the first half of every 40 traced, 20 samples per span (`ids: 'half'`),
// or every sample with a trace and span of its own (`'own'`), or none.
function cpuProfile({ samples, stacks, frameCount, freshLeaves = false, seed = 1, ids: traced = 'half' }) {
  const rnd = random(seed);
  const frameContent = Array.from({ length: frameCount }, (_, i) => [
    `/srv/app/node_modules/pkg${i % 97}/lib/file${i % 211}.js`, `fn${i}`, 1 + (i % 900), 1 + (i % 61)]);
  const nodeFrame = (f) => { const c = frameContent[f]; return [own(c[0]), own(c[1]), c[2], c[3]]; };
  // Stack paths, root first, sharing prefixes with earlier stacks.
  const children = [new Map()];
  const frameOfNode = [null];
  const childOf = (node, f) => {
    let child = children[node].get(f);
    if (child === undefined) {
      child = children.length;
      children[node].set(f, child);
      children.push(new Map());
      frameOfNode.push(nodeFrame(f));
    }
    return child;
  };
  const paths = [];
  for (let s = 0; s < stacks; s++) {
    const depth = 10 + Math.floor(rnd() * 31);
    const base = s > 0 ? paths[Math.floor(rnd() * s)] : [];
    const keep = Math.min(base.length, Math.floor(rnd() * depth));
    const nodes = base.slice(0, keep);
    let node = keep > 0 ? nodes[keep - 1] : 0;
    while (nodes.length < depth) {
      node = childOf(node, Math.floor(rnd() * frameCount));
      nodes.push(node);
    }
    paths.push(nodes);
  }
  const ids = Buffer.alloc((traced === 'own' ? samples : traced === 'half' ? Math.ceil(samples / 2) : 0) * 24);
  const stacktraces = new Array(samples);
  let idAt = 0;
  for (let n = 0; n < samples; n++) {
    const r = rnd();
    const nodes = paths[Math.floor(stacks * r * r)];
    // Packed, as the add-on makes them.
    const stacktrace = [];
    for (let i = nodes.length - 1; i >= 0; i--) stacktrace.push(frameOfNode[nodes[i]]);
    // A leaf of its own: every sample a stack of its own.
    if (freshLeaves) stacktrace[0] = nodeFrame(Math.floor(rnd() * frameCount));
    const sample = { timestamp: String(1767225600000000000n + BigInt(n) * 1000000n), stacktrace };
    if ((traced === 'own' || n % 40 < 20) && idAt + 24 <= ids.length) {
      const span = traced === 'own' ? n : Math.floor(n / 20);
      ids.writeUInt32BE(span, idAt + 4);
      ids.writeUInt32BE(Math.floor(span / 3) + 1, idAt + 8 + 12);
      sample.spanId = ids.subarray(idAt, idAt + 8);
      sample.traceId = ids.subarray(idAt + 8, idAt + 24);
      idAt += 24;
    }
    stacktraces[n] = sample;
  }
  return { startTimeNanos: '1767225600000000000', stacktraces };
}

// A chain of `length` nodes with a sample at each.
function heapChain(length) {
  const treeMap = {};
  const samples = [];
  for (let i = 1; i <= length; i++) {
    treeMap[i] = { name: `f${i % 50}`, scriptName: '/srv/app/deep.js', lineNumber: 1 + (i % 50), parentId: i - 1 };
    samples.push({ nodeId: i, size: 64 });
  }
  return { treeMap, samples, timestamp: 1767225600000 };
}

// A real heap profile of an 8,000-deep recursion that allocates at every level.
function heapRecursion() {
  const { profiling } = require('..');
  const keep = [];
  function recurse(depth) {
    for (let i = 0; i < 3; i++) keep.push(new Array(16).fill(depth));
    if (depth > 0) recurse(depth - 1);
  }
  profiling.startMemoryProfiling({ sampleIntervalBytes: 128, maxStackDepth: 10000 });
  recurse(8000);
  const heap = profiling.collectHeapProfile();
  profiling.stopMemoryProfiling();
  return heap;
}

const CASES = {
  'cpu 60 s at 1 ms': () => cpuProfile({ samples: 60000, stacks: 5000, frameCount: 5000 }),
  'cpu x2 (120 s)': () => cpuProfile({ samples: 120000, stacks: 10000, frameCount: 10000, seed: 2 }),
  'cpu 200,000 without ids': () => cpuProfile({ samples: 200000, stacks: 5000, frameCount: 5000, seed: 5, ids: 'none' }),
  'cpu 200,000 each its own pair': () => cpuProfile({ samples: 200000, stacks: 5000, frameCount: 5000, seed: 5, ids: 'own' }),
  'cpu 1 M each its own pair': () => cpuProfile({ samples: 1000000, stacks: 5000, frameCount: 5000, seed: 6, ids: 'own' }),
  'cpu 1 M fresh stacks': () => cpuProfile({ samples: 1000000, stacks: 20000, frameCount: 5000, freshLeaves: true, seed: 3 }),
  'cpu 1 M from 20,000 stacks': () => cpuProfile({ samples: 1000000, stacks: 20000, frameCount: 20000, seed: 4 }),
  'heap 8,000-deep recursion': heapRecursion,
  'heap 30,000-node chain': () => heapChain(30000),
};

// ---------- one case in a child ----------

const loadOld = () => loadPprofAt(OLD_REF);

const ms = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;

// The longest wait of the event loop while `promise` runs, in ms, and the
// most resident memory it added (read at every turn of the loop).
async function longestStall(promise) {
  let longest = 0;
  let last = process.hrtime.bigint();
  let done = false;
  const rss = process.memoryUsage.rss();
  let peak = rss;
  const tick = () => {
    const now = process.hrtime.bigint();
    longest = Math.max(longest, Number(now - last) / 1e6);
    peak = Math.max(peak, process.memoryUsage.rss());
    last = now;
    if (!done) setImmediate(tick);
  };
  setImmediate(tick);
  const result = await promise;
  done = true;
  peak = Math.max(peak, process.memoryUsage.rss());
  return [result, longest, peak - rss];
}

async function child(name, which, rounds) {
  const lib = which === 'old' ? loadOld() : require('../lib/pprof');
  const input = CASES[name]();
  const isCpu = Array.isArray(input.stacktraces);
  const convertOnce = () => (isCpu ? lib.cpuProfileToPprof(input, { samplingIntervalMicroseconds: 1000 }) : lib.heapProfileToPprof(input));
  const got = { convert: [], encodeSync: [], encode: [], stall: [], added: [] };
  let profile;
  let kept = 0;
  let file;
  for (let r = 0; r < rounds; r++) {
    profile = undefined;
    global.gc();
    const before = process.memoryUsage().heapUsed;
    let t0 = process.hrtime.bigint();
    profile = convertOnce();
    got.convert.push(ms(t0));
    global.gc();
    kept = process.memoryUsage().heapUsed - before;
    // encode first, so that its memory is not the one encodeSync left.
    global.gc();
    t0 = process.hrtime.bigint();
    const [, stall, added] = await longestStall(lib.encode(profile));
    got.encode.push(ms(t0));
    got.stall.push(stall);
    got.added.push(added);
    t0 = process.hrtime.bigint();
    file = lib.encodeSync(profile);
    got.encodeSync.push(ms(t0));
  }
  return {
    input: isCpu ? input.stacktraces.length : input.samples.length,
    convert: median(got.convert),
    encodeSync: median(got.encodeSync),
    ratio: median(got.convert.map((c, i) => c / got.encodeSync[i])),
    encode: median(got.encode),
    stall: Math.max(...got.stall),
    added: Math.max(...got.added),
    kept,
    pb: profile.encode().length,
    gz: file.length,
    pprofSamples: profile.sample.length,
  };
}

// ---------- source maps, in a child process ----------

// 10,000 functions in 20 TypeScript modules, bundled and minified; one
// frame per function at its compiled position.
function sourceMapCase() {
  const { TraceMap, generatedPositionFor } = require('@jridgewell/trace-mapping');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'spanprof-bench-maps-'));
  try {
    const modules = 20;
    const per = 500;
    for (let m = 0; m < modules; m++) {
      const lines = [];
      for (let f = 0; f < per; f++) lines.push(`export function work${m}_${f}(n: number): number {\n  return n * ${f} + ${m};\n}`);
      fs.writeFileSync(path.join(dir, `m${m}.ts`), lines.join('\n'));
    }
    const entry = Array.from({ length: modules }, (_, m) => `export * from './m${m}';`).join('\n');
    fs.writeFileSync(path.join(dir, 'index.ts'), entry);
    const out = path.join(dir, 'bundle.js');
    execFileSync(path.join(root, 'node_modules', '.bin', 'esbuild'), [path.join(dir, 'index.ts'), '--bundle', '--minify',
      '--format=cjs', '--sourcemap', `--outfile=${out}`], { stdio: 'ignore' });
    const map = new TraceMap(fs.readFileSync(`${out}.map`, 'utf8'), `${out}.map`);
    const frames = [];
    for (let m = 0; m < modules; m++) {
      for (let f = 0; f < per; f++) {
        const at = generatedPositionFor(map, { source: map.resolvedSources[map.sources.indexOf(`m${m}.ts`)], line: 1 + 3 * f, column: 16 });
        frames.push([out, 'x', at.line, at.column + 1]);
      }
    }
    const stacktraces = frames.map((frame, i) => ({ timestamp: String(1000 + i), stacktrace: [frame] }));
    fs.writeFileSync(path.join(dir, 'input.json'), JSON.stringify({ startTimeNanos: '0', stacktraces }));
    // Timed in a process started after the bundle was written: maps of
    // files changed since the process started are not used.
    const run = spawnSync(process.execPath, [__filename, `--maps-child=${dir}`], { encoding: 'utf8' });
    if (run.status !== 0) throw new Error(`source-map child: ${run.stderr}`);
    return { frames: frames.length, ...JSON.parse(run.stdout), mapBytes: fs.statSync(`${out}.map`).size };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

function sourceMapTimes(dir) {
  const input = JSON.parse(fs.readFileSync(path.join(dir, 'input.json'), 'utf8'));
  const lib = require('../lib/pprof');
  const time = (options) => {
    const t0 = process.hrtime.bigint();
    const p = lib.cpuProfileToPprof(input, { samplingIntervalMicroseconds: 1000, ...options });
    return [ms(t0), p];
  };
  const [off] = time({});
  const [cold, profile] = time({ sourceMaps: true });
  const [warm] = time({ sourceMaps: true });
  const names = new Set(profile.function.map((f) => profile.stringTable.strings[f.name]));
  return { off, cold, warm, names: names.size };
}

// ---------- the run ----------

async function main() {
  const mapsChild = arg('maps-child', undefined);
  if (mapsChild !== undefined) {
    process.stdout.write(JSON.stringify(sourceMapTimes(mapsChild)));
    return;
  }
  const childArg = arg('child', undefined);
  if (childArg !== undefined) {
    const [name, which, rounds] = JSON.parse(childArg);
    process.stdout.write(JSON.stringify(await child(name, which, rounds)));
    return;
  }
  const only = arg('cases', undefined);
  const names = Object.keys(CASES).filter((n) => only === undefined || only.split(',').some((o) => n.includes(o)));
  const fmt = (x, digits = 1) => (typeof x === 'number' ? x.toFixed(digits) : x);
  const rows = [];
  console.log(`old: the conversion of ${OLD_REF}; new: this tree. Node ${process.version}. Times in ms, medians of `
    + `${ROUNDS} rounds (1 for the 1 M cases); the ratio is the median of each round's own; the loop wait is the longest of all rounds`);
  for (const name of names) {
    for (const which of ['old', 'new']) {
      const run = spawnSync(process.execPath, ['--expose-gc', '--max-old-space-size=4096', __filename,
        `--child=${JSON.stringify([name, which, name.includes('1 M') ? 1 : ROUNDS])}`, `--old=${OLD_REF}`], { encoding: 'utf8', timeout: TIME_LIMIT_MS, maxBuffer: 1 << 20 });
      let r;
      try {
        r = JSON.parse(run.stdout);
      } catch {
        const why = run.error && run.error.code === 'ETIMEDOUT' ? `stopped after ${TIME_LIMIT_MS / 1000} s`
          : /heap out of memory/.test(run.stderr) ? 'out of memory (4 GiB heap)' : `failed: ${run.stderr.trim().split('\n').pop()}`;
        rows.push({ case: name, version: which, convert: why });
        continue;
      }
      rows.push({
        case: name,
        version: which,
        'input samples': r.input,
        'pprof samples': r.pprofSamples,
        convert: fmt(r.convert),
        'encodeSync': fmt(r.encodeSync),
        'convert / encodeSync': fmt(r.ratio, 2),
        encode: fmt(r.encode),
        'longest loop wait in encode': fmt(r.stall),
        'RSS added by encode MB': fmt(r.added / 1048576),
        'kept heap MB': fmt(r.kept / 1048576),
        '.pb MB': fmt(r.pb / 1048576, 2),
        '.pb.gz KB': fmt(r.gz / 1024, 0),
      });
    }
  }
  console.table(rows);
  if (only === undefined || only.includes('maps')) {
    const m = sourceMapCase();
    console.log(`source maps: ${m.frames} distinct frames of a minified esbuild bundle (map ${(m.mapBytes / 1024).toFixed(0)} KB), `
      + `${m.names} function names after mapping`);
    console.table([{ 'sourceMaps off': fmt(m.off), 'on, first (reads the map)': fmt(m.cold), 'on, map cached': fmt(m.warm) }]);
  }
}

main().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
