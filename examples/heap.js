'use strict';

// Reads the sampling heap profile twice: the second read-out returns only the
// samples of allocations made after the first one.
const { profiling } = require('..');

profiling.startMemoryProfiling({ sampleIntervalBytes: 32 * 1024 });

const kept = [];
function allocate(n) {
  for (let i = 0; i < n; i++) kept.push(new Array(256).fill(i));
}

allocate(2000);
const first = profiling.collectHeapProfile();
allocate(2000);
const second = profiling.collectHeapProfile();

function bytes(profile) {
  return profile.samples.reduce((sum, s) => sum + s.size, 0);
}
console.log(`first: ${first.samples.length} samples, ${bytes(first)} bytes, ` +
            `${Object.keys(first.treeMap).length} nodes`);
console.log(`second: ${second.samples.length} new samples, ${bytes(second)} bytes`);
const top = second.samples[0] && second.treeMap[second.samples[0].nodeId];
if (top) console.log(`a sampled allocation in ${top.name} (${top.scriptName}:${top.lineNumber})`);
profiling.stopMemoryProfiling();
