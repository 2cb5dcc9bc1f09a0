/// <reference types="node" />

// Types of the add-on's exports object: `require('spanprof')` is
// `{ metrics, profiling }`.  Each JavaScript thread (the main thread, every
// Worker) that loads it has its own state behind these functions.
//
// Units: durations and event-loop figures are nanoseconds, CPU sampling
// options microseconds, heap sizes bytes, the heap profile's timestamp
// milliseconds since 1970. Instants in nanoseconds since 1970 are decimal
// strings, because they exceed 2^53 and a JavaScript number would round them;
// read them exactly with `BigInt(value)`.

/** Minimum, maximum, mean, total and number of the samples of one statistic. */
export interface Stat {
  min: number;
  max: number;
  /** `sum / count` truncated toward zero; 0 when `count` is 0. */
  average: number;
  sum: number;
  count: number;
}

/** Statistics of one kind of garbage collection. */
export interface GcStats {
  /**
   * Bytes of used heap freed per collection (used heap before minus after);
   * negative when the heap grew during the collection.
   */
  collected: Stat;
  /** Nanoseconds per collection. */
  duration: Stat;
}

/** The kinds of garbage collection `metrics.collect()` reports. */
export type GcKind = 'all' | 'scavenge' | 'mark_sweep_compact' | 'incremental_marking' | 'process_weak_callbacks';

/** What `metrics.collect()` returns; every key is always present. */
export interface MetricsSnapshot {
  /**
   * Nanoseconds of busy time per event-loop iteration: from one iteration's
   * prepare phase to the next, less the time the loop reported as idle.
   */
  eventLoopLag: Stat;
  /** Per kind; `all` counts every collection, also kinds without an entry of their own. */
  gc: Record<GcKind, GcStats>;
}

export interface Metrics {
  /**
   * Installs the calling thread's event-loop hooks and GC callbacks, once per
   * thread; later calls do nothing. The hooks never keep the process or the
   * Worker alive.
   */
  start(): void;
  /** The statistics accumulated since the start or the last `reset()`; reading does not reset. */
  collect(): MetricsSnapshot;
  /** Zeroes every statistic; the keys stay. */
  reset(): void;
}

/** Options of `profiling.start` and `profiling.getOrCreateCpuProfiler`. */
export interface CpuProfilerOptions {
  /**
   * The profiler's name, 1 to 64 bytes of UTF-8: the same name always gives
   * the same profiler. Required; a missing, empty or longer name throws.
   */
  name: string;
  /**
   * Microseconds between samples; at most one sample per interval is kept.
   * Required, and must be a number (a numeric string throws).
   */
  samplingIntervalMicroseconds: number;
  /** Keep only samples covered by an activation of a filtered trace. Default `false`; only `true` turns it on. */
  onlyFilteredStacktraces?: boolean;
  /**
   * Microseconds after a start or collect from which samples are kept even
   * if the profiler was not ready yet. Default 500000 (500 ms).
   */
  maxSampleCutoffDelayMicroseconds?: number;
  /** Accepted for compatibility; has no effect. */
  recordDebugInfo?: boolean;
}

/**
 * One stack frame: script, function name, and the line and column of the
 * function's definition (1-based; 0 when the host knows none). The script reads
 * `"unknown"` when the frame has none, the function `"anonymous"`.
 */
export type CpuFrame = [scriptName: string, functionName: string, lineNumber: number, columnNumber: number];

/** One kept sample of a CPU profile. */
export interface CpuSample {
  /** Wall-clock time of the sample, nanoseconds since 1970, as a decimal string (exact beyond 2^53). */
  timestamp: string;
  /** The frames of the sampled stack, innermost first; the tree's root is not among them. */
  stacktrace: CpuFrame[];
  /** The 8 bytes of the covering activation's span id; absent when no activation covered the sample. */
  spanId?: Buffer;
  /** The 16 bytes of the covering activation's trace id; absent when no activation covered the sample. */
  traceId?: Buffer;
}

/** What `profiling.stop` returns. */
export interface CpuProfile {
  /** The kept samples, in the order they were taken. */
  stacktraces: CpuSample[];
  /**
   * Wall-clock time at which this recording started, nanoseconds since 1970
   * at microsecond precision, as a decimal string (exact beyond 2^53).
   */
  startTimeNanos: string;
}

/** What `profiling.collect` returns: a profile and what the collection cost. */
export interface CollectedCpuProfile extends CpuProfile {
  /** Nanoseconds spent starting the next recording. */
  profilerStartDuration: number;
  /** Nanoseconds spent stopping this recording. */
  profilerStopDuration: number;
  /** Nanoseconds spent building this object's samples. */
  profilerProcessingStepDuration: number;
}

