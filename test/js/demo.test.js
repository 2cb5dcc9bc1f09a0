'use strict';

// `npm run demo`, shortened to two seconds of load: it compiles its
// TypeScript, ends by itself, prints its report (CPU by endpoint among it),
// and writes pprof files that decode: the continuous profiler's CPU files,
// one a second and labelled by endpoint, its in-use heap files, the
// trace-filtered CPU profile holding only the chosen trace, and a flame-graph
// page, which headless Chromium then uses as a person would: pick an
// endpoint, search a function.

const test = require('node:test');
const assert = require('node:assert/strict');
const { runSync } = require('./support');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const { Profile } = require('pprof-format');

const { findChromium, openPage } = require('../../scripts/ci/chromium.js');

const root = path.resolve(__dirname, '..', '..');
const demo = path.join(root, 'examples', 'demo');

function labels(profile, sample) {
  const out = {};
  for (const l of sample.label) out[profile.stringTable.strings[l.key]] = profile.stringTable.strings[l.str];
  return out;
}

let out;
let run;
test.before(() => {
  out = fs.mkdtempSync(path.join(os.tmpdir(), 'spanprof-demo-'));
  run = runSync(process.execPath, [path.join(demo, 'index.js')], {
    cwd: root,
    env: { ...process.env, SPANPROF_DEMO_OUT: out, SPANPROF_DEMO_SECONDS: '2' },
    timeout: 50_000,
  });
});
test.after(() => fs.rmSync(out, { recursive: true, force: true }));

test('the demo compiles, runs, reports and writes its files', () => {
  assert.equal(run.status, 0, run.stderr);
  for (const name of ['index', 'service', 'load', 'flamegraph', 'report']) {
    assert.ok(fs.existsSync(path.join(demo, 'dist', `${name}.js.map`)), `dist/${name}.js.map`);
  }
  const chosen = /chosen trace ([0-9a-f]{32})/.exec(run.stdout)[1];
  for (const heading of ['event-loop delay', 'p99', 'garbage collections:', 'scavenge',
    'CPU by endpoint', 'GET /api/search', 'GET /api/users', 'GET /report',
    'top functions, all samples', `top functions in trace ${chosen}`, 'in-use heap at the end by allocating function']) {
    assert.ok(run.stdout.includes(heading), `report lacks "${heading}":\n${run.stdout}`);
  }
  assert.match(run.stdout, /load: [1-9]\d* requests answered, 0 failed/);
  assert.match(run.stdout, /CPU: \d+ ms of \d+ ms sampled/);

  const read = (name) => Profile.decode(zlib.gunzipSync(fs.readFileSync(path.join(out, name))));
  const names = (profile) => new Set(profile.function.map((f) => profile.stringTable.strings[f.name]));
  const union = (sets) => new Set(sets.flatMap((x) => [...x]));

  // The continuous profiler's files: one CPU and one heap file per second.
  const files = fs.readdirSync(path.join(out, 'profiles')).sort();
  const cpuFiles = files.filter((n) => /^cpu-\d+-0-\d{8}T\d{6}\.\d{3}Z\.pb\.gz$/.test(n));
  const heapFiles = files.filter((n) => /^heap-\d+-0-\d{8}T\d{6}\.\d{3}Z\.pb\.gz$/.test(n));
  assert.ok(cpuFiles.length >= 2, files.join());
  assert.equal(heapFiles.length, cpuFiles.length);
  assert.match(run.stdout, new RegExp(`profiles/ \\(${cpuFiles.length} CPU and heap files`));
  const cpus = cpuFiles.map((n) => read(path.join('profiles', n)));
  const all = cpus.flatMap((cpu) => cpu.sample.map((s) => ({ cpu, s })));
  assert.ok(all.length > 0);
  for (const fn of ['scoreDocuments', 'renderReport', 'handleReport']) assert.ok(union(cpus.map(names)).has(fn), fn);
  // the source maps of the compiled demo lead the frames back to the .ts files
  // (tsc's own helpers have no mapping and keep their compiled place)
  for (const cpu of cpus) {
    for (const f of cpu.function) {
      const name = cpu.stringTable.strings[f.name];
      if (!['scoreDocuments', 'renderReport', 'handleReport', 'buildUsers'].includes(name)) continue;
      assert.equal(path.basename(cpu.stringTable.strings[f.filename]), 'service.ts', name);
    }
  }
  assert.match(run.stdout, /scoreDocuments \(service\.ts:\d+\)/);
  const traces = new Set(all.map(({ cpu, s }) => labels(cpu, s).trace_id).filter(Boolean));
  assert.ok(traces.has(chosen) && traces.size > 1, 'the full profile holds the chosen trace among others');
  // traced samples carry the endpoint, the span and the route; the chosen
  // trace only ever calls /report
  const endpoints = new Set();
  for (const { cpu, s } of all) {
    const l = labels(cpu, s);
    if (l.trace_endpoint === undefined) continue;
    endpoints.add(l.trace_endpoint);
    assert.ok(l.span_name, 'span_name beside trace_endpoint');
    if (l.trace_id === chosen) assert.equal(l.trace_endpoint, 'GET /report');
    if (l.trace_endpoint.startsWith('GET /')) assert.equal(l['http.route'], l.trace_endpoint.slice(4));
  }
  assert.deepEqual([...endpoints].sort(), ['GET /api/search', 'GET /api/users', 'GET /report']);

  const traced = read('cpu-trace.pb.gz');
  assert.ok(traced.sample.length > 0);
  for (const s of traced.sample) assert.equal(labels(traced, s).trace_id, chosen);
  assert.ok(!names(traced).has('scoreDocuments'), 'the chosen trace never searches');

  // each heap file is the in-use heap at the end of its second
  const heap = read(path.join('profiles', heapFiles[heapFiles.length - 1]));
  assert.ok(heap.sample.length > 0);
  assert.deepEqual(heap.sampleType.map((t) => heap.stringTable.strings[t.type]), ['inuse_objects', 'inuse_space']);

  const page = fs.readFileSync(path.join(out, 'flamegraph.html'), 'utf8');
  assert.match(page, /^<!DOCTYPE html>/);
  assert.ok(page.includes('<svg') && page.includes('scoreDocuments'));
  assert.ok(page.includes('id="endpoint"') && page.includes('id="search"'));
  assert.ok(!/<(script|link|img)[^>]+(src|href)=/.test(page), 'the page loads nothing from elsewhere');
});

