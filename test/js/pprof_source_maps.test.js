'use strict';

// Source maps in spanprof/pprof: the TypeScript of test/js/fixtures/sourcemap
// compiled by tsc (a map file beside each script, and inline maps) and
// bundled and minified by esbuild as an ES module, profiled for real; the
// frames must name the .ts files, their lines and, for the bundle, the
// original function names. Damaged maps keep the compiled positions.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const { spawnSync } = require('node:child_process');
const { pathToFileURL } = require('node:url');
const { Profile } = require('pprof-format');

const { profiling } = require('../..');
const { cpuProfileToPprof, heapProfileToPprof, encode, encodeSync } = require('../../lib/pprof');

const root = path.join(__dirname, '..', '..');
const src = path.join(__dirname, 'fixtures', 'sourcemap', 'src');
const ts = (name) => path.join(src, `${name}.ts`);
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'spanprof-maps-'));
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

function run(command, args) {
  const out = spawnSync(command, args, { cwd: root, encoding: 'utf8' });
  assert.ifError(out.error);
  assert.equal(out.status, 0, `${command} ${args.join(' ')}\n${out.stdout}${out.stderr}`);
}
const bin = (name) => path.join(root, 'node_modules', '.bin', name);
const sources = ['alloc', 'hash', 'main', 'render'].map(ts);
const tsc = (out, ...flags) => run(bin('tsc'), ['--rootDir', src, '--outDir', path.join(dir, out),
  '--module', 'commonjs', '--target', 'es2022', '--strict', ...flags, ...sources]);

// The compiled variants, and damaged copies of the external-map output.
tsc('external', '--sourceMap');
tsc('inline', '--inlineSourceMap');
run(bin('esbuild'), [ts('main'), '--bundle', '--minify', '--format=esm', '--sourcemap',
  `--outfile=${path.join(dir, 'bundle', 'main.mjs')}`]);
const damaged = {
  missing: (d) => fs.rmSync(path.join(d, 'hash.js.map')),
  'not JSON': (d) => fs.writeFileSync(path.join(d, 'hash.js.map'), '{"version":3,'),
  'bad mappings': (d) => {
    const file = path.join(d, 'hash.js.map');
    fs.writeFileSync(file, JSON.stringify({ ...JSON.parse(fs.readFileSync(file, 'utf8')), mappings: '!!!,%%;' }));
  },
  'not a map': (d) => fs.writeFileSync(path.join(d, 'hash.js.map'), '[1, 2, 3]'),
  'a URL that is not a file': (d) => {
    const file = path.join(d, 'hash.js');
    fs.writeFileSync(file, fs.readFileSync(file, 'utf8').replace(/sourceMappingURL=.*/, 'sourceMappingURL=https://example.invalid/hash.js.map'));
  },
};
for (const [name, damage] of Object.entries(damaged)) {
  const d = path.join(dir, name.replace(/ /g, '-'));
  fs.cpSync(path.join(dir, 'external'), d, { recursive: true });
  damage(d);
}

// Loaded once each; `bundle` is an ES module, so its frames name file:// URLs.
const variants = {
  external: require(path.join(dir, 'external', 'main.js')),
  inline: require(path.join(dir, 'inline', 'main.js')),
};
for (const name of Object.keys(damaged)) variants[name] = require(path.join(dir, name.replace(/ /g, '-'), 'main.js'));
const bundlePath = path.join(dir, 'bundle', 'main.mjs');
const loadBundle = import(pathToFileURL(bundlePath).href).then((m) => { variants.bundle = m; });

// Original positions: the line each function starts at in its .ts file.
const ORIGINAL = {
  hashRounds: [ts('hash'), 7],
  renderPage: [ts('render'), 10],
  runWork: [ts('main'), 6],
};

// Frames of a decoded file as { name, file, line, column } per location;
// the name as the host or the map gives it (the Function's system name: the
// name the file shows adds the place where functions share a name, as the
// variants of one module here do).
function framesOf(file) {
  const profile = Profile.decode(zlib.gunzipSync(file));
  const str = (i) => profile.stringTable.strings[Number(i)];
  const functions = new Map(profile.function.map((f) => [Number(f.id), f]));
  return profile.location.map((l) => {
    const fn = functions.get(Number(l.line[0].functionId));
    return { name: str(fn.systemName), file: str(fn.filename), line: Number(l.line[0].line), startLine: Number(fn.startLine), column: Number(l.line[0].column) };
  });
}

function profileAll() {
  const id = profiling.start({ name: 'pprof-source-maps', samplingIntervalMicroseconds: 500 });
  for (let round = 0; round < 3; round++) {
    for (const m of Object.values(variants)) m.runWork(2, 12);
  }
  return profiling.stop(id);
}

