'use strict';

// spanprof/continuous on a traced service and on its own: the files of each
// period as `go tool pprof` reads them, with no gap in time between them;
// rotation; a directory that cannot be written, at start and later; an
// onProfile that fails or is slow (bounded queue, dropped); stop() leaving
// nothing running; a Worker; the in-use heap of a growing and of an
// unchanged cache; options that are wrong. Every case runs in a fresh child
// process: the add-on's state is per process and thread.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const { spawnSync } = require('node:child_process');
const { Profile } = require('pprof-format');
const { goPprof, goSkip, goTopRows: topRows, timeScale } = require('./support');

const root = path.resolve(__dirname, '..', '..');
const SERVICE = path.join(__dirname, 'fixtures', 'continuous', 'service.js');

const skipGo = goSkip();

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'spanprof-continuous-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));
let dirs = 0;
const freshDir = () => path.join(tmp, `d${dirs++}`);

const PRELUDE = `
  'use strict';
  const ROOT = ${JSON.stringify(root)};
  const fs = require('node:fs');
  const path = require('node:path');
  const zlib = require('node:zlib');
  const { Profile } = require('pprof-format');
  const { metrics, profiling } = require(ROOT);
  const { startContinuousProfiling, PROFILER_NAME } = require(ROOT + '/lib/continuous.js');
  const { inUseHeapProfile } = require(ROOT + '/lib/pprof');
  const out = (v) => process.stdout.write(JSON.stringify(v) + '\\n');
  const spin = (ms) => { const end = Date.now() + ms; let x = 0; while (Date.now() < end) x += Math.sqrt(x + 1); return x; };
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const decode = (buf) => Profile.decode(zlib.gunzipSync(buf));
  // Whether the continuous CPU profiler of this thread records.
  const cpuRuns = () => {
    const id = profiling.getOrCreateCpuProfiler({ name: PROFILER_NAME, samplingIntervalMicroseconds: 1000 });
    const p = profiling.collect(id);
    return p !== null;
  };
  const heapRuns = () => {
    try { inUseHeapProfile(); return true; } catch (e) { if (e.code === 'ERR_HEAP_SAMPLING_NOT_RUNNING') return false; throw e; }
  };
  // Bytes and objects of the in-use heap file under frames named fn.
  const inUseAt = (buf, fn) => {
    const p = decode(buf);
    const s = p.stringTable.strings;
    const fnIds = new Set(p.function.filter((f) => s[f.name] === fn).map((f) => Number(f.id)));
    const locs = new Set(p.location.filter((l) => fnIds.has(Number(l.line[0].functionId))).map((l) => Number(l.id)));
    let bytes = 0;
    for (const sample of p.sample) if (locs.has(Number(sample.locationId[0]))) bytes += Number(sample.value[1]);
    return bytes;
  };
`;

function runChild(body, { args = [], timeout = 60000 * timeScale } = {}) {
  const res = spawnSync(process.execPath, ['--expose-gc', ...args, '-e', PRELUDE + body], { encoding: 'utf8', timeout, cwd: root });
  assert.equal(res.signal, null, `child died by ${res.signal}:\n${res.stderr}`);
  assert.equal(res.status, 0, `child failed:\n${res.stderr}`);
  const lines = res.stdout.trim().split('\n');
  return { result: JSON.parse(lines[lines.length - 1]), stderr: res.stderr };
}

const decodeFile = (file) => Profile.decode(zlib.gunzipSync(fs.readFileSync(file)));

const pprof = (...args) => goPprof(tmp, args).stdout;

const FILE = /^(cpu|heap)-(\d+)-(\d+)-(\d{8}T\d{6}\.\d{3}Z)\.pb\.gz$/;