const skip = findChromium() !== null || process.env.CI ? false : 'chromium is not installed (Debian: apt-get install chromium); CI runs this';

test('the flame graph page in headless Chromium: the endpoint picker and the search box', { skip }, async () => {
  assert.equal(run.status, 0, run.stderr);
  const page = await openPage(path.join(out, 'flamegraph.html'), { width: 1240, height: 760 });
  try {
    const state = () => page.evaluate(`(() => {
      const frames = [...document.querySelectorAll('#fg g.f')];
      return {
        status: document.getElementById('status').textContent,
        options: [...document.getElementById('endpoint').options].map((o) => o.textContent),
        names: [...new Set(frames.map((g) => g.querySelector('title').textContent.replace(/ \\(.*|: .*/, '')))],
        matched: document.querySelectorAll('#fg g.f.match').length,
      };
    })()`);
    const pick = (endpoint) => page.evaluate(`(() => {
      const picker = document.getElementById('endpoint');
      const option = [...picker.options].find((o) => o.textContent.startsWith(${JSON.stringify(endpoint)} + ' '));
      picker.value = option.value;
      picker.dispatchEvent(new Event('change'));
    })()`);

    const before = await state();
    assert.match(before.status, /^all endpoints: \d+ CPU samples/);
    for (const endpoint of ['GET /api/search', 'GET /api/users', 'GET /report']) {
      assert.ok(before.options.some((o) => o.startsWith(`${endpoint} — `)), `${endpoint} in ${before.options}`);
    }
    assert.ok(before.names.includes('scoreDocuments') && before.names.includes('renderReport'), before.names.join());

    for (const [endpoint, own, other] of [
      ['GET /report', 'renderReport', 'scoreDocuments'],
      ['GET /api/search', 'scoreDocuments', 'renderReport'],
    ]) {
      await pick(endpoint);
      const after = await state();
      assert.ok(after.status.startsWith(`${endpoint}: `), after.status);
      assert.ok(after.names.includes(own), `${own} under ${endpoint}`);
      assert.ok(!after.names.includes(other), `${other} not under ${endpoint}`);
    }

    await page.evaluate(`(() => {
      const box = document.getElementById('search');
      box.value = 'scoreDoc';
      box.dispatchEvent(new Event('input'));
    })()`);
    const searched = await state();
    assert.ok(searched.matched > 0, 'matching frames are marked');
    assert.match(searched.status, /"scoreDoc" matches \d+ ms, [1-9][\d.]*% of it/);
  } finally {
    await page.close();
  }
});
