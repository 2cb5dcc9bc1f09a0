import type { Profile } from 'pprof-format';

export interface InUseHeapProfileOptions {
  /**
   * `true`: frames get their original file, line and, where the map names it,
   * function from the script's source map, as in `cpuProfileToPprof`.
   * Default `false`.
   */
  sourceMaps?: boolean;
}

/**
 * The in-use heap of the calling thread: every allocation the sampling heap
 * profiler (`profiling.startMemoryProfiling()`) has sampled and that is still
 * alive now, as a pprof profile with Go's heap sample types
 * `inuse_objects/count` (live heap samples) and `inuse_space/bytes` (their
 * sampled bytes, not scaled up to an estimate of the whole heap),
 * `inuse_space` the default: one sample per allocation site with live
 * samples, its stack innermost first, cut at `MAX_STACK_DEPTH`. Unlike
 * `heapProfileToPprof` of `collectHeapProfile()`'s incremental read-out, an
 * unchanged heap read twice gives the same profile twice; reading it leaves
 * that incremental read-out as it was. `timeNanos` is the time of the read.
 * Read through an in-process `node:inspector` session on the calling thread
 * (synchronous).
 * @throws Error with `code` `'ERR_HEAP_SAMPLING_NOT_RUNNING'` when heap
 *   sampling is not running on this thread.
 * @throws TypeError when `options` is not an object or `sourceMaps` not a boolean.
 */
export function inUseHeapProfile(options?: InUseHeapProfileOptions): Profile;