test('a traced service: a file of each kind per period, that go tool pprof reads, with no gap in time between periods', { skip: skipGo }, () => {
  const dir = freshDir();
  const run = spawnSync(process.execPath, [SERVICE, dir, String(3 * timeScale), '0.5'],
    { cwd: root, encoding: 'utf8', timeout: 60000 * timeScale });
  assert.equal(run.status, 0, run.stderr);
  const summary = JSON.parse(run.stdout.trim().split('\n').pop());
  assert.deepEqual(summary.errors, []);
  assert.equal(summary.dropped, 0);
  assert.ok(summary.requests > 50, `only ${summary.requests} requests`);

  const names = fs.readdirSync(dir);
  assert.deepEqual(names.filter((n) => !FILE.test(n)), [], 'nothing but profile files, no temporary file left');
  const cpuFiles = names.filter((n) => n.startsWith('cpu-')).sort();
  const heapFiles = names.filter((n) => n.startsWith('heap-')).sort();
  assert.ok(cpuFiles.length >= 5, `${cpuFiles.length} CPU files in 3 s of 0.5 s periods`);
  assert.deepEqual(heapFiles.map((n) => n.slice(5)), cpuFiles.map((n) => n.slice(4)), 'one heap file beside each CPU file');
  for (const n of cpuFiles) {
    const [, , pid, thread] = FILE.exec(n);
    assert.equal(thread, '0');
    assert.ok(Number(pid) > 0);
  }

  // Each period begins where the one before ended: the CPU profiles cover
  // the run without a gap (the file's start is the collect that ended the
  // period before; its duration runs to the collect that ended it).
  const profiles = cpuFiles.map((n) => decodeFile(path.join(dir, n)));
  for (let i = 1; i < profiles.length; i++) {
    const end = BigInt(profiles[i - 1].timeNanos) + BigInt(profiles[i - 1].durationNanos);
    const gapMs = Number(BigInt(profiles[i].timeNanos) - end) / 1e6;
    assert.ok(Math.abs(gapMs) < 2 * timeScale, `${gapMs} ms between period ${i - 1} and ${i}`);
    const stamped = Date.parse(FILE.exec(cpuFiles[i])[4].replace(/^(\d{4})(\d\d)(\d\d)T(\d\d)(\d\d)(\d\d)/, '$1-$2-$3T$4:$5:$6'));
    assert.ok(Math.abs(stamped - Number(BigInt(profiles[i].timeNanos) / 1000000n)) < 2 * timeScale, 'the file name is the period start');
  }

  // The hot route's handler under its endpoint, in the files together.
  const files = cpuFiles.map((n) => path.join(dir, n));
  const hot = topRows(pprof('-top', '-tagfocus=trace_endpoint=GET /api/hot', ...files));
  assert.equal(hot[0] && hot[0].name, 'hotHandler', `hot route:\n${JSON.stringify(hot)}`);
  const cold = topRows(pprof('-top', '-tagfocus=trace_endpoint=GET /api/cache', ...files));
  assert.ok(!cold.some((r) => r.name === 'hotHandler'), 'hotHandler never under the other endpoint');
  assert.match(pprof('-raw', files[1]), /PeriodType: wall nanoseconds[\s\S]*Samples:\nsamples\/count wall\/nanoseconds cpu\/nanoseconds\[dflt\]/);

  // Heap files: Go's in-use sample types; the cache grows at its site.
  const raw = pprof('-raw', path.join(dir, heapFiles[1]));
  assert.match(raw, /inuse_objects\/count inuse_space\/bytes\[dflt\]/);
  const first = topRows(pprof('-top', '-sample_index=inuse_space', '-unit=B', path.join(dir, heapFiles[0])));
  const last = topRows(pprof('-top', '-sample_index=inuse_space', '-unit=B', path.join(dir, heapFiles[heapFiles.length - 1])));
  const at = (rows) => (rows.find((r) => r.name === 'growCache') || { flat: 0 }).flat;
  assert.ok(at(last) > at(first) && at(first) >= 0, `growCache in use: first ${at(first)}, last ${at(last)}`);
});

test('a period of more samples than one collect should hand over is collected in parts, into one file', () => {
  const { result } = runChild(`
    (async () => {
      // 0.1 ms sampling: 1 s holds 10,000 samples, collected in two parts.
      // Collects are counted up to the period's end: those of the next
      // period's first part come half a second later (parts of 5,000 samples).
      const collectTimes = [];
      const collect = profiling.collect;
      profiling.collect = (id) => { collectTimes.push(Date.now()); return collect(id); };
      const sets = [];
      function firstHalfWork() { return spin(20); }
      function secondHalfWork() { return spin(20); }
      let work = firstHalfWork;
      const iv = setInterval(() => work(), 25);
      setTimeout(() => { work = secondHalfWork; }, 500 * ${timeScale});
      const h = startContinuousProfiling({ periodSeconds: 1 * ${timeScale}, cpu: { samplingIntervalMicroseconds: 100 },
        heap: false, metrics: false, onProfile: (set) => { sets.push(set); } });
      while (sets.length === 0) await sleep(20);
      clearInterval(iv);
      await h.stop();
      const p = decode(sets[0].cpu);
      const names = p.function.map((f) => p.stringTable.strings[f.name]);
      const ended = sets[0].endTime.getTime() + 250;
      out({ collects: collectTimes.filter((t) => t <= ended).length, files: sets.length, first: names.includes('firstHalfWork'), second: names.includes('secondHalfWork'),
            seconds: Number(p.durationNanos) / 1e9 });
    })();
  `);
  // With the period stretched by the time scale, two parts a second.
  assert.equal(result.collects, Math.ceil(2 * timeScale), 'one collect at half the period, one at its end');
  assert.equal(result.first, true);
  assert.equal(result.second, true);
  assert.ok(result.seconds > 0.9 * timeScale, `the file spans the period: ${result.seconds} s`);
});

