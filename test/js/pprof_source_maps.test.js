'use strict';

// Source maps in spanprof/pprof: the TypeScript of test/js/fixtures/sourcemap
// compiled by tsc (a map file beside each script, and inline maps) and
// bundled and minified by esbuild as an ES module, profiled for real in a
// child process started after the build; the frames must name the .ts
// files, their lines and, for the bundle, the original function names.
// Damaged maps keep the compiled positions. Then hostile maps, each in a
// child process of its own: what a map can cost is bounded, and a map that
// cannot be used keeps the compiled positions.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const { spawn, spawnSync } = require('node:child_process');
const { goPprof, goSkip, runSync } = require('./support');
const { pathToFileURL } = require('node:url');
const { Profile } = require('pprof-format');

const { timeScale } = require('./time_scale');
const { MAX_MAP_BYTES } = require('../../lib/pprof/source_maps');

const root = path.join(__dirname, '..', '..');
const src = path.join(__dirname, 'fixtures', 'sourcemap', 'src');
const ts = (name) => path.join(src, `${name}.ts`);
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'spanprof-maps-'));
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

function run(command, args) {
  const out = runSync(command, args, { cwd: root });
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

// The variants profiled and converted by a process started now, after the
// build; `bundle` is an ES module, so its frames name file:// URLs.
const bundlePath = path.join(dir, 'bundle', 'main.mjs');
const variantDirs = ['external', 'inline', ...Object.keys(damaged).map((name) => name.replace(/ /g, '-'))];
const profiled = new Promise((resolve, reject) => {
  const child = spawn(process.execPath, [path.join(__dirname, 'fixtures', 'sourcemap', 'profile.js'), dir, ...variantDirs],
    { cwd: root, stdio: ['ignore', 'inherit', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  child.on('error', reject);
  child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`profile.js exited with ${code}: ${stderr}`))));
});
const read = (name) => fs.readFileSync(path.join(dir, name));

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

test('CPU frames of tsc output and an esbuild bundle name the TypeScript sources', async (t) => {
  await profiled;
  const mapped = framesOf(read('cpu-mapped.pb.gz'));
  const compiled = framesOf(read('cpu-compiled.pb.gz'));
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

  await t.test('frames without a map (node internals, the profiling child) are unchanged', () => {
    compiled.forEach((f, i) => {
      if (!f.file.startsWith(dir) && !f.file.startsWith(pathToFileURL(dir).href)) assert.deepEqual(mapped[i], f);
    });
  });
});

test('heap frames of tsc output name the TypeScript line; a one-line bundle keeps its compiled position', async () => {
  await profiled;
  const frames = framesOf(read('heap-mapped.pb.gz'));
  const allocating = frames.filter((f) => f.name === 'allocateRows');
  assert.ok(allocating.some((f) => f.file === ts('alloc') && f.line === 4), JSON.stringify(allocating));
  // The bundle's lines hold several modules, and heap frames have no
  // column: which file a line belongs to cannot be told, so it stays.
  assert.ok(frames.some((f) => f.file === pathToFileURL(bundlePath).href), JSON.stringify(frames.filter((f) => f.file.includes('bundle'))));
  assert.ok(!frames.some((f) => f.file.endsWith('.ts') && f.file !== ts('alloc') && f.file !== ts('main')),
    'no frame names a file it does not come from');
});

const skip = goSkip();

