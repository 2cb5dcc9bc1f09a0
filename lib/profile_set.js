'use strict';

// How spanprof/continuous and spanprof/http build their files, so that a
// pushed and a pulled profile of the same work are the same profile:
// cpuProfileBuffer turns one collected CPU profile into a gzipped pprof file
// with its trace, span and label tags, heapInUseBuffer reads the in-use heap
// into one. Internal: not part of the package's documented surface.

const { cpuProfileToPprof, encode } = require('./pprof.js');
const { inUseHeapProfile } = require('./pprof/heap_inuse.js');

// options: { samplingIntervalMicroseconds, sourceMaps, spanLabels }, as
// cpuProfileToPprof takes them. Resolves to the .pb.gz file's contents.
async function cpuProfileBuffer(profile, options) {
  const pprof = cpuProfileToPprof(profile, {
    samplingIntervalMicroseconds: options.samplingIntervalMicroseconds,
    sourceMaps: options.sourceMaps === true,
    spanLabels: options.spanLabels,
  });
  return encode(pprof);
}

// options: { sourceMaps }. Rejects with code ERR_HEAP_SAMPLING_NOT_RUNNING
// when heap sampling is not running on this thread.
async function heapInUseBuffer(options) {
  const pprof = inUseHeapProfile({ sourceMaps: options !== undefined && options.sourceMaps === true });
  return encode(pprof);
}

module.exports = { cpuProfileBuffer, heapInUseBuffer };