test('rotation: at most keep files of each kind of this process and thread; others are left alone', () => {
  const dir = freshDir();
  fs.mkdirSync(dir, { recursive: true });
  const other = 'cpu-1-0-20000101T000000.000Z.pb.gz';
  fs.writeFileSync(path.join(dir, other), 'another process');
  const { result } = runChild(`
    (async () => {
      const h = startContinuousProfiling({ directory: ${JSON.stringify(dir)}, keep: 3, periodSeconds: 3600, metrics: false });
      const written = [];
      for (let i = 0; i < 6; i++) {
        spin(5);
        const set = await h.flush();
        written.push(set.startTime.toISOString());
        await sleep(2);
      }
      await h.stop();
      out({ pid: process.pid, written, files: fs.readdirSync(${JSON.stringify(dir)}).sort() });
    })();
  `);
  const mine = (kind) => result.files.filter((n) => n.startsWith(`${kind}-${result.pid}-0-`));
  assert.equal(mine('cpu').length, 3);
  assert.equal(mine('heap').length, 3);
  assert.ok(result.files.includes(other), 'a file of another process stays');
  // the newest stay: the last two flushes and the stop
  const stamps = mine('cpu').map((n) => FILE.exec(n)[4]);
  const newest = result.written.slice(-2).map((iso) => iso.replace(/[-:]/g, ''));
  for (const s of newest) assert.ok(stamps.includes(s), `${s} kept among ${stamps}`);
  assert.equal(result.files.length, 7);
});

test('a directory that cannot be written: an error at start that starts nothing; a write failing later goes to onError, or warns once', () => {
  const file = path.join(tmp, 'a-file');
  fs.writeFileSync(file, '');
  const { result } = runChild(`
    (async () => {
      let atStart;
      try {
        startContinuousProfiling({ directory: ${JSON.stringify(path.join(file, 'profiles'))} });
      } catch (e) {
        atStart = { name: e.name, code: e.code, message: e.message, cpu: cpuRuns(), heap: heapRuns() };
      }

      // The directory goes away under a running profiler: each write fails.
      const dir = ${JSON.stringify(freshDir())};
      const errors = [];
      let h = startContinuousProfiling({ directory: dir, periodSeconds: 3600, onError: (e) => errors.push(e.code) });
      fs.rmSync(dir, { recursive: true });
      fs.writeFileSync(dir, 'in the way');
      const set = await h.flush();
      await h.flush();
      await h.stop();

      // Without onError: one warning for the same failure, period after period.
      const warnings = [];
      process.on('warning', (w) => warnings.push(w.message));
      const dir2 = ${JSON.stringify(freshDir())};
      h = startContinuousProfiling({ directory: dir2, periodSeconds: 3600 });
      fs.rmSync(dir2, { recursive: true });
      fs.writeFileSync(dir2, 'in the way');
      for (let i = 0; i < 3; i++) await h.flush();
      await h.stop();
      await sleep(10);
      out({ atStart, errors, setHasCpu: set.cpu !== null, warnings });
    })();
  `);
  assert.equal(result.atStart.name, 'Error');
  assert.equal(result.atStart.code, 'ENOTDIR');
  assert.match(result.atStart.message, /cannot write profiles into .*a-file/);
  assert.equal(result.atStart.cpu, false, 'no CPU profiler left running');
  assert.equal(result.atStart.heap, false, 'no heap sampling left running');
  assert.ok(result.errors.length >= 3, `${result.errors} (two flushes and the stop, CPU and heap files)`);
  for (const code of result.errors) assert.ok(['ENOTDIR', 'ENOENT', 'EEXIST'].includes(code), code);
  assert.equal(result.setHasCpu, true, 'the set is still handed over');
  assert.equal(result.warnings.length, 1, result.warnings.join('\n'));
  assert.match(result.warnings[0], /^spanprof\/continuous: .*later errors like it are not reported/);
});

