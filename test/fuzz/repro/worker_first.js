'use strict';
// A Worker loads the module before the main thread, starts metrics and a CPU
// profiler, and exits with both running; then the main thread loads it.
// Expected: no Worker error, the main thread works (its first profiler is
// id 0 too), the process exits 0.
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const root = path.resolve(__dirname, '..', '..', '..');
const w = new Worker(`
  const m = require(${JSON.stringify(root)});
  m.metrics.start();
  m.profiling.start({ name: 'w', samplingIntervalMicroseconds: 1000 });
`, { eval: true });
w.on('error', (e) => console.log('worker error:', e.message));
w.on('exit', () => {
  const { profiling } = require(root);
  const id = profiling.start({ name: 'main', samplingIntervalMicroseconds: 1000 });
  console.log('main profiler id:', id, 'profile:', profiling.stop(id) !== null);
});
