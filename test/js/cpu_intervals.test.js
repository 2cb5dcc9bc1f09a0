'use strict';

// Sampling intervals and cut-off delays outside the usual range: each value
// runs in a child process, which must start, collect and stop a profile and
// exit normally within the time limit.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { assertExited, runAsync, spin } = require('./support');

const root = path.resolve(__dirname, '../..');

const child = `'use strict';
const { profiling } = require(${JSON.stringify(root)});
const options = JSON.parse(process.argv[2], (k, v) => (typeof v === 'string' && v.startsWith('num:') ? Number(v.slice(4)) : v));
${spin}
const id = profiling.start({ name: 'edge', ...options });
spin(150);
const collected = profiling.collect(id);
spin(150);
const stopped = profiling.stop(id);
console.log(JSON.stringify({ collected: collected.stacktraces.length, stopped: stopped.stacktraces.length }));
`;

// Numbers that JSON cannot carry go as "num:<text>".
const cases = [
  // [what, options, samples expected in both profiles]
  ['interval 0', { samplingIntervalMicroseconds: 0 }, true],
  ['interval -1', { samplingIntervalMicroseconds: -1 }, true],
  ['interval -2147483648', { samplingIntervalMicroseconds: -2147483648 }, true],
  ['interval 1e12 (ToInt32: -727379968)', { samplingIntervalMicroseconds: 1e12 }, true],
  ['interval NaN', { samplingIntervalMicroseconds: 'num:NaN' }, true],
  ['interval -Infinity', { samplingIntervalMicroseconds: 'num:-Infinity' }, true],
  ['interval 1.9', { samplingIntervalMicroseconds: 1.9 }, true],
  ['interval 2147483647', { samplingIntervalMicroseconds: 2147483647 }, false],
  ['interval 2147483648 (ToInt32: -2147483648)', { samplingIntervalMicroseconds: 2147483648 }, true],
  ['cut-off 1e300', { samplingIntervalMicroseconds: 1000, maxSampleCutoffDelayMicroseconds: 1e300 }, true],
  ['cut-off Infinity', { samplingIntervalMicroseconds: 1000, maxSampleCutoffDelayMicroseconds: 'num:Infinity' }, true],
  ['cut-off -1e300', { samplingIntervalMicroseconds: 1000, maxSampleCutoffDelayMicroseconds: -1e300 }, true],
  ['cut-off -9223372036854775808', { samplingIntervalMicroseconds: 1000, maxSampleCutoffDelayMicroseconds: -(2 ** 63) }, true],
  ['cut-off NaN', { samplingIntervalMicroseconds: 1000, maxSampleCutoffDelayMicroseconds: 'num:NaN' }, true],
  ['cut-off "500"', { samplingIntervalMicroseconds: 1000, maxSampleCutoffDelayMicroseconds: '500' }, true],
];

const run = (file, options) => runAsync(process.execPath, [file, JSON.stringify(options)], { timeout: 60000 });

test('hostile intervals and cut-off delays neither abort nor hang the process', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'spanprof-cpu-'));
  const file = path.join(dir, 'edge.js');
  fs.writeFileSync(file, child);
  try {
    // Two at a time keeps the suite short without crowding a small machine.
    const results = [];
    for (let i = 0; i < cases.length; i += 2) {
      results.push(...(await Promise.all(cases.slice(i, i + 2).map(([, options]) => run(file, options)))));
    }
    cases.forEach(([what, , samplesExpected], i) => {
      assertExited(results[i], what);
      const { stdout } = results[i];
      const counts = JSON.parse(stdout);
      if (samplesExpected) {
        // A 0 or negative interval keeps every sample of a host that still
        // samples (at its shortest interval).
        assert.ok(counts.collected > 0 && counts.stopped > 0, `${what}: ${stdout}`);
      }
    });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