test('go tool pprof lists the TypeScript functions and lines of the mapped profile', { skip }, async () => {
  await profiled;
  const file = path.join(dir, 'cpu-mapped.pb.gz');
  const out = goPprof(dir, ['-top', '-lines', file]);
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

// ---------- hostile maps ----------

// A base64 VLQ of any integer (a bigint encoder, so that values past 32 bits
// can be written as a careless encoder writes them).
const B64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
function vlq(value) {
  let raw = value < 0n ? (-value << 1n) | 1n : value << 1n;
  let out = '';
  do {
    let digit = Number(raw & 31n);
    raw >>= 5n;
    if (raw > 0n) digit |= 32;
    out += B64[digit];
  } while (raw > 0n);
  return out;
}
const segment = (...values) => values.map((v) => vlq(BigInt(v))).join('');

// A script that names its map (a file beside it, or inline), and a frame of
// it at line 1, column 1. The good map sends that frame to a.ts:10:1,
// `original`.
const GOOD = { version: 3, sources: ['a.ts'], names: ['original'], mappings: segment(0, 0, 9, 0, 0) };
const hostile = fs.mkdtempSync(path.join(os.tmpdir(), 'spanprof-hostile-maps-'));
test.after(() => fs.rmSync(hostile, { recursive: true, force: true }));
// Each case writes into a folder of its own, removed when it ends (its maps
// take up to 250 MiB).
let caseDir = hostile;
let scripts = 0;
function script({ map, url, inline, code = 'function f() {}\n' } = {}) {
  const d = path.join(caseDir, `s${scripts++}`);
  fs.mkdirSync(d);
  const file = path.join(d, 'app.js');
  if (inline !== undefined) {
    fs.writeFileSync(file, `${code}//# sourceMappingURL=data:application/json;base64,${inline.toString('base64')}\n`);
  } else {
    fs.writeFileSync(file, `${code}//# sourceMappingURL=${url || 'app.js.map'}\n`);
    if (map !== undefined) fs.writeFileSync(path.join(d, 'app.js.map'), typeof map === 'string' || Buffer.isBuffer(map) ? map : JSON.stringify(map));
  }
  return file;
}
const frame = (file) => [file, 'f', 1, 1];
// A map file of about `bytes` bytes, written in pieces: `head`, then `fill`
// repeated whole, then `tail`.
function bigFile(file, head, fill, bytes, tail) {
  const fd = fs.openSync(file, 'w');
  fs.writeSync(fd, head);
  const piece = Buffer.alloc(fill.length * Math.floor((1 << 20) / fill.length), fill);
  for (let left = bytes - head.length - tail.length; left >= fill.length; left -= piece.length) {
    fs.writeSync(fd, piece, 0, Math.min(piece.length, left - (left % fill.length)));
  }
  fs.writeSync(fd, tail);
  fs.closeSync(fd);
}
const MiB = 1048576;

// The conversion child (fixtures/sourcemap/convert.js): its stdin stays open
// and unwritten while it runs, so that a read of /dev/stdin would hang it.
function convertChild(input, { heapMiB, timeoutMs = 120_000 } = {}) {
  const flags = ['--expose-gc', ...(heapMiB ? [`--max-old-space-size=${heapMiB}`] : [])];
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [...flags, path.join(__dirname, 'fixtures', 'sourcemap', 'convert.js'), JSON.stringify(input)],
      { cwd: root, stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs * timeScale);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      child.stdin.destroy();
      resolve({ code, signal, stderr, out: code === 0 ? JSON.parse(stdout) : undefined });
    });
  });
}

const mappedTo = (f, line = 10) => path.basename(f[0]) === 'a.ts' && f[2] === line;

