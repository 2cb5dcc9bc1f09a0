'use strict';

// inUseHeapProfile of spanprof/pprof: the live sampled heap with Go's heap
// sample types, read twice the same, beside the add-on's incremental
// read-out, which it leaves as it was; per thread; with source maps; deep
// trees cut; clear errors. Each case in a fresh child process.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { timeScale } = require('./time_scale');

const root = path.resolve(__dirname, '..', '..');

const PRELUDE = `
  'use strict';
  const ROOT = ${JSON.stringify(root)};
  const { profiling } = require(ROOT);
  const { inUseHeapProfile, heapProfileToPprof } = require(ROOT + '/lib/pprof');
  const out = (v) => process.stdout.write(JSON.stringify(v) + '\\n');
  // { objects, bytes } of a pprof heap profile at frames named fn (innermost).
  const at = (p, fn, file) => {
    const s = p.stringTable.strings;
    const fnIds = new Set(p.function.filter((f) => s[f.name] === fn && (file === undefined || s[f.filename] === file)).map((f) => Number(f.id)));
    const locs = new Set(p.location.filter((l) => fnIds.has(Number(l.line[0].functionId))).map((l) => Number(l.id)));
    let objects = 0; let bytes = 0;
    for (const x of p.sample) if (locs.has(Number(x.locationId[0]))) { objects += Number(x.value[0]); bytes += Number(x.value[1]); }
    return { objects, bytes };
  };
  // The same, of the add-on's incremental read-out.
  const atIncremental = (h, fn) => {
    let objects = 0; let bytes = 0;
    for (const x of h.samples) if (h.treeMap[x.nodeId] && h.treeMap[x.nodeId].name === fn) { objects += 1; bytes += x.size; }
    return { objects, bytes };
  };
`;

function runChild(body) {
  const res = spawnSync(process.execPath, ['--expose-gc', '-e', PRELUDE + body], { encoding: 'utf8', timeout: 60000 * timeScale, cwd: root });
  assert.equal(res.signal, null, `child died by ${res.signal}:\n${res.stderr}`);
  assert.equal(res.status, 0, `child failed:\n${res.stderr}`);
  return JSON.parse(res.stdout.trim().split('\n').pop());
}

test('the live sampled heap, the same when read twice, and the incremental read-out left as it was', () => {
  const r = runChild(`
    let notRunning;
    try { inUseHeapProfile(); } catch (e) { notRunning = { name: e.name, code: e.code, message: e.message }; }
    profiling.startMemoryProfiling({ sampleIntervalBytes: 2048 });
    const kept = [];
    function retain() { for (let i = 0; i < 30000; i++) kept.push({ i, s: 'x' + i }); }
    retain();
    global.gc();
    const first = inUseHeapProfile();
    const second = inUseHeapProfile();
    const s = first.stringTable.strings;
    // The incremental read-out after two in-use reads: still every sample, once.
    const incremental = atIncremental(profiling.collectHeapProfile(), 'retain');
    const incrementalAgain = atIncremental(profiling.collectHeapProfile(), 'retain');
    const third = inUseHeapProfile();
    out({
      notRunning,
      types: first.sampleType.map((t) => s[t.type] + '/' + s[t.unit]),
      dflt: s[first.defaultSampleType],
      periodType: s[first.periodType.type] + '/' + s[first.periodType.unit],
      timeMs: Number(first.timeNanos / 1000000n), now: Date.now(),
      first: at(first, 'retain'), second: at(second, 'retain'), third: at(third, 'retain'),
      incremental, incrementalAgain,
    });
  `);
  assert.equal(r.notRunning.name, 'Error');
  assert.equal(r.notRunning.code, 'ERR_HEAP_SAMPLING_NOT_RUNNING');
  assert.match(r.notRunning.message, /^inUseHeapProfile: heap sampling is not running on this thread; start it with profiling\.startMemoryProfiling\(\)/);
  assert.deepEqual(r.types, ['inuse_objects/count', 'inuse_space/bytes']);
  assert.equal(r.dflt, 'inuse_space');
  assert.equal(r.periodType, 'inuse_space/bytes');
  assert.ok(Math.abs(r.now - r.timeMs) < 5000);
  assert.ok(r.first.bytes > 500000 && r.first.objects > 100, JSON.stringify(r.first));
  assert.deepEqual(r.second, r.first, 'an unchanged heap read twice');
  assert.deepEqual(r.third, r.first, 'and after the incremental read-outs');
  assert.deepEqual(r.incremental, r.first, 'the incremental read-out hands out every live sample, in-use reads or not');
  assert.deepEqual(r.incrementalAgain, { objects: 0, bytes: 0 }, '... once');
});