test('onProfile that throws or rejects: the error goes to onError and the next period is delivered; without onError one warning per distinct error', () => {
  const { result } = runChild(`
    (async () => {
      const seen = [];
      const errors = [];
      let n = 0;
      const h = startContinuousProfiling({
        periodSeconds: 3600,
        onProfile: (set) => {
          n += 1;
          seen.push(n);
          if (n === 1) throw new Error('sync failure');
          if (n === 2) return Promise.reject(new Error('async failure'));
        },
        onError: (e) => errors.push(e.message),
      });
      await h.flush(); await h.flush(); await h.flush();
      await h.stop();

      const warnings = [];
      process.on('warning', (w) => warnings.push(w.message));
      let k = 0;
      const h2 = startContinuousProfiling({ periodSeconds: 3600, metrics: false,
        onProfile: () => { k += 1; throw new Error(k % 2 ? 'odd' : 'even'); } });
      for (let i = 0; i < 5; i++) await h2.flush();
      await h2.stop();
      await sleep(10);
      out({ seen, errors, warnings });
    })();
  `);
  assert.deepEqual(result.seen, [1, 2, 3, 4]);
  assert.deepEqual(result.errors, ['sync failure', 'async failure']);
  assert.equal(result.warnings.length, 2, result.warnings.join('\n'));
  assert.ok(result.warnings.some((w) => w.includes('odd')) && result.warnings.some((w) => w.includes('even')));
});

test('a slow onProfile: later sets wait in a queue of maxQueued, the oldest dropped past it and counted', () => {
  const { result } = runChild(`
    (async () => {
      let release;
      const delivered = [];
      const h = startContinuousProfiling({
        periodSeconds: 3600, maxQueued: 2, metrics: true,
        onProfile: (set) => {
          delivered.push(set.endTime.getTime());
          if (delivered.length === 1) return new Promise((resolve) => { release = resolve; });
        },
      });
      const ends = [];
      const flushes = [];
      for (let i = 0; i < 5; i++) {
        spin(3);
        const at = i;
        flushes.push(h.flush().then((set) => { ends[at] = set.endTime.getTime(); }));
        await sleep(20);
      }
      // Sets 2 to 5 built and queued (or dropped), however slow the machine.
      for (let i = 0; i < 1000 && h.dropped < 2; i++) await sleep(10);
      await sleep(50);
      const droppedWhileSlow = h.dropped;
      const deliveredWhileSlow = delivered.length;
      release();
      await Promise.all(flushes);
      await h.stop();
      out({ droppedWhileSlow, deliveredWhileSlow, delivered, ends, dropped: h.dropped });
    })();
  `);
  assert.equal(result.deliveredWhileSlow, 1);
  assert.equal(result.droppedWhileSlow, 2, 'sets 2 and 3 dropped for 4 and 5');
  assert.equal(result.dropped, 2);
  // the first, then the two newest, then the stop's
  assert.equal(result.delivered.length, 4);
  assert.deepEqual(result.delivered.slice(0, 3), [result.ends[0], result.ends[3], result.ends[4]]);
});

test('stop(): nothing it started keeps running, what the application started does; the timer never holds the process', () => {
  const { result } = runChild(`
    (async () => {
      const api = require('@opentelemetry/api');
      const { AsyncLocalStorageContextManager } = require('@opentelemetry/context-async-hooks');
      api.context.setGlobalContextManager(new AsyncLocalStorageContextManager().enable());
      const { trackOpenTelemetry } = require(ROOT + '/lib/otel.js');

      // Everything started by the profiler.
      let h = startContinuousProfiling({ periodSeconds: 0.2, trackOpenTelemetry: true, onProfile: () => {} });
      const during = { cpu: cpuRuns(), heap: heapRuns() };
      let trackedTwice;
      try { trackOpenTelemetry()(); trackedTwice = 'no error'; } catch (e) { trackedTwice = e.message; }
      await sleep(450);
      const last = await h.stop();
      const again = h.stop() === h.stop();
      let flushAfter;
      await h.flush().catch((e) => { flushAfter = e.message; });
      const after = { cpu: cpuRuns(), heap: heapRuns() };
      let tracking;
      try { const stop = trackOpenTelemetry(); stop(); tracking = 'free'; } catch (e) { tracking = e.message; }

      // Heap sampling the application runs itself stays, with its read-out.
      profiling.startMemoryProfiling({ sampleIntervalBytes: 1024 });
      const keep = [];
      for (let i = 0; i < 20000; i++) keep.push({ i });
      h = startContinuousProfiling({ periodSeconds: 3600, cpu: false, onProfile: () => {} });
      const mid = await h.flush();
      await h.stop();
      const ownHeap = heapRuns();
      const incremental = profiling.collectHeapProfile().samples.length;

      // A running profiler and nothing else: the process ends by itself.
      startContinuousProfiling({ periodSeconds: 0.1, onProfile: () => {} });
      out({ during, trackedTwice, last: last.cpu !== null && last.heap !== null, again, flushAfter, after, tracking,
            midHeap: mid.heap !== null, ownHeap, incremental });
    })();
  `, { timeout: 20000 * timeScale });
  assert.deepEqual(result.during, { cpu: true, heap: true });
  assert.match(result.trackedTwice, /already/);
  assert.equal(result.last, true);
  assert.equal(result.again, true, 'stop() twice gives the same promise');
  assert.match(result.flushAfter, /stopped/);
  assert.deepEqual(result.after, { cpu: false, heap: false });
  assert.equal(result.tracking, 'free', 'the OpenTelemetry tracking it started has stopped');
  assert.equal(result.midHeap, true);
  assert.equal(result.ownHeap, true, "the application's heap sampling runs on");
  assert.ok(result.incremental > 50, "the application's incremental read-out still has every sample");
});

