'use strict';

// Resident memory over rounds of 100,000 distinct context objects, each
// entered and exited, with a collection and a full GC between rounds.
// After the first round (which grows the context table and touches the
// arena) the resident size should stay flat.
//
//   node bench/context_memory.js [contexts] [rounds]
//
// Each pattern runs in its own process with a running profiler:
//   all open    every context entered, then every one exited (the context
//               table holds all of them at once)
//   one by one  each context entered and exited in turn
//   no calls    the same objects and collections without enter/exit: the
//               host's own drift, for comparison

const { spawnSync } = require('node:child_process');

const CONTEXTS = Number(process.argv[2]) || 100000;
const ROUNDS = Number(process.argv[3]) || 20;
const TRACE = '0123456789abcdef0123456789abcdef';
const SPAN = 'fedcba9876543210';

const patterns = {
  'all open': (profiling, contexts) => {
    for (const c of contexts) profiling.enterContext(c, TRACE, SPAN);
    for (const c of contexts) profiling.exitContext(c);
  },
  'one by one': (profiling, contexts) => {
    for (const c of contexts) {
      profiling.enterContext(c, TRACE, SPAN);
      profiling.exitContext(c);
    }
  },
  'no calls': () => {},
};

// Child: RSS after the start and after every round, in bytes.
function runPattern(name) {
  const { profiling } = require('..');
  const id = profiling.start({ name: 'memory', samplingIntervalMicroseconds: 10000 });
  const pattern = patterns[name];
  const rss = [process.memoryUsage().rss];
  for (let r = 0; r < ROUNDS; r++) {
    let contexts = Array.from({ length: CONTEXTS }, () => ({}));
    pattern(profiling, contexts);
    contexts = null;
    profiling.collect(id);
    global.gc();
    rss.push(process.memoryUsage().rss);
  }
  profiling.stop(id);
  process.stdout.write(JSON.stringify(rss));
}

function main() {
  const names = Object.keys(patterns);
  const series = names.map((name) => {
    const child = spawnSync(process.execPath, ['--expose-gc', __filename, String(CONTEXTS), String(ROUNDS)], {
      encoding: 'utf8',
      env: { ...process.env, SPANPROF_MEMORY_PATTERN: name },
    });
    if (child.status !== 0) throw new Error(`${name}: ${child.stderr}`);
    return JSON.parse(child.stdout);
  });
  const mb = (bytes) => (bytes / 1048576).toFixed(1);
  const cell = (text) => String(text).padStart(12);
  console.log(`node ${process.version}, ${CONTEXTS} distinct contexts per round, ${ROUNDS} rounds; RSS in MiB`);
  console.log('round'.padEnd(6) + names.map(cell).join(''));
  for (let r = 0; r <= ROUNDS; r++) {
    console.log((r === 0 ? 'start' : String(r)).padEnd(6) + series.map((s) => cell(mb(s[r]))).join(''));
  }
  const half = Math.ceil(ROUNDS / 2);
  console.log('1->last'.padEnd(6) + series.map((s) => cell(mb(s[ROUNDS] - s[1]))).join(''));
  console.log(`${half}->last`.padEnd(6) + series.map((s) => cell(mb(s[ROUNDS] - s[half]))).join(''));
}

if (process.env.SPANPROF_MEMORY_PATTERN) runPattern(process.env.SPANPROF_MEMORY_PATTERN);
else main();
