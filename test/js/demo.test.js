'use strict';

// `npm run demo`, shortened to two seconds of load: it ends by itself, prints
// its report, and writes pprof files that decode, with the trace-filtered CPU
// profile holding only the chosen trace, and a flame-graph page.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const { Profile } = require('pprof-format');

const root = path.resolve(__dirname, '..', '..');

function labels(profile, sample) {
  const out = {};
  for (const l of sample.label) out[profile.stringTable.strings[l.key]] = profile.stringTable.strings[l.str];
  return out;
}

test('the demo runs, reports and writes its files', () => {
  const out = fs.mkdtempSync(path.join(os.tmpdir(), 'spanprof-demo-'));
  try {
    const run = spawnSync(process.execPath, [path.join(root, 'examples', 'demo', 'index.js')], {
      cwd: root,
      env: { ...process.env, SPANPROF_DEMO_OUT: out, SPANPROF_DEMO_SECONDS: '2' },
      encoding: 'utf8',
      timeout: 50_000,
    });
    assert.equal(run.status, 0, run.stderr);
    const chosen = /chosen trace ([0-9a-f]{32})/.exec(run.stdout)[1];
    for (const heading of ['event-loop delay', 'p99', 'garbage collections:', 'scavenge',
      'top functions, all samples', `top functions in trace ${chosen}`, 'heap by allocating function']) {
      assert.ok(run.stdout.includes(heading), `report lacks "${heading}":\n${run.stdout}`);
    }
    assert.match(run.stdout, /load: [1-9]\d* requests answered, 0 failed/);

    const read = (name) => Profile.decode(zlib.gunzipSync(fs.readFileSync(path.join(out, name))));
    const names = (profile) => new Set(profile.function.map((f) => profile.stringTable.strings[f.name]));

    const cpu = read('cpu.pb.gz');
    assert.ok(cpu.sample.length > 0);
    for (const fn of ['scoreDocuments', 'renderReport', 'handleReport']) assert.ok(names(cpu).has(fn), fn);
    const traces = new Set(cpu.sample.map((s) => labels(cpu, s).trace_id).filter(Boolean));
    assert.ok(traces.has(chosen) && traces.size > 1, 'the full profile holds the chosen trace among others');

    const traced = read('cpu-trace.pb.gz');
    assert.ok(traced.sample.length > 0);
    for (const s of traced.sample) assert.equal(labels(traced, s).trace_id, chosen);
    assert.ok(!names(traced).has('scoreDocuments'), 'the chosen trace never searches');

    const heap = read('heap.pb.gz');
    assert.ok(heap.sample.length > 0);
    assert.ok(heap.sampleType.some((t) => heap.stringTable.strings[t.type] === 'space'), 'heap sample types include space');

    const page = fs.readFileSync(path.join(out, 'flamegraph.html'), 'utf8');
    assert.match(page, /^<!DOCTYPE html>/);
    assert.ok(page.includes('<svg') && page.includes('scoreDocuments'));
    assert.ok(!/<(script|link|img)[^>]+(src|href)=/.test(page), 'the page loads nothing from elsewhere');
  } finally {
    fs.rmSync(out, { recursive: true, force: true });
  }
});