test('stop() in the turn of a flush: the flushed period still reads the heap sampling the profiler started', () => {
  // The flushed period reads the heap in a later turn, after stop() ran.
  const { result } = runChild(`
    (async () => {
      const errors = [];
      const h = startContinuousProfiling({ periodSeconds: 3600, cpu: false, onProfile: () => {},
        onError: (e) => errors.push(String(e && e.message)) });
      const keep = [];
      for (let i = 0; i < 20000; i++) keep.push({ i });
      const [flushed, last] = await Promise.all([h.flush(), h.stop()]);
      out({ errors, flushed: flushed.heap !== null, last: last.heap !== null, after: heapRuns() });
    })();
  `);
  assert.deepEqual(result, { errors: [], flushed: true, last: true, after: false });
});

test('periods whose builds take longer than the period: they lengthen, leave no gap, and the process still ends by itself', () => {
  // Every period reads the whole in-use heap: with 150,000 live objects
  // sampled every 64 bytes that takes longer than the 0.1 s period.
  const { result } = runChild(`
    const sets = [];
    startContinuousProfiling({ periodSeconds: 0.1, cpu: false, metrics: false, heap: { sampleIntervalBytes: 64 },
      onProfile: (set) => { sets.push([set.startTime.getTime(), set.endTime.getTime()]); } });
    const keep = [];
    for (let i = 0; i < 150000; i++) keep.push({ i, s: 'x' + i });
    globalThis.keep = keep;
    // The loop is held until three sets came, then only the profiler is left.
    const held = setInterval(() => { if (sets.length >= 3) clearInterval(held); }, 20);
    process.on('exit', () => out({ sets: sets.length, gaps: sets.slice(1).filter((s, i) => s[0] !== sets[i][1]).length }));
  `, { timeout: 30000 * timeScale });
  assert.ok(result.sets >= 3, `${result.sets} sets`);
  assert.equal(result.gaps, 0);
});

test('in a Worker: the Worker profiles itself, and its sets say so', () => {
  const dir = freshDir();
  const { result } = runChild(`
    const { Worker } = require('node:worker_threads');
    const w = new Worker(\`
      const { parentPort, threadId } = require('node:worker_threads');
      const { startContinuousProfiling } = require(\${JSON.stringify(ROOT + '/lib/continuous.js')});
      const { Profile } = require(\${JSON.stringify(require.resolve('pprof-format'))});
      const zlib = require('node:zlib');
      function workerBusyWork(ms) { const end = Date.now() + ms; let x = 0; while (Date.now() < end) x += Math.sqrt(x + 1); return x; }
      const h = startContinuousProfiling({ periodSeconds: 0.3, cpu: { samplingIntervalMicroseconds: 1000 },
        directory: \${JSON.stringify(${JSON.stringify(dir)})},
        onProfile: (set) => {
          const p = Profile.decode(zlib.gunzipSync(set.cpu));
          const names = p.function.map((f) => p.stringTable.strings[f.name]);
          parentPort.postMessage({ threadId: set.threadId, busy: names.includes('workerBusyWork'), main: names.includes('mainBusyWork') });
        } });
      const iv = setInterval(() => workerBusyWork(20), 25);
      setTimeout(async () => { clearInterval(iv); await h.stop(); parentPort.postMessage({ threadId, done: true }); }, \${1000 * ${timeScale}});
    \`, { eval: true });
    const workerId = w.threadId; // -1 once it has exited
    function mainBusyWork(ms) { return spin(ms); }
    const iv = setInterval(() => mainBusyWork(10), 20);
    const sets = [];
    w.on('message', (m) => sets.push(m));
    w.on('exit', () => {
      clearInterval(iv);
      out({ worker: workerId, sets, mainCpu: cpuRuns(), mainHeap: heapRuns(), files: fs.readdirSync(${JSON.stringify(dir)}) });
    });
  `);
  const done = result.sets.find((s) => s.done);
  assert.equal(done.threadId, result.worker);
  const sets = result.sets.filter((s) => !s.done);
  assert.ok(sets.length >= 3, `${sets.length} sets`);
  for (const s of sets) {
    assert.equal(s.threadId, result.worker);
    assert.equal(s.main, false, "the main thread's work is not in the Worker's profile");
  }
  assert.ok(sets.some((s) => s.busy), "the Worker's work is");
  assert.equal(result.mainCpu, false);
  assert.equal(result.mainHeap, false);
  assert.ok(result.files.length >= 6);
  for (const n of result.files) assert.equal(FILE.exec(n)[3], String(result.worker));
});