test('freed allocations leave the in-use view; stacks go innermost first to the thread\'s entry', () => {
  const r = runChild(`
    profiling.startMemoryProfiling({ sampleIntervalBytes: 1024 });
    let temp = [];
    function shortLived() { for (let i = 0; i < 20000; i++) temp.push({ i }); }
    function outerCaller() { shortLived(); }
    outerCaller();
    const before = at(inUseHeapProfile(), 'shortLived');
    const p = inUseHeapProfile();
    const s = p.stringTable.strings;
    const fn = new Map(p.function.map((f) => [Number(f.id), s[f.name]]));
    const loc = new Map(p.location.map((l) => [Number(l.id), fn.get(Number(l.line[0].functionId))]));
    const stack = p.sample.map((x) => x.locationId.map((id) => loc.get(Number(id)))).find((names) => names[0] === 'shortLived');
    temp = null;
    global.gc(); global.gc();
    out({ before, after: at(inUseHeapProfile(), 'shortLived'), stack });
  `);
  assert.ok(r.before.objects > 0);
  // (what V8 itself keeps for the function, its feedback and code, may stay)
  assert.ok(r.after.bytes < r.before.bytes / 20, `in use at shortLived: ${JSON.stringify(r.before)}, after: ${JSON.stringify(r.after)}`);
  assert.deepEqual(r.stack.slice(0, 2), ['shortLived', 'outerCaller']);
  assert.ok(!r.stack.includes('(root)'), 'the tree root is no frame');
});

test('each thread reads its own heap', () => {
  const r = runChild(`
    const { Worker } = require('node:worker_threads');
    profiling.startMemoryProfiling({ sampleIntervalBytes: 1024 });
    const mainKept = [];
    function mainAllocates() { for (let i = 0; i < 20000; i++) mainKept.push({ i }); }
    mainAllocates();
    const w = new Worker(\`
      const { parentPort } = require('node:worker_threads');
      const { profiling } = require(\${JSON.stringify(ROOT)});
      const { inUseHeapProfile } = require(\${JSON.stringify(ROOT + '/lib/pprof')});
      let before;
      try { inUseHeapProfile(); } catch (e) { before = e.code; }
      profiling.startMemoryProfiling({ sampleIntervalBytes: 1024 });
      const kept = [];
      function workerAllocates() { for (let i = 0; i < 20000; i++) kept.push({ i }); }
      workerAllocates();
      const p = inUseHeapProfile();
      const names = p.function.map((f) => p.stringTable.strings[f.name]);
      parentPort.postMessage({ before, worker: names.includes('workerAllocates'), main: names.includes('mainAllocates') });
    \`, { eval: true });
    w.on('message', (m) => {
      const p = inUseHeapProfile();
      const names = p.function.map((f) => p.stringTable.strings[f.name]);
      out({ ...m, mainHasWorker: names.includes('workerAllocates'), mainHasMain: names.includes('mainAllocates') });
    });
  `);
  assert.deepEqual(r, { before: 'ERR_HEAP_SAMPLING_NOT_RUNNING', worker: true, main: false, mainHasWorker: false, mainHasMain: true });
});

