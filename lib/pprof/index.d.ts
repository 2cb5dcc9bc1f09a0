/// <reference types="node" />

// spanprof/pprof: CPU and heap profiles of the add-on as pprof profiles
// (pprof-format's `Profile`), and gzipped pprof files, the form
// `go tool pprof` and profiling back ends read.

import type { Profile } from 'pprof-format';
import type { CpuProfile, HeapProfile } from '../../index';

export type { Profile };

/**
 * Frames kept per sample stack: a deeper stack keeps its innermost
 * `MAX_STACK_DEPTH - 1` frames and, as its outermost, one frame named
 * `(truncated)` (empty file name). 512.
 */
export const MAX_STACK_DEPTH: number;

export interface CpuProfileToPprofOptions {
  /**
   * The profiler's `samplingIntervalMicroseconds`, in microseconds: the
   * profile's period, and the cap on the time a sample stands for (4
   * intervals or 20 ms, whichever is longer); each sample's time when the
   * samples carry none (all at the start). A positive number from 0.001
   * (1 ns) up to 2^53 / 1000, or the conversion throws a `TypeError`.
   */
  samplingIntervalMicroseconds: number;
  /**
   * `true`: frames of scripts that name a source map (a
   * `//# sourceMappingURL=` comment: a file beside the script, or an inline
   * `data:` URL) get their original file, line, column and, where the map
   * names the function at that position (minified bundles), its name. Frames
   * of other scripts, or of scripts whose map is missing or broken, keep
   * their compiled positions. Each script's map is read once and kept in a
   * cache of at most 64 scripts and 16 MiB of map text. Default `false`.
   */
  sourceMaps?: boolean;
  /**
   * Where more labels for traced samples come from, such as
   * `SpanLabelProcessor` of `spanprof/otel`. Each traced sample gets, beside
   * `trace_id` and `span_id`, the labels its source gives for its pair of ids.
   * Leave it out (or `undefined`/`null`) for the two id labels alone; anything
   * else without a `labelsFor` method is a `TypeError`.
   */
  spanLabels?: SpanLabelSource | null;
}

export interface HeapProfileToPprofOptions {
  /**
   * `true`: frames get their original file and line from the script's
   * source map, as for CPU profiles. Heap frames carry no column, so a frame
   * is mapped only where every mapping on its compiled line comes from one
   * source file (tsc output, one module per line); on the lines of a
   * minified bundle it keeps its compiled position. Default `false`.
   */
  sourceMaps?: boolean;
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
 * A CPU profile as a pprof profile with three sample types:
 * `samples/count` (kept samples), `wall/nanoseconds` (the time since the
 * sample before, in time order, the first since `startTimeNanos`, up to 4
 * intervals or 20 ms; the rest of a longer gap goes to `(idle)`, except in a
 * profile whose every sample carries ids) and `cpu/nanoseconds` (the same,
 * but 0 for `(idle)`: the samples the host took while the event loop waited,
 * and the gaps); `cpu` is the default type (`defaultSampleType`). Period type
 * `wall/nanoseconds`, period the interval in nanoseconds, `timeNanos` from
 * `startTimeNanos` (exact, as a bigint), `durationNanos` up to the latest
 * sample's timestamp (0 without samples). Samples with the same stack and the
 * same ids are merged into one. Each distinct frame becomes one Function
 * (name, file, start line) and one Location (line and column); a nameless
 * function, or one whose name another function of the file shares, is named
 * `name (file:line:column)`, the name itself kept as `systemName`. Samples that
 * carry ids get the string labels `trace_id` (32 lowercase hex characters)
 * and `span_id` (16), and those the `spanLabels` source gives for them;
 * others none. Stacks deeper than `MAX_STACK_DEPTH` are cut.
 * @throws TypeError when `profile` has no `stacktraces` array, a time is not a
 *   decimal string of nanoseconds within 64 signed bits, the interval is out
 *   of range, or `spanLabels` has no `labelsFor` method.
 */
export function cpuProfileToPprof(
  profile: Pick<CpuProfile, 'stacktraces' | 'startTimeNanos'>,
  options: CpuProfileToPprofOptions,
): Profile;

/**
 * A heap profile as a pprof profile with two sample types,
 * `new_inuse_objects/count` (the read-out's heap samples: allocations sampled
 * since the read-out before and still alive at this one) and
 * `new_inuse_space/bytes` (their `size`s: the sampled bytes, not scaled up to
 * an estimate of all allocations; exact past 2^53, a `TypeError` past 64
 * bits), `new_inuse_space` the default type; functions named as in
 * `cpuProfileToPprof`:
 * one pprof sample per allocation-tree node that has heap samples, its stack
 * walked from `treeMap` through `parentId`, innermost first, cut at
 * `MAX_STACK_DEPTH`. Since each heap sample is returned by one collection
 * only, the profiles of successive collections add up
 * (`go tool pprof a.pb.gz b.pb.gz`). A sample whose node is missing from
 * `treeMap` counts under a frame named `(unknown)`. `timeNanos` is the
 * profile's `timestamp` (ms) in nanoseconds, 0 without one.
 * @throws TypeError when `heapProfile` has no `treeMap` object or `samples`
 *   array, or its `timestamp` is not an integer number of milliseconds whose
 *   nanoseconds fit in 64 signed bits.
 */
export function heapProfileToPprof(
  heapProfile: Pick<HeapProfile, 'treeMap' | 'samples'> & { timestamp?: number },
  options?: HeapProfileToPprofOptions,
): Profile;

/**
 * The profile encoded and gzipped (a `.pb.gz` file's contents). Encodes in
 * steps of a few milliseconds (the string table too) and lets the event loop
 * run between them; gzip runs off the main thread, as the steps come. Do not
 * change the profile until the promise settles.
 * @throws TypeError (as a rejection) when `profile` is not a pprof-format Profile.
 */
export function encode(profile: Profile): Promise<Buffer>;

/** The profile encoded and gzipped (a `.pb.gz` file's contents), in one go. */
export function encodeSync(profile: Profile): Buffer;

export { inUseHeapProfile, type InUseHeapProfileOptions } from './heap_inuse';
