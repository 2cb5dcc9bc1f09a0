/// <reference types="node" />

// spanprof/continuous: CPU profiles, the in-use heap and the runtime metrics
// of the calling thread, period after period, to your code or to files.

import type { MetricsSnapshot } from '../index';
import type { SpanLabelSource } from './pprof';
import type { TrackOpenTelemetryOptions } from './otel';

/** One period's profiles of one thread. */
export interface ProfileSet {
  /** `worker_threads.threadId` of the profiled thread: 0 for the main thread. */
  threadId: number;
  /** When the period began: the end of the one before, so periods leave no gap. */
  startTime: Date;
  /** When the period ended (its CPU profile was collected). */
  endTime: Date;
  /**
   * The period's CPU profile as a gzipped pprof file (a `.pb.gz`'s contents),
   * as `cpuProfileToPprof` makes it: samples, wall and cpu time, traced
   * samples tagged `trace_id`, `span_id` and the `spanLabels` source's
   * labels. `null` when `cpu` is off, or when the profile could not be made
   * (the error went to `onError`).
   */
  cpu: Buffer | null;
  /**
   * The in-use heap at the period's end (`inUseHeapProfile`:
   * `inuse_objects`, `inuse_space`), gzipped pprof; `null` when `heap` is off
   * or the read-out failed.
   */
  heap: Buffer | null;
  /** The period's `metrics.collect()` (reset after each period); `null` when `metrics` is off. */
  metrics: MetricsSnapshot | null;
}

export interface ContinuousProfilingOptions {
  /**
   * Length of a period in seconds, from 0.1 to 86,400; default 60. A period
   * of more than 5,000 CPU samples is collected in equal parts, folded into
   * its one CPU profile as they come.
   */
  periodSeconds?: number;
  /**
   * The CPU profiler (named `spanprof-continuous`): `true` or absent for the
   * default `samplingIntervalMicroseconds` of 10,000, `false` for none, or
   * an integer interval from 1 to 1,000,000.
   */
  cpu?: boolean | { samplingIntervalMicroseconds?: number };
  /**
   * Heap sampling: `true` or absent for the default `sampleIntervalBytes` of
   * 524,288, `false` for none, or an integer from 1 to 2^30. When the
   * application already runs heap sampling, that sampling is read and left
   * running at `stop()`.
   */
  heap?: boolean | { sampleIntervalBytes?: number };
  /**
   * Runtime metrics (`metrics.start()`; each set has the period's
   * `metrics.collect()`, and `metrics.reset()` follows each read). Default
   * `true`. Turn it off when the application reads the metrics itself.
   */
  metrics?: boolean;
  /** Frames at their original positions from the scripts' source maps (as in `cpuProfileToPprof`). Default `false`. */
  sourceMaps?: boolean;
  /** A source of span labels, such as the `SpanLabelProcessor` added to the tracer provider. */
  spanLabels?: SpanLabelSource | null;
  /**
   * `true` (or the options of `trackOpenTelemetry`): start following
   * OpenTelemetry's active span here, and stop at `stop()`. Default
   * `false`: call `trackOpenTelemetry()` yourself, or enter contexts yourself.
   */
  trackOpenTelemetry?: boolean | TrackOpenTelemetryOptions;
  /**
   * Called with each period's set. It may return a promise: while one is
   * pending, later sets wait in a queue of at most `maxQueued`, the oldest
   * dropped past it (counted in `dropped`). What it throws or rejects with
   * goes to `onError`.
   */
  onProfile?: (set: ProfileSet) => void | Promise<unknown>;
  /**
   * A directory for the files `cpu-<pid>-<threadId>-<UTC start>.pb.gz` and
   * `heap-<pid>-<threadId>-<UTC start>.pb.gz` (UTC start as
   * `20260101T000000.000Z`), each written under a temporary name (starting
   * with a dot) and renamed. Made if missing; a directory that cannot be
   * written is an error at start. A write that fails later goes to
   * `onError`.
   */
  directory?: string;
  /**
   * Files of each kind kept in `directory` for this process and thread, the
   * oldest removed: an integer from 1 to 100,000; default 60.
   */
  keep?: number;
  /** Sets that may wait for `onProfile` (and for the directory's writes): an integer from 0 to 1,000; default 4. */
  maxQueued?: number;
  /**
   * Called with every error after the start (a failing write, `onProfile`
   * throwing, a profile that could not be made). Without it, each distinct
   * error becomes one process warning (code `SPANPROF_CONTINUOUS_ERROR`).
   * Errors never reach the application otherwise.
   */
  onError?: (error: unknown) => void;
}

export interface ContinuousProfiler {
  /** Ends the current period now; resolves with its set once every destination has taken it. The next period starts at once. */
  flush(): Promise<ProfileSet>;
  /**
   * Ends the last, partial period and stops what the start started (the CPU
   * profiler, heap sampling if it started it, the OpenTelemetry tracking if
   * it started it, the timer); resolves with that period's set once every
   * destination has taken it. Heap sampling stops once the periods still
   * being built have read the heap, before the promise settles. Later calls
   * return the same promise. The metric hooks stay installed (the add-on
   * cannot remove them).
   */
  stop(): Promise<ProfileSet>;
  /** Sets dropped from full queues so far. */
  readonly dropped: number;
}

/**
 * Starts continuous profiling of the calling thread (the main thread, or the
 * Worker that calls it): a CPU profiler, heap sampling and the runtime
 * metrics as chosen, and a timer that never keeps the process alive. Every
 * `periodSeconds` the current CPU profile is collected (the next one starts
 * in the same call, so consecutive profiles leave no gap) and one set goes
 * to `onProfile` and/or `directory`; the conversion and encoding run in
 * slices that let the event loop run between them.
 * @throws TypeError or RangeError for options of the wrong type or range;
 *   Error when the directory cannot be written, when `trackOpenTelemetry`
 *   cannot start, or when it already runs on this thread
 *   (`code` `'ERR_CONTINUOUS_PROFILING_RUNNING'`).
 */
export function startContinuousProfiling(options: ContinuousProfilingOptions): ContinuousProfiler;

/** The name of the CPU profiler that `startContinuousProfiling` starts. */
export const PROFILER_NAME: string;
