'use strict';

// How spanprof/continuous and spanprof/http build their files, so that a
// pushed and a pulled profile of the same work are the same profile:
// cpuProfileBuffer turns one collected CPU profile into a gzipped pprof file
// with its trace, span and label tags, heapInUseBuffer reads the in-use heap
// into one. Both let the event loop run between their steps. Internal: not
// part of the package's documented surface.

const { encodeInSlices } = require('./pprof/encode_slices.js');
const { inUseHeapProfile } = require('./pprof/heap_inuse.js');
const { CpuSeriesConverter } = require('./pprof/cpu_series.js');

/**
 * A converter that keeps its frames from one profile to the next, for a
 * series of profiles of one profiler: options { samplingIntervalMicroseconds,
 * sourceMaps, spanLabels } (checked by the caller). Convert one profile at a
 * time with it.
 */
function createCpuConverter(options) {
  return new CpuSeriesConverter(options);
}

/**
 * The .pb.gz file of one collected CPU profile (a profile object of
 * profiling.collect or profiling.stop). options: { samplingIntervalMicroseconds,
 * sourceMaps, spanLabels } as cpuProfileToPprof takes them, and optionally
 * `converter` (of createCpuConverter, whose own settings then apply) and
 * `endTimeNanos` (a bigint: when the recording ended, for durationNanos).
 */
async function cpuProfileBuffer(profile, options) {
  const converter = options.converter !== undefined ? options.converter : new CpuSeriesConverter(options);
  const pprof = await converter.convert(profile, options.endTimeNanos);
  return encodeInSlices(pprof);
}

/**
 * The .pb.gz file of the in-use heap of this thread (inuse_objects,
 * inuse_space). options: { sourceMaps }. Rejects with an Error of code
 * ERR_HEAP_SAMPLING_NOT_RUNNING when heap sampling is not running here.
 */
async function heapInUseBuffer(options) {
  const pprof = inUseHeapProfile({ sourceMaps: options !== undefined && options !== null && options.sourceMaps === true });
  return encodeInSlices(pprof);
}

module.exports = { cpuProfileBuffer, heapInUseBuffer, createCpuConverter };
