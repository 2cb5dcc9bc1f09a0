/// <reference types="node" />

// spanprof/pprof: CPU and heap profiles of the add-on as pprof profiles
// (pprof-format's `Profile`), and gzipped pprof files, the form
// `go tool pprof` and profiling back ends read.

import type { Profile } from 'pprof-format';
import type { CpuProfile, HeapProfile } from '../index';

export type { Profile };

export interface CpuProfileToPprofOptions {
  /**
   * The profiler's `samplingIntervalMicroseconds`: the profile's period, and
   * the CPU time each kept sample stands for. A positive number, or the
   * conversion throws a `TypeError`.
   */
  samplingIntervalMicroseconds: number;
  /**
   * Where more labels for traced samples come from, such as
   * `SpanLabelProcessor` of `spanprof/otel`. Each traced sample gets, beside
   * `trace_id` and `span_id`, the labels its source gives for its pair of ids.
   * Leave it out (or `undefined`/`null`) for the two id labels alone; anything
   * else without a `labelsFor` method is a `TypeError`.
   */
  spanLabels?: SpanLabelSource | null;
}

/**
 * A source of labels per span, read by `cpuProfileToPprof`'s `spanLabels`
 * option. The conversion calls `labelsFor` once for each distinct pair of ids
 * among the profile's traced samples, and `conversionDone` once when it has
 * finished reading (also when it throws after it began to read).
 */
export interface SpanLabelSource {
  /**
   * The labels of the span with these ids, or `undefined` when it is not
   * known. The ids are lower-case hex, as the `trace_id` (32 characters) and
   * `span_id` (16) labels of the file. Every entry whose value is a non-empty
   * string becomes a string label with that key; other values are left out,
   * and `trace_id` and `span_id` are never overridden. When it throws or
   * returns something that is not an object, that pair gets no more labels
   * and the conversion goes on.
   */
  labelsFor(traceId: string, spanId: string): Readonly<Record<string, string>> | undefined;
  /** Called once when a conversion that used this source has finished reading it; what it throws is ignored. */
  conversionDone?(): void;
}

/**
 * A CPU profile as a pprof profile. Sample types `samples/count` and
 * `cpu/nanoseconds` (each kept sample counts 1 and one interval), period type
 * `cpu/nanoseconds`, `timeNanos` from `startTimeNanos` (exact, as a bigint),
 * `durationNanos` up to the last sample's timestamp (0 without samples).
 * Samples with the same stack and the same ids are merged into one. Each
 * distinct frame becomes one Function (name, script, start line) and one
 * Location (line and column). Samples that carry ids get the string labels
 * `trace_id` (32 lowercase hex characters) and `span_id` (16), and those
 * the `spanLabels` source gives for them; others none.
 * @throws TypeError when `profile` has no `stacktraces` array, a time is not a
 *   decimal string, the interval is not a positive number, or `spanLabels`
 *   has no `labelsFor` method.
 */
export function cpuProfileToPprof(
  profile: Pick<CpuProfile, 'stacktraces' | 'startTimeNanos'>,
  options: CpuProfileToPprofOptions,
): Profile;

/**
 * A heap profile as a pprof profile with the one sample type `space/bytes`:
 * one sample per heap sample (not merged), valued at its `size` in bytes
 * (the sampled sizes, not scaled up to an estimate of all allocations), its
 * stack walked from `treeMap` through `parentId`, innermost first. Since each
 * heap sample is returned by one collection only, the profiles of successive
 * collections add up (`go tool pprof a.pb.gz b.pb.gz`). A sample whose node
 * is missing from `treeMap` counts under a frame named `(unknown)`.
 * `timeNanos` is the profile's `timestamp` (ms) in nanoseconds, 0 without one.
 * @throws TypeError when `heapProfile` has no `treeMap` object or `samples` array.
 */
export function heapProfileToPprof(
  heapProfile: Pick<HeapProfile, 'treeMap' | 'samples'> & { timestamp?: number },
): Profile;

/** The profile encoded and gzipped (a `.pb.gz` file's contents), yielding to the event loop while encoding. */
export function encode(profile: Profile): Promise<Buffer>;

/** The profile encoded and gzipped (a `.pb.gz` file's contents), in one go. */
export function encodeSync(profile: Profile): Buffer;