test('in-use heap per period: a growing cache shows its growth at its allocation site in every period, an unchanged one the same bytes twice', () => {
  const { result } = runChild(`
    (async () => {
      const cache = [];
      function growCache(n) { for (let i = 0; i < n; i++) cache.push({ i, payload: new Array(16).fill(i) }); }
      const h = startContinuousProfiling({ periodSeconds: 3600, cpu: false, metrics: false,
        heap: { sampleIntervalBytes: 4096 }, onProfile: () => {} });
      const growing = [];
      for (let i = 0; i < 4; i++) {
        growCache(20000);
        growing.push(inUseAt((await h.flush()).heap, 'growCache'));
      }
      // The heap profiler forgets a dead sample in a weak callback that may
      // run after the collection that found it dead: collect, let the
      // callbacks run, and again.
      const settle = async () => {
        for (let i = 0; i < 2; i++) {
          global.gc();
          await new Promise((resolve) => setImmediate(resolve));
        }
      };
      await settle();
      const same = [];
      for (let i = 0; i < 2; i++) {
        same.push(inUseAt((await h.flush()).heap, 'growCache'));
        await settle();
      }
      await h.stop();
      out({ growing, same, cache: cache.length });
    })();
  `);
  const { growing, same } = result;
  for (let i = 1; i < growing.length; i++) assert.ok(growing[i] > growing[i - 1] * 1.2, `in use at growCache per period: ${growing}`);
  assert.ok(same[0] > 0);
  // The same bytes, but for a sample or two the host may forget late (a dead
  // object's sample goes in a weak callback of the collector's own timing).
  assert.ok(Math.abs(same[1] - same[0]) <= 0.01 * same[0], `unchanged heap: ${same}`);
});

