'use strict';

// A process that ends while CPU profilers are sampling, however it ends:
// the host's sampler must be stopped before the isolate goes, or its next
// signal samples a dead isolate (SIGSEGV on the way out).  The window is
// small, so every way of ending runs many times, each in a fresh child
// process, with profilers at the shortest intervals and busy JavaScript up
// to the last moment.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { runAsync, spin } = require('./support');

const root = path.resolve(__dirname, '..', '..');
const RUNS = 12;
const PARALLEL = 6;

// Every profiler state the teardown meets: one running at 1 us, one at 5 us
// on its second host profile (after a collect), one created and never
// started, with a context open and the heap profiler sampling too.  (Each
// host profile start costs about a second under an emulator: three in all.)
const PRELUDE = `
  'use strict';
  const { profiling } = require(${JSON.stringify(root)});
  ${spin}
  profiling.start({ name: 'fast', samplingIntervalMicroseconds: 1 });
  const collected = profiling.start({ name: 'collected', samplingIntervalMicroseconds: 5 });
  profiling.getOrCreateCpuProfiler({ name: 'idle', samplingIntervalMicroseconds: 1 });
  profiling.startMemoryProfiling({ sampleIntervalBytes: 256 });
  profiling.enterContext({}, '0123456789abcdef0123456789abcdef', 'fedcba9876543210');
  spin(5);
  profiling.collect(collected);
  const keep = [];
  const work = (ms) => { const end = Date.now() + ms; while (Date.now() < end) keep.push({ at: Date.now() }); };
`;

// [name, the child's ending, expected exit status, expected text on stderr]
const ENDINGS = [
  ['natural end', 'work(15);', 0, null],
  ['natural end after the loop ran', 'setTimeout(() => work(15), 1);', 0, null],
  ['process.exit', 'work(15); process.exit(7);', 7, null],
  ['process.exit from a timer', 'setTimeout(() => { work(15); process.exit(7); }, 1);', 7, null],
  ['process.exit at once', 'process.exit(7);', 7, null],
  ['uncaught exception', "work(15); throw new Error('leaving now');", 1, 'leaving now'],
  ['uncaught exception from a timer', "setTimeout(() => { work(15); throw new Error('leaving now'); }, 1);", 1, 'leaving now'],
];

const runChild = (source) =>
  runAsync(process.execPath, ['-e', source], { stdio: ['ignore', 'ignore', 'pipe'], timeout: 30000 });

for (const [name, ending, status, message] of ENDINGS) {
  test(`ends cleanly with profilers sampling: ${name}, ${RUNS} runs`, async () => {
    const results = [];
    for (let started = 0; started < RUNS; started += PARALLEL) {
      const batch = Math.min(PARALLEL, RUNS - started);
      results.push(...(await Promise.all(Array.from({ length: batch }, () => runChild(PRELUDE + ending)))));
    }
    const faults = results.filter((r) => r.signal !== null || r.status !== status);
    assert.deepEqual(
      faults.map((r) => `signal ${r.signal}, status ${r.status}: ${r.stderr.slice(-400)}`),
      [],
      `${faults.length} of ${RUNS} runs did not exit with status ${status}`,
    );
    for (const r of results) {
      if (message === null) assert.equal(r.stderr, '');
      else assert.match(r.stderr, new RegExp(message));
    }
  });
}

// A host whose V8 locks with Abseil measures the cycle-clock frequency the
// first time a thread blocks on a lock, in a nanosleep loop that restarts
// after every signal; on a thread signalled more often than its timer slack
// (50 us) it never ends.  The JavaScript thread blocks on the sampler's lock
// when it starts or stops a host profiler while another one samples it: that
// hung one child in thousands of the table above.  Here the fast
// sampler's thread gets no timer slack, so it signals every few
// microseconds, and a second profiler starts and stops six times: before the
// add-on measured the frequency up front, a third to a half of them hung.
// Needs a writable /proc/TID/timerslack_ns (root or CAP_SYS_NICE).  Fewer
// children at once than above: under load another thread tends to block
// first and measure the frequency harmlessly.
const PARALLEL_SECOND = 4;
const SECOND_PROFILER = `
  'use strict';
  const fs = require('node:fs');
  const { profiling } = require(${JSON.stringify(root)});
  profiling.start({ name: 'fast', samplingIntervalMicroseconds: 1 });
  let quickened = 0;
  try {
    for (const tid of fs.readdirSync('/proc/self/task')) {
      if (fs.readFileSync('/proc/' + tid + '/comm', 'utf8').trim() !== 'v8:ProfEvntProc') continue;
      fs.writeFileSync('/proc/' + tid + '/timerslack_ns', '1');
      quickened += 1;
    }
  } catch {}
  if (quickened === 0) {
    process.stdout.write('no sampler thread whose timer slack could be set');
    process.exit(0);
  }
  for (let i = 0; i < 6; i++) profiling.stop(profiling.start({ name: 'second', samplingIntervalMicroseconds: 5 }));
  process.stdout.write('done');
`;

const SECOND_PROFILER_SKIP =
  process.platform === 'linux' && process.arch === 'x64' ? false : 'Abseil measures the frequency by sleeping on x86-64 Linux only';

test(
  `a host profiler starts and stops while another samples every few microseconds, ${RUNS} runs`,
  { skip: SECOND_PROFILER_SKIP },
  async (t) => {
    const results = [];
    for (let started = 0; started < RUNS; started += PARALLEL_SECOND) {
      const batch = Math.min(PARALLEL_SECOND, RUNS - started);
      const runs = Array.from({ length: batch }, () =>
        runAsync(process.execPath, ['-e', SECOND_PROFILER], { stdio: ['ignore', 'pipe', 'pipe'], timeout: 30000 }),
      );
      results.push(...(await Promise.all(runs)));
    }
    const unset = results.find((r) => r.status === 0 && r.stdout !== 'done');
    if (unset) {
      t.skip(unset.stdout);
      return;
    }
    const faults = results.filter((r) => r.signal !== null || r.status !== 0 || r.stdout !== 'done');
    assert.deepEqual(
      faults.map((r) => `signal ${r.signal}, status ${r.status}: ${r.stdout} ${r.stderr.slice(-400)}`),
      [],
      `${faults.length} of ${RUNS} runs did not end by themselves`,
    );
  },
);