/** Options of `profiling.startMemoryProfiling`; a value that is not a number keeps the default. */
export interface HeapProfilingOptions {
  /**
   * Mean bytes allocated between two samples. Default 131072. A value that
   * truncates to 0 (0, NaN, a fraction below 1) throws and starts nothing.
   */
  sampleIntervalBytes?: number;
  /** Frames kept per sampled stack. Default 256. */
  maxStackDepth?: number;
}

/** One node of the allocation tree. */
export interface HeapNode {
  /** The function's name as the host gives it (empty for an anonymous function). */
  name: string;
  /** The script's name as the host gives it (may be empty). */
  scriptName: string;
  /** Line where the function starts. */
  lineNumber: number;
  /** Id of the parent node: a key of `treeMap`, or, for a child of the root, the root's id, which is not. */
  parentId: number;
}

/** One sampled allocation, returned by one collection only. */
export interface HeapSample {
  /** The key of the sample's node in `treeMap`. */
  nodeId: number;
  /** Bytes: the sampled allocation's size times its count. */
  size: number;
}

/** What `profiling.collectHeapProfile` returns. */
export interface HeapProfile {
  /** Every node of the allocation tree but the root, by node id. */
  treeMap: { [nodeId: number]: HeapNode };
  /** Only the samples no earlier collection returned, so successive results add up. */
  samples: HeapSample[];
  /** Wall-clock time of the collection, milliseconds since 1970. */
  timestamp: number;
  /** Nanoseconds the host took to build the profile. */
  profilerCollectDuration: number;
  /** Nanoseconds spent building this object. */
  profilerProcessingStepDuration: number;
}

/**
 * Profiler ids are the integers that `start` and `getOrCreateCpuProfiler`
 * return, handed out from 0 in creation order. An id no profiler has gives
 * `null`, `false` or `undefined` below, never an error.
 */
export interface Profiling {
  /**
   * Finds the profiler by name or creates it, and applies the options (also
   * to a running one), without starting it.
   * @returns the profiler's id.
   * @throws Error on invalid options, or when a new profiler can't be allocated.
   */
  getOrCreateCpuProfiler(options: CpuProfilerOptions): number;
  /**
   * Starts a stopped profiler with its current settings.
   * @returns `true` if this call started it; `false` when it was running already or the id is unknown.
   */
  startCpuProfiler(id: number): boolean;
  /**
   * Admits a trace (32 hex characters) to the profiler's filter, used with
   * `onlyFilteredStacktraces`. Filters survive collections, stops and restarts.
   */
  addTraceIdFilter(id: number, traceId: string): void;
  /** Removes a trace from the profiler's filter. */
  removeTraceIdFilter(id: number, traceId: string): void;
  /**
   * Finds the profiler by name or creates it, applies the options and starts recording.
   * @returns the profiler's id.
   * @throws Error on invalid options, when the profiler is already running, or when it can't be allocated.
   */
  start(options: CpuProfilerOptions): number;
  /**
   * Ends the recording.
   * @returns the last profile; `null` when the id is unknown or the profiler is not running.
   */
  stop(id: number): CpuProfile | null;
  /**
   * Returns what was recorded since the last start or collect and keeps
   * recording: the next recording starts before this one stops.
   * @returns the profile; `null` when the id is unknown or the profiler is not running.
   */
  collect(id: number): CollectedCpuProfile | null;
  /**
   * Announces that the work of a span runs in `context` from now on: samples
   * until the matching `exitContext` carry its ids. `traceId` is 32 and
   * `spanId` 16 hexadecimal characters; other lengths, all-zero ids and a
   * non-object `context` are ignored.
   * @param context any object standing for the async context, e.g. an `AsyncLocalStorage` store.
   */
  enterContext(context: object, traceId: string, spanId: string): void;
  /** Ends the latest activation of `context` (last in, first out). */
  exitContext(context: object): void;
  /**
   * Starts the host's sampling heap profiler; a call while it runs does nothing.
   * @throws Error when the interval truncates to 0, or the isolate has no heap profiler.
   */
  startMemoryProfiling(options?: HeapProfilingOptions): void;
  /**
   * The whole allocation tree and the samples no earlier call returned.
   * @returns `null` when heap sampling is not running.
   */
  collectHeapProfile(): HeapProfile | null;
  /** Stops heap sampling; a later `startMemoryProfiling` starts a new session. */
  stopMemoryProfiling(): void;
}

export declare const metrics: Metrics;
export declare const profiling: Profiling;