test('the CPU file of a set is the profile cpuProfileToPprof makes, kept frames or not', () => {
  const { result } = runChild(`
    (async () => {
      const { cpuProfileToPprof } = require(ROOT + '/lib/pprof');
      const { createCpuConverter } = require(ROOT + '/lib/profile_set.js');
      // Frames shared and not, a stack deeper than the cut, ids as Buffers and strings,
      // entries that are not samples, a label source that throws for one span.
      const f = (name, line) => ['/srv/app.js', name, line, 3];
      const shared = [f('leaf', 1), f('mid', 2), f('root', 3)];
      const deep = Array.from({ length: 600 }, (_, i) => f('d' + i, i + 1));
      const T = Buffer.from('4bf92f3577b34da6a3ce929d0e0e4736', 'hex');
      const S = Buffer.from('00f067aa0ba902b7', 'hex');
      const labels = { labelsFor: (t, s) => { if (s === '00000000000000aa') throw new Error('x'); return { trace_endpoint: 'GET /a', trace_id: 'no', n: 5 }; } };
      const sample = (stacktrace, ts, extra) => ({ timestamp: String(ts), stacktrace, ...extra });
      const profile = (base) => ({
        startTimeNanos: String(base),
        stacktraces: [
          sample(shared, base + 1e6), sample(shared, base + 2e6, { traceId: T, spanId: S }),
          sample([f('leaf', 1), f('mid', 2), f('root', 3)], base + 3e6, { traceId: T, spanId: S }),
          sample(deep, base + 4e6), sample([['', '', 0, 0]], base + 5e6), sample([f('(idle)', 0)], base + 6e6),
          sample(shared, base + 7e6, { traceId: T.toString('hex'), spanId: '00000000000000aa' }),
          null, 5, sample([], base + 8e6),
        ],
      });
      const summary = (p) => {
        const s = p.stringTable.strings;
        const fn = new Map(p.function.map((x) => [Number(x.id), x]));
        const loc = new Map(p.location.map((x) => [Number(x.id), x]));
        const rows = p.sample.map((x) => x.locationId.map((id) => {
          const l = loc.get(Number(id)); const g = fn.get(Number(l.line[0].functionId));
          return s[g.name] + '@' + s[g.filename] + ':' + l.line[0].line + ':' + l.line[0].column;
        }).join(';') + ' ' + x.label.map((l) => s[l.key] + '=' + s[l.str]).join(',') + ' ' + x.value.join('/')).sort();
        return { rows, types: p.sampleType.map((t) => s[t.type] + '/' + s[t.unit]), dflt: s[p.defaultSampleType],
                 period: Number(p.period), periodType: s[p.periodType.type], time: String(p.timeNanos) };
      };
      const converter = createCpuConverter({ samplingIntervalMicroseconds: 1000, spanLabels: labels });
      const results = [];
      for (const base of [1e15, 2e15]) {
        const expected = summary(cpuProfileToPprof(profile(base), { samplingIntervalMicroseconds: 1000, spanLabels: labels }));
        const kept = summary(await converter.convert(profile(base)));
        const fresh = summary(await createCpuConverter({ samplingIntervalMicroseconds: 1000, spanLabels: labels }).convert(profile(base)));
        results.push({ expected, kept, fresh });
      }
      const withEnd = await createCpuConverter({ samplingIntervalMicroseconds: 1000 }).convert(profile(1e15), 1000000020000000n);
      out({ results, duration: String(withEnd.durationNanos) });
    })();
  `);
  for (const { expected, kept, fresh } of result.results) {
    assert.deepEqual(kept, expected);
    assert.deepEqual(fresh, expected);
  }
  assert.ok(result.results[0].expected.rows.some((r) => r.includes('(truncated)')));
  assert.ok(result.results[0].expected.rows.some((r) => r.includes('trace_endpoint=GET /a')));
  assert.equal(result.duration, '20000000', 'the period runs to its end, past its last sample');
});