test('CPU frames of tsc output and an esbuild bundle name the TypeScript sources', async (t) => {
  await loadBundle;
  const input = profileAll();
  const mapped = framesOf(await encode(cpuProfileToPprof(input, { samplingIntervalMicroseconds: 500, sourceMaps: true })));
  const compiled = framesOf(encodeSync(cpuProfileToPprof(input, { samplingIntervalMicroseconds: 500 })));
  const inDir = (frames, d) => frames.filter((f) => f.file.startsWith(path.join(dir, d) + path.sep)
    || f.file.startsWith(pathToFileURL(path.join(dir, d)).href + '/'));

  await t.test('without sourceMaps every frame keeps its compiled script', () => {
    assert.ok(compiled.some((f) => f.file === pathToFileURL(bundlePath).href), 'ESM frames come as file:// URLs');
    assert.ok(!compiled.some((f) => f.file.endsWith('.ts')));
  });

  for (const variant of ['external', 'inline', 'bundle']) {
    await t.test(`${variant}: file, start line and name of the original`, () => {
      // What the compiled frames of this variant became: the frames of the
      // mapped file in the same places (locations keep their order).
      const indices = compiled.map((f, i) => (inDir([f], variant).length ? i : -1)).filter((i) => i >= 0);
      assert.ok(indices.length >= 3, `${variant}: frames sampled`);
      // V8 may inline a callee into its caller, which then stands for both:
      // each function that shows must be right, and some must show.
      const got = new Set();
      for (const i of indices) {
        const f = mapped[i];
        assert.ok(f.file.endsWith('.ts'), `${variant}: ${compiled[i].name} at ${compiled[i].file}:${compiled[i].line} -> ${f.file}`);
        assert.equal(f.startLine, f.line);
        if (Object.hasOwn(ORIGINAL, f.name)) assert.deepEqual([f.file, f.line], ORIGINAL[f.name], `${variant}: ${f.name}`);
        got.add(f.name);
      }
      assert.ok([...got].some((name) => Object.hasOwn(ORIGINAL, name)), `${variant}: ${[...got]}`);
      if (variant === 'bundle') {
        // The bundle is minified: its own names are single letters, and the
        // map gives the original ones back.
        assert.ok(indices.some((i) => compiled[i].name.length === 1 && Object.hasOwn(ORIGINAL, mapped[i].name)),
          indices.map((i) => `${compiled[i].name} -> ${mapped[i].name}`).join(', '));
      }
    });
  }

  for (const name of Object.keys(damaged)) {
    await t.test(`a map that is ${name}: that script keeps its compiled positions, the others are mapped`, () => {
      const d = name.replace(/ /g, '-');
      const indices = compiled.map((f, i) => (inDir([f], d).length ? i : -1)).filter((i) => i >= 0);
      assert.ok(indices.length > 0);
      for (const i of indices) {
        if (compiled[i].file.endsWith(`${path.sep}hash.js`)) assert.deepEqual(mapped[i], compiled[i]);
        else assert.ok(mapped[i].file.endsWith('.ts'), `${mapped[i].name} mapped`);
      }
    });
  }

  await t.test('frames without a map (node internals, this test) are unchanged', () => {
    compiled.forEach((f, i) => {
      if (!f.file.startsWith(dir) && !f.file.startsWith(pathToFileURL(dir).href)) assert.deepEqual(mapped[i], f);
    });
  });
});

test('heap frames of tsc output name the TypeScript line; a one-line bundle keeps its compiled position', async () => {
  await loadBundle;
  profiling.startMemoryProfiling({ sampleIntervalBytes: 2048 });
  variants.external.allocateRows(20000);
  variants.bundle.allocateRows(20000);
  const heap = profiling.collectHeapProfile();
  profiling.stopMemoryProfiling();
  variants.external.kept.length = 0;
  variants.bundle.kept.length = 0;
  const frames = framesOf(encodeSync(heapProfileToPprof(heap, { sourceMaps: true })));
  const allocating = frames.filter((f) => f.name === 'allocateRows');
  assert.ok(allocating.some((f) => f.file === ts('alloc') && f.line === 4), JSON.stringify(allocating));
  // The bundle's lines hold several modules, and heap frames have no
  // column: which file a line belongs to cannot be told, so it stays.
  assert.ok(frames.some((f) => f.file === pathToFileURL(bundlePath).href), JSON.stringify(frames.filter((f) => f.file.includes('bundle'))));
  assert.ok(!frames.some((f) => f.file.endsWith('.ts') && f.file !== ts('alloc') && f.file !== ts('main')),
    'no frame names a file it does not come from');
});

const hasGo = !spawnSync('go', ['version'], { encoding: 'utf8' }).error;
const skip = hasGo || process.env.CI ? false : 'go is not installed (Debian: apt-get install golang-go); CI runs these';

test('go tool pprof lists the TypeScript functions and lines of the mapped profile', { skip }, async () => {
  await loadBundle;
  const file = path.join(dir, 'mapped.pb.gz');
  fs.writeFileSync(file, await encode(cpuProfileToPprof(profileAll(), { samplingIntervalMicroseconds: 500, sourceMaps: true })));
  const out = spawnSync('go', ['tool', 'pprof', '-top', '-lines', file], {
    encoding: 'utf8',
    env: { ...process.env, PPROF_TMPDIR: dir, GOTOOLCHAIN: 'local', GOFLAGS: '' },
  });
  assert.ifError(out.error);
  assert.equal(out.status, 0, out.stderr);
  // Rows of -top -lines: "flat flat% sum% cum cum% name file:line", the name
  // followed by its place where another function has the name too.
  const rows = out.stdout.split('\n').map((line) => /%\s+(\S+)(?: \(\S+\))? (\S+):(\d+)$/.exec(line)).filter(Boolean);
  const known = rows.filter(([, name]) => Object.hasOwn(ORIGINAL, name));
  assert.ok(known.length > 0, out.stdout);
  for (const [, name, file, line] of known) {
    if (file.startsWith(src)) assert.deepEqual([file, Number(line)], ORIGINAL[name], out.stdout);
  }
  assert.ok(known.some(([, , file]) => file.startsWith(src)), out.stdout);
  assert.ok(!/ [a-z] \S+main\.mjs/.test(out.stdout), 'no minified names');
});