// Each finding, the form and size of its map, and what must hold. `frames`
// lists the frames converted; `check(out, frames)` asserts on the child's
// report (out.rounds[r][i] is what frame i became in round r).
const CASES = [
  {
    name: '#1 index map of 135 bytes, one section at line offset 3e8 (blocked 54 s, then ran out of heap)',
    heapMiB: 256,
    make: () => [script({ map: { version: 3, sections: [{ offset: { line: 3e8, column: 0 }, map: GOOD }] } })],
    budgetWarning: true,
  },
  {
    name: '#1 the same at line offset 1e7 (kept 422 MiB in the cache)',
    heapMiB: 256,
    make: () => [script({ map: { version: 3, sections: [{ offset: { line: 1e7, column: 0 }, map: GOOD }] } })],
    budgetWarning: true,
  },
  {
    name: '#2 115 MiB of ";" at the default heap limit',
    make: () => {
      const file = script();
      bigFile(`${file}.map`, '{"version":3,"sources":["a.ts"],"names":[],"mappings":"', ';', 115 * MiB, '"}');
      return [file];
    },
    budgetWarning: true,
  },
  {
    name: '#2 the same under --max-old-space-size=512',
    heapMiB: 512,
    make: () => {
      const file = script();
      bigFile(`${file}.map`, '{"version":3,"sources":["a.ts"],"names":[],"mappings":"', ';', 115 * MiB, '"}');
      return [file];
    },
    budgetWarning: true,
  },
  {
    name: '#2 2 M lines of ";" (2 MiB) under --max-old-space-size=256: counted, refused at the budget',
    heapMiB: 256,
    make: () => {
      const file = script();
      bigFile(`${file}.map`, '{"version":3,"sources":["a.ts"],"names":[],"mappings":"', ';', 2 * MiB, '"}');
      return [file];
    },
    budgetWarning: true,
    check: (out, frames) => {
      for (const round of out.rounds) assert.deepEqual(round, frames);
      assert.match(out.warnings[0], /priced over the budget/);
    },
  },
  {
    name: '#2 a plain map of 14.3 MiB (3 M segments) under --max-old-space-size=512',
    heapMiB: 512,
    make: () => {
      const file = script();
      bigFile(`${file}.map`, `{"version":3,"sources":["a.ts"],"names":[],"mappings":"${segment(0, 0, 9, 0)}`, ',CAAC', 14.3 * MiB, '"}');
      return [file];
    },
    budgetWarning: true,
  },
  {
    name: '#3 15 maps of 1 MiB each (kept 644 MiB after GC): each is used, the cache keeps its bound',
    make: () => Array.from({ length: 15 }, () => {
      const file = script();
      bigFile(`${file}.map`, `{"version":3,"sources":["a.ts"],"names":["original"],"mappings":"${segment(0, 0, 9, 0, 0)}`,
        `;CAAC${',CAAC'.repeat(9)}`, MiB, '"}');
      return file;
    }),
    check: (out, frames) => {
      for (const round of out.rounds) frames.forEach((_, i) => assert.ok(mappedTo(round[i]), JSON.stringify(round[i])));
      assert.ok(out.cache.bytes <= MAX_MAP_BYTES, JSON.stringify(out.cache));
      assert.ok(out.heapUsedMiB < MAX_MAP_BYTES / MiB + 48, `${out.heapUsedMiB} MiB of heap after GC`);
    },
  },
  {
    name: '#4 the map file swapped with a FIFO by a racing renamer (60 of 350 reads blocked in open)',
    rounds: 350,
    clearEachRound: true,
    make: (ctx) => {
      const file = script({ map: GOOD });
      spawnSync('mkfifo', [`${file}.fifo`]);
      // Swaps the regular map and the FIFO under the map's name until killed.
      ctx.renamer = spawn(process.execPath, ['-e', `
        const fs = require('fs'); const [m, f, r] = process.argv.slice(1);
        for (;;) { fs.renameSync(m, r); fs.renameSync(f, m); fs.renameSync(m, f); fs.renameSync(r, m); }`,
      `${file}.map`, `${file}.fifo`, `${file}.aside`], { stdio: 'ignore' });
      ctx.renamerExit = new Promise((resolve) => ctx.renamer.on('exit', resolve));
      return [file];
    },
    check: (out) => assert.equal(out.rounds.length, 350),
  },
  {
    name: '#7 app.js and app.js.map rewritten in place after a first conversion, and again',
    rounds: 3,
    make: (ctx) => {
      const file = script({ map: GOOD });
      const v2 = { ...GOOD, sources: ['v2.ts'], mappings: segment(0, 0, 98, 0, 0) };
      ctx.rewrite = {
        1: [[file, 'function f() { return 2; }\n//# sourceMappingURL=app.js.map\n'], [`${file}.map`, JSON.stringify(v2)]],
        2: [[file, 'function f() { return 3; }\n//# sourceMappingURL=app.js.map\n'], [`${file}.map`, JSON.stringify(v2)]],
      };
      return [file];
    },
    check: (out, frames) => {
      assert.ok(mappedTo(out.rounds[0][0]), 'before the deploy: the map of the code loaded');
      for (const round of out.rounds.slice(1)) assert.deepEqual(round[0], frames[0], 'after it: compiled, never v2.ts:99');
    },
  },
  {
    name: '#7 the same deploy before the first conversion: no map is read for the old code',
    rounds: 2,
    make: (ctx) => {
      const file = script({ map: GOOD });
      ctx.rewrite = { 0: [[`${file}.map`, JSON.stringify({ ...GOOD, sources: ['v2.ts'], mappings: segment(0, 0, 98, 0, 0) })]] };
      return [file];
    },
  },
  {
    name: '#8 an original column of -6',
    make: () => [script({ map: { ...GOOD, mappings: segment(0, 0, 9, -6) } })],
  },
  {
    name: '#8 an original line of 3,221,225,473 in a 35-bit VLQ (a 32-bit decoder reads 1,073,741,825)',
    make: () => [script({ map: { ...GOOD, mappings: segment(0, 0, 3221225472, 0) } })],
  },
  {
    name: '#8 original lines past 2^31 - 1 by two deltas of 2^30 + 2^29',
    make: () => [script({ map: { ...GOOD, mappings: `${segment(0, 0, 1610612736, 0)},${segment(1, 0, 1610612736, 0)}` } })],
  },
  {
    name: '#10 broken mappings "A$$$$!!" (mapped to a.ts:1:1)',
    make: () => [script({ map: { ...GOOD, mappings: 'A$$$$!!' } })],
  },
  {
    name: '#12 400 scripts of 100 KB, half without a map: no file is read twice',
    rounds: 3,
    make: () => Array.from({ length: 400 }, (_, i) => {
      const code = `function f() {}\n${'//'.padEnd(99, 'x')}\n`.repeat(1000);
      if (i % 2 === 0) return script({ map: GOOD, code });
      const file = script({ code });
      fs.writeFileSync(file, code);
      return file;
    }),
    check: (out, frames) => {
      assert.equal(out.opens[0], 200 + 400);
      assert.deepEqual(out.opens.slice(1), [0, 0]);
      for (const round of out.rounds) {
        frames.forEach((f, i) => (i % 2 === 0 ? assert.ok(mappedTo(round[i])) : assert.deepEqual(round[i], f)));
      }
    },
  },
  {
    name: '#13 a 250 MiB map file (its sources inside) is read and decoded once',
    rounds: 3,
    make: () => {
      const file = script();
      bigFile(`${file}.map`, `{"version":3,"sources":["a.ts"],"names":["original"],"mappings":"${GOOD.mappings}","sourcesContent":["`, 'x', 250 * MiB, '"]}');
      return [file];
    },
    check: (out) => {
      for (const round of out.rounds) assert.ok(mappedTo(round[0]), JSON.stringify(round[0]));
      assert.deepEqual(out.opens, [2, 0, 0]);
    },
  },
  {
    name: '#13 a 50 MiB inline map is decoded once',
    rounds: 3,
    make: () => [script({ inline: Buffer.from(JSON.stringify({ ...GOOD, sourcesContent: ['y'.repeat(37 * MiB)] })) })],
    check: (out) => {
      for (const round of out.rounds) assert.ok(mappedTo(round[0]), JSON.stringify(round[0]));
      assert.deepEqual(out.opens, [1, 0, 0]);
    },
  },
];