// Hostile options: each is refused at start with a clear TypeError or
// RangeError, nothing starts, and the process goes on.
const HOSTILE = [
  ['no options', 'undefined', 'TypeError', /options must be an object/],
  ['a number', '5', 'TypeError', /options must be an object/],
  ['no destination', '{}', 'TypeError', /onProfile, options\.directory/],
  ['periodSeconds 0', '{ onProfile, periodSeconds: 0 }', 'RangeError', /periodSeconds must be a number from 0\.1 to 86400/],
  ['periodSeconds negative', '{ onProfile, periodSeconds: -1 }', 'RangeError', /periodSeconds/],
  ['periodSeconds NaN', '{ onProfile, periodSeconds: NaN }', 'RangeError', /periodSeconds/],
  ['periodSeconds huge', '{ onProfile, periodSeconds: 1e300 }', 'RangeError', /periodSeconds/],
  ['periodSeconds a string', '{ onProfile, periodSeconds: "60" }', 'TypeError', /periodSeconds must be a number/],
  ['periodSeconds a Symbol', '{ onProfile, periodSeconds: Symbol("s") }', 'TypeError', /periodSeconds must be a number/],
  ['periodSeconds a BigInt', '{ onProfile, periodSeconds: 60n }', 'TypeError', /periodSeconds must be a number/],
  ['sampling interval 0', '{ onProfile, cpu: { samplingIntervalMicroseconds: 0 } }', 'RangeError', /cpu\.samplingIntervalMicroseconds must be an integer from 1 to 1000000/],
  ['sampling interval fraction', '{ onProfile, cpu: { samplingIntervalMicroseconds: 10.5 } }', 'RangeError', /samplingIntervalMicroseconds/],
  ['sampling interval huge', '{ onProfile, cpu: { samplingIntervalMicroseconds: 2 ** 40 } }', 'RangeError', /samplingIntervalMicroseconds/],
  ['cpu a string', '{ onProfile, cpu: "yes" }', 'TypeError', /options\.cpu must be a boolean or an object/],
  ['heap interval negative', '{ onProfile, heap: { sampleIntervalBytes: -5 } }', 'RangeError', /heap\.sampleIntervalBytes must be an integer from 1 to/],
  ['heap interval Infinity', '{ onProfile, heap: { sampleIntervalBytes: Infinity } }', 'RangeError', /sampleIntervalBytes/],
  ['keep 0', '{ onProfile, keep: 0 }', 'RangeError', /keep must be an integer from 1/],
  ['maxQueued negative', '{ onProfile, maxQueued: -1 }', 'RangeError', /maxQueued/],
  ['metrics a number', '{ onProfile, metrics: 1 }', 'TypeError', /metrics must be a boolean/],
  ['sourceMaps a string', '{ onProfile, sourceMaps: "true" }', 'TypeError', /sourceMaps must be a boolean/],
  ['onProfile not a function', '{ onProfile: {} }', 'TypeError', /onProfile must be a function/],
  ['onError not a function', '{ onProfile, onError: 1 }', 'TypeError', /onError must be a function/],
  ['directory empty', '{ directory: "" }', 'TypeError', /directory must be a non-empty path/],
  ['directory a number', '{ directory: 5 }', 'TypeError', /directory must be a non-empty path/],
  ['directory with NUL', '{ directory: "a\\0b" }', 'TypeError', /directory must be a non-empty path/],
  ['spanLabels without labelsFor', '{ onProfile, spanLabels: {} }', 'TypeError', /spanLabels must be an object with a labelsFor/],
  ['trackOpenTelemetry a string', '{ onProfile, trackOpenTelemetry: "yes" }', 'TypeError', /trackOpenTelemetry must be a boolean/],
  ['everything off', '{ onProfile, cpu: false, heap: false, metrics: false }', 'TypeError', /nothing to profile/],
  ['a throwing getter', '{ onProfile, get periodSeconds() { throw new Error("boom"); } }', 'TypeError', /options\.periodSeconds could not be read/],
  ['a throwing getter inside cpu', '{ onProfile, cpu: { get samplingIntervalMicroseconds() { throw new Error("boom"); } } }', 'TypeError', /options\.cpu\.samplingIntervalMicroseconds could not be read/],
  ['a Proxy that throws', 'new Proxy({}, { get() { throw new Error("trap"); } })', 'TypeError', /could not be read/],
  ['a Proxy of a Symbol', 'new Proxy({ onProfile }, { get: (t, k) => (k === "keep" ? Symbol("k") : t[k]) })', 'TypeError', /keep must be a number/],
];

test('hostile options: a TypeError or RangeError at start, nothing started, and the process goes on', () => {
  const { result } = runChild(`
    const onProfile = () => {};
    const cases = [${HOSTILE.map(([, expr]) => `() => (${expr})`).join(',\n')}];
    const got = cases.map((make) => {
      try {
        const h = startContinuousProfiling(make());
        h.stop();
        return { name: 'none', message: 'started' };
      } catch (e) {
        return { name: e.name, message: e.message };
      }
    });
    // Still usable after all that.
    const h = startContinuousProfiling({ onProfile, periodSeconds: 3600 });
    let second;
    try { startContinuousProfiling({ onProfile }); } catch (e) { second = e.code; }
    h.stop().then((set) => out({ got, cpu: set.cpu !== null, second }));
  `);
  HOSTILE.forEach(([what, , name, message], i) => {
    assert.equal(result.got[i].name, name, `${what}: ${result.got[i].message}`);
    assert.match(result.got[i].message, message, what);
    assert.match(result.got[i].message, /^startContinuousProfiling: /, what);
  });
  assert.equal(result.cpu, true);
  assert.equal(result.second, 'ERR_CONTINUOUS_PROFILING_RUNNING');
});

test('by package name: spanprof/continuous and inUseHeapProfile load with require and import by name', () => {
  assert.equal(require('spanprof/continuous'), require(path.join(root, 'lib', 'continuous.js')));
  assert.equal(require('spanprof/pprof').inUseHeapProfile, require(path.join(root, 'lib', 'pprof', 'heap_inuse.js')).inUseHeapProfile);
  const script = `
    import { startContinuousProfiling, PROFILER_NAME } from 'spanprof/continuous';
    import { inUseHeapProfile } from 'spanprof/pprof';
    console.log(JSON.stringify([typeof startContinuousProfiling, PROFILER_NAME, typeof inUseHeapProfile]));`;
  const run = spawnSync(process.execPath, ['--input-type=module', '-e', script], { cwd: root, encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  assert.deepEqual(JSON.parse(run.stdout), ['function', 'spanprof-continuous', 'function']);
});
