'use strict';

// How spanprof/continuous and spanprof/http build their files, so that a
// pushed and a pulled profile of the same work are the same profile, and the
// profile spanprof/pprof makes: cpuProfileBuffer turns one collected CPU
// profile into a gzipped pprof file with its trace, span and label tags,
// heapInUseBuffer reads the in-use heap into one. The encoding lets the event
// loop run between its steps. Internal: not part of the package's documented
// surface.

const { cpuProfileToPprof } = require('./pprof/cpu');
const { encode } = require('./pprof/encode');
const { inUseHeapProfile } = require('./pprof/heap_inuse');

/**
 * The CPU profile of one period that is collected in parts (consecutive
 * collects of one profiler, which leave no gap between them): add() each part
 * as it comes, finish() gives the period's pprof profile, converted by
 * cpuProfileToPprof as one recording. options: { samplingIntervalMicroseconds,
 * sourceMaps, spanLabels } (checked by the caller).
 */
class CpuPeriod {
  constructor(options) {
    this.intervalUs = options.samplingIntervalMicroseconds;
    this.sourceMaps = options.sourceMaps === true;
    this.spanLabels = options.spanLabels === null ? undefined : options.spanLabels;
    this.start = undefined;
    this.stacktraces = [];
    // The span-label source's answers, asked for when a part comes in: a
    // source that keeps ended spans for a while only (SpanLabelProcessor's
    // window) may have forgotten them by the period's end.
    this.labels = new Map();
  }

  /** Folds one collected CPU profile into the period. */
  async add(profile) {
    if (profile === null || typeof profile !== 'object' || !Array.isArray(profile.stacktraces)) {
      throw new TypeError('CPU profile must have a stacktraces array');
    }
    if (this.start === undefined) this.start = profile.startTimeNanos;
    const into = this.stacktraces;
    const source = this.spanLabels;
    let lastTrace;
    let lastSpan;
    for (const entry of profile.stacktraces) {
      into.push(entry);
      if (source === undefined || entry === null || typeof entry !== 'object') continue;
      const { traceId, spanId } = entry;
      if ((traceId === undefined && spanId === undefined) || (traceId === lastTrace && spanId === lastSpan)) continue;
      lastTrace = traceId;
      lastSpan = spanId;
      const key = `${idText(traceId)}/${idText(spanId)}`;
      if (!this.labels.has(key)) this.labels.set(key, labelsNow(source, idText(traceId), idText(spanId)));
    }
  }

  /**
   * The period's pprof profile; the next add() begins a new period.
   * `endTimeNanos` (a bigint, optional): when the recording ended, so that
   * the profile lasts to then and not only to its last sample. With nothing
   * added, an empty profile starting then.
   */
  async finish(endTimeNanos) {
    const ended = typeof endTimeNanos === 'bigint' ? endTimeNanos : undefined;
    const start = this.start !== undefined ? this.start : String(ended !== undefined ? ended : 0n);
    const recording = { startTimeNanos: start, stacktraces: this.stacktraces };
    const labels = this.labels;
    this.start = undefined;
    this.stacktraces = [];
    this.labels = new Map();
    const source = this.spanLabels;
    const options = { samplingIntervalMicroseconds: this.intervalUs, sourceMaps: this.sourceMaps };
    if (source !== undefined) options.spanLabels = { labelsFor: (t, s) => labels.get(`${t}/${s}`) };
    let profile;
    try {
      profile = cpuProfileToPprof(recording, options);
    } finally {
      if (source !== undefined) {
        try {
          if (typeof source.conversionDone === 'function') source.conversionDone();
        } catch {
          // The profile is complete; a source failing to tidy up does not undo it.
        }
      }
    }
    if (ended !== undefined) {
      const lasts = ended - BigInt(profile.timeNanos);
      if (lasts > BigInt(profile.durationNanos)) profile.durationNanos = lasts;
    }
    return profile;
  }

  /** One recording, start to end: add() and finish() in one. */
  async convert(profile, endTimeNanos) {
    this.start = undefined;
    this.stacktraces = [];
    this.labels = new Map();
    await this.add(profile);
    return this.finish(endTimeNanos);
  }
}

// An id as the conversion hands it to a span-label source: bytes as
// lowercase hex, text in lowercase.
function idText(value) {
  if (value instanceof Uint8Array) {
    return (Buffer.isBuffer(value) ? value : Buffer.from(value.buffer, value.byteOffset, value.byteLength)).toString('hex');
  }
  return typeof value === 'string' && value.length > 0 ? value.toLowerCase() : undefined;
}

// What the source says of a pair now, as a plain copy of its string entries
// (nothing, whatever the source throws).
function labelsNow(source, traceId, spanId) {
  try {
    const got = source.labelsFor(traceId, spanId);
    if (got === null || typeof got !== 'object') return undefined;
    const copy = {};
    for (const key of Object.keys(got)) {
      const value = got[key];
      if (typeof value === 'string') copy[key] = value;
    }
    return copy;
  } catch {
    return undefined;
  }
}

function createCpuConverter(options) {
  return new CpuPeriod(options);
}

/**
 * The .pb.gz file of one collected CPU profile (a profile object of
 * profiling.collect or profiling.stop). options: { samplingIntervalMicroseconds,
 * sourceMaps, spanLabels } as cpuProfileToPprof takes them, and optionally
 * `endTimeNanos` (a bigint: when the recording ended, for durationNanos).
 */
async function cpuProfileBuffer(profile, options) {
  const pprof = await new CpuPeriod(options).convert(profile, options.endTimeNanos);
  return encode(pprof);
}

/**
 * The .pb.gz file of the in-use heap of this thread (inuse_objects,
 * inuse_space). options: { sourceMaps }. Rejects with an Error of code
 * ERR_HEAP_SAMPLING_NOT_RUNNING when heap sampling is not running here.
 */
async function heapInUseBuffer(options) {
  const pprof = inUseHeapProfile({ sourceMaps: options !== undefined && options !== null && options.sourceMaps === true });
  return encode(pprof);
}

module.exports = { cpuProfileBuffer, heapInUseBuffer, createCpuConverter };
