'use strict';

// Run from a scratch project that installed the spanprof tarball:
//   node check.js prebuild|source
// Checks which binary node-gyp-build picked (the prebuild for this ABI, or a
// build from source), then records one CPU profile with a trace context and
// one heap profile, and prints one line.  Exits non-zero on any failure.

const fs = require('node:fs');
const path = require('node:path');

const expect = process.argv[2];
const pkgDir = path.dirname(require.resolve('spanprof/package.json'));
const version = `Node.js ${process.version} ${process.platform}-${process.arch} (ABI ${process.versions.modules})`;

function fail(message) {
  console.log(`${version}: FAILED: ${message}`);
  process.exit(1);
}

const loaded = path.relative(pkgDir, require('node-gyp-build').resolve(pkgDir));
const hasBuild = fs.existsSync(path.join(pkgDir, 'build'));
if (expect === 'prebuild') {
  const want = path.join('prebuilds', `linux-${process.arch}`, `node.abi${process.versions.modules}.glibc.node`);
  if (loaded !== want) fail(`loads ${loaded}, not ${want}`);
  if (hasBuild) fail('the install built from source although a prebuild matches');
} else if (expect === 'source') {
  if (loaded !== path.join('build', 'Release', 'metrics.node')) fail(`loads ${loaded}, not a build from source`);
} else {
  fail(`unknown mode ${expect}`);
}

const { profiling } = require('spanprof');

// CPU profile: busy work inside an activation, then one collect.
const traceId = '4bf92f3577b34da6a3ce929d0e0e4736';
const spanId = '00f067aa0ba902b7';
const id = profiling.start({ name: 'pack-check', samplingIntervalMicroseconds: 1000 });
const ctx = {};
profiling.enterContext(ctx, traceId, spanId);
function busyWork(ms) {
  let x = 0;
  const end = Date.now() + ms;
  while (Date.now() < end) x += Math.sqrt(x + 1);
  return x;
}
busyWork(300);
profiling.exitContext(ctx);
const profile = profiling.collect(id);
profiling.stop(id);
if (!profile || !Array.isArray(profile.stacktraces)) fail('collect gave no profile');
const tagged = profile.stacktraces.filter(
  (s) => s.traceId && s.traceId.toString('hex') === traceId && s.spanId && s.spanId.toString('hex') === spanId);
if (tagged.length === 0) fail(`none of ${profile.stacktraces.length} samples carries the trace id`);
if (!tagged.some((s) => s.stacktrace.some((frame) => frame[1] === 'busyWork'))) {
  fail('no tagged sample shows busyWork');
}

// Heap profile: allocations kept alive while sampling at a small interval.
profiling.startMemoryProfiling({ sampleIntervalBytes: 4096 });
const kept = [];
for (let i = 0; i < 2000; ++i) kept.push(new Array(256).fill(i));
const heap = profiling.collectHeapProfile();
profiling.stopMemoryProfiling();
if (!heap || heap.samples.length === 0) fail('the heap profile has no samples');
const nodes = Object.keys(heap.treeMap).length;
if (!heap.samples.every((s) => heap.treeMap[s.nodeId])) fail('a heap sample names a node outside the tree');

console.log(`${version}: ok, ${loaded}; CPU profile ${profile.stacktraces.length} samples, ` +
            `${tagged.length} with the trace id; heap profile ${heap.samples.length} samples, ${nodes} nodes` +
            ` (${kept.length} arrays kept)`);