test('sourceMaps: frames of a compiled script get their TypeScript file, line and name', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'spanprof-inuse-'));
  try {
    const ts = require('typescript-5');
    const source = [
      'export const cache: Array<{ n: number }> = [];',
      '',
      'export function fillTheCache(count: number): void {',
      '  for (let n = 0; n < count; n++) cache.push({ n });',
      '}',
      '',
    ].join('\n');
    const file = path.join(dir, 'cache.ts');
    fs.writeFileSync(file, source);
    const { outputText } = ts.transpileModule(source, {
      fileName: file,
      compilerOptions: { module: ts.ModuleKind.CommonJS, target: ts.ScriptTarget.ES2020, inlineSourceMap: true, inlineSources: true },
    });
    const compiled = path.join(dir, 'cache.js');
    fs.writeFileSync(compiled, outputText);
    const r = runChild(`
      profiling.startMemoryProfiling({ sampleIntervalBytes: 1024 });
      require(${JSON.stringify(compiled)}).fillTheCache(30000);
      const mapped = inUseHeapProfile({ sourceMaps: true });
      const plain = inUseHeapProfile();
      const where = (p) => {
        const s = p.stringTable.strings;
        const f = p.function.find((x) => s[x.name] === 'fillTheCache');
        return f && { file: s[f.filename], line: Number(f.startLine) };
      };
      out({ mapped: where(mapped), plain: where(plain) });
    `);
    assert.deepEqual(r.mapped, { file, line: 3 });
    assert.equal(r.plain.file, compiled);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a stack deeper than MAX_STACK_DEPTH keeps its innermost frames under one (truncated) frame', () => {
  const { toPprof } = require('../../lib/pprof/heap_inuse.js');
  const { MAX_STACK_DEPTH } = require('../../lib/pprof');
  // A chain of 700 nodes under the root, the live sample at the deepest.
  let id = 1;
  const head = { callFrame: { functionName: '(root)', url: '', lineNumber: -1, columnNumber: -1 }, id: id++, children: [] };
  let node = head;
  for (let depth = 0; depth < 700; depth++) {
    const child = { callFrame: { functionName: `f${depth}`, url: '/srv/app.js', lineNumber: depth, columnNumber: 4 }, id: id++, children: [] };
    node.children.push(child);
    node = child;
  }
  const p = toPprof({ head, samples: [{ nodeId: node.id, size: 64 }, { nodeId: node.id, size: 32 }, { nodeId: 99999, size: 8 }] }, false, 0n);
  const s = p.stringTable.strings;
  const name = (locationId) => s[p.function[Number(p.location[Number(locationId) - 1].line[0].functionId) - 1].name];
  const deep = p.sample.find((x) => x.locationId.length > 1);
  assert.equal(deep.locationId.length, MAX_STACK_DEPTH);
  assert.equal(name(deep.locationId[0]), 'f699');
  assert.equal(name(deep.locationId[MAX_STACK_DEPTH - 1]), '(truncated)');
  assert.deepEqual(deep.value, [2, 96]);
  const line = p.location[Number(deep.locationId[0]) - 1].line[0];
  assert.deepEqual([Number(line.line), Number(line.column)], [700, 5], 'lines and columns counted from 1');
  const lost = p.sample.find((x) => x.locationId.length === 1);
  assert.equal(name(lost.locationId[0]), '(unknown)');
});

test('options: an object with a boolean sourceMaps, or nothing', () => {
  const r = runChild(`
    profiling.startMemoryProfiling();
    const cases = [null, 5, 'x', { sourceMaps: 'yes' }, { sourceMaps: 1 }, { get sourceMaps() { throw new Error('boom'); } },
      new Proxy({}, { get() { throw new Error('trap'); } }), { sourceMaps: Symbol('s') }];
    const got = cases.map((o) => { try { inUseHeapProfile(o); return 'accepted'; } catch (e) { return e.name + ': ' + e.message; } });
    out({ got, ok: [undefined, {}, { sourceMaps: false }].map((o) => inUseHeapProfile(o).sample.length >= 0) });
  `);
  assert.deepEqual(r.ok, [true, true, true]);
  const expected = [
    /options must be an object/, /options must be an object/, /options must be an object/,
    /options\.sourceMaps must be a boolean/, /options\.sourceMaps must be a boolean/, /options\.sourceMaps could not be read/,
    /options\.sourceMaps could not be read/, /options\.sourceMaps must be a boolean/,
  ];
  r.got.forEach((g, i) => assert.match(g, new RegExp(`^TypeError: inUseHeapProfile: ${expected[i].source}`), g));
});