// Maps that held before and must keep holding: each keeps the compiled
// positions without hanging, and a good map in the same conversion is used.
const HELD = {
  '/etc/passwd': () => script({ url: 'file:///etc/passwd' }),
  'a traversal to /etc/passwd': () => script({ url: '../../../../../../../../../../etc/passwd' }),
  '/proc/self/mem': () => script({ url: 'file:///proc/self/mem' }),
  '/dev/zero': () => script({ url: 'file:///dev/zero' }),
  '/dev/stdin (a pipe nobody writes)': () => script({ url: 'file:///dev/stdin' }),
  'a FIFO named directly': () => {
    const file = script();
    spawnSync('mkfifo', [`${file}.map`]);
    return file;
  },
  'a directory': () => {
    const file = script();
    fs.mkdirSync(`${file}.map`);
    return file;
  },
  'a symlink loop': () => {
    const file = script();
    fs.symlinkSync(`${file}.map`, `${file}.map`);
    return file;
  },
  'a 2 GB sparse file': () => {
    const file = script();
    fs.closeSync(fs.openSync(`${file}.map`, 'w'));
    fs.truncateSync(`${file}.map`, 2 * 1024 * MiB);
    return file;
  },
};

test('hostile source maps: bounded, never fatal, never wrong', async (t) => {
  for (const c of CASES) {
    await t.test(c.name, async () => {
      const ctx = {};
      caseDir = fs.mkdtempSync(path.join(hostile, 'case-'));
      const files = c.make(ctx);
      const frames = files.map(frame);
      try {
        const { code, signal, stderr, out } = await convertChild({ frames, rounds: c.rounds || 2, clearEachRound: c.clearEachRound, rewrite: ctx.rewrite },
          { heapMiB: c.heapMiB });
        assert.equal(code, 0, `exit ${code} ${signal}: ${stderr.slice(-2000)}`);
        const budgetWarnings = out.warnings.filter((w) => w.startsWith('SPANPROF_SOURCE_MAP_BUDGET'));
        assert.equal(budgetWarnings.length, c.budgetWarning ? 1 : 0, out.warnings.join('\n'));
        if (c.check) c.check(out, frames);
        else for (const round of out.rounds) assert.deepEqual(round, frames, 'compiled positions');
      } finally {
        if (ctx.renamer) {
          ctx.renamer.kill('SIGKILL');
          await ctx.renamerExit;
        }
        fs.rmSync(caseDir, { recursive: true, force: true });
        caseDir = hostile;
      }
    });
  }

  await t.test(`held: ${Object.keys(HELD).join(', ')}, an http:// map (never fetched)`, async () => {
    let requests = 0;
    const server = http.createServer((req, res) => { requests += 1; res.end(JSON.stringify(GOOD)); });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    try {
      const files = [script({ map: GOOD }), ...Object.values(HELD).map((make) => make()),
        script({ url: `http://127.0.0.1:${server.address().port}/app.js.map` })];
      const frames = files.map(frame);
      const { code, signal, stderr, out } = await convertChild({ frames, rounds: 2 });
      assert.equal(code, 0, `exit ${code} ${signal}: ${stderr.slice(-2000)}`);
      for (const round of out.rounds) {
        assert.ok(mappedTo(round[0]), JSON.stringify(round[0]));
        assert.deepEqual(round.slice(1), frames.slice(1));
      }
      assert.equal(requests, 0);
    } finally {
      server.close();
    }
  });
});
