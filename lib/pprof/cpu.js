'use strict';

// A CPU profile of the add-on (its samples, each with a stack and, when it
// was taken in a traced context, the trace and span ids) as a pprof profile.

const { Profile, Sample, Label, StringTable } = require('pprof-format');
const { nanos, times, position, INT64_MAX } = require('./range');
const { MAX_STACK_DEPTH, TRUNCATED, text, FrameTable, functionsAndLocations } = require('./tables');

// The frame the host puts on samples it took while the event loop waited.
const IDLE = '(idle)';
// The longest sampling interval a profile takes, in nanoseconds: 2^53 / 1000 µs.
const MAX_INTERVAL_NS = 2 ** 53;

function hexId(value) {
  if (Buffer.isBuffer(value)) return value.toString('hex');
  if (value instanceof Uint8Array) {
    return Buffer.from(value.buffer, value.byteOffset, value.byteLength).toString('hex');
  }
  return typeof value === 'string' && value.length > 0 ? value.toLowerCase() : undefined;
}

// The string labels a span-label source gives for one (trace, span) pair.
// Whatever the source does (throws, returns something that is not an object,
// has throwing getters), the pair gets either all of its non-empty string
// entries or none, and never a second trace_id or span_id.
function extraLabels(source, traceId, spanId, strings) {
  try {
    const got = source.labelsFor(traceId, spanId);
    if (got === null || typeof got !== 'object') return [];
    const label = [];
    for (const key of Object.keys(got)) {
      if (key === 'trace_id' || key === 'span_id' || key.length === 0) continue;
      const value = got[key];
      if (typeof value === 'string' && value.length > 0) label.push({ key: strings.dedup(key), str: strings.dedup(value) });
    }
    return label;
  } catch {
    return [];
  }
}

function spanLabelSource(options) {
  const source = options.spanLabels;
  if (source === undefined || source === null) return undefined;
  if ((typeof source !== 'object' && typeof source !== 'function') || typeof source.labelsFor !== 'function') {
    throw new TypeError('cpuProfileToPprof: spanLabels must be an object with a labelsFor(traceId, spanId) method');
  }
  return source;
}

function conversionDone(source) {
  if (source === undefined) return;
  try {
    if (typeof source.conversionDone === 'function') source.conversionDone();
  } catch {
    // The profile is complete; a source failing to tidy up does not undo it.
  }
}

function cpuProfileToPprof(profile, options) {
  if (profile === null || typeof profile !== 'object' || !Array.isArray(profile.stacktraces)) {
    throw new TypeError('cpuProfileToPprof: profile must be a CPU profile with a stacktraces array');
  }
  if (options === null || typeof options !== 'object') {
    throw new TypeError('cpuProfileToPprof: options must be an object with samplingIntervalMicroseconds');
  }
  const intervalUs = options.samplingIntervalMicroseconds;
  if (typeof intervalUs !== 'number' || !Number.isFinite(intervalUs) || intervalUs <= 0) {
    throw new TypeError('cpuProfileToPprof: samplingIntervalMicroseconds must be a positive number');
  }
  // Every integer up to 2^53 is exact as a number, the bound itself included;
  // anything larger would be a rounded period.
  const intervalNs = Math.round(intervalUs * 1000);
  if (intervalNs < 1 || intervalNs > MAX_INTERVAL_NS) {
    throw new TypeError('cpuProfileToPprof: samplingIntervalMicroseconds must be between 0.001 and 2^53 / 1000');
  }
  const sourceMaps = options.sourceMaps === true;
  const spanLabels = spanLabelSource(options);
  const start = nanos(profile.startTimeNanos, 'startTimeNanos');
  try {
    return convertCpu(profile, intervalNs, start, spanLabels, sourceMaps);
  } finally {
    conversionDone(spanLabels);
  }
}

// 30-bit hash of a stack's location ids (a small integer, which V8 keeps
// unboxed: cheaper as a key).
function hashIds(ids) {
  let h = 0x811c9dc5;
  for (let i = 0; i < ids.length; i++) h = Math.imul(h ^ ids[i], 0x01000193);
  return (h ^ (h >>> 30)) & 0x3fffffff;
}

function sameItems(a, b) {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

// The distinct stacks of a CPU profile as location ids (frame index + 1),
// innermost first, cut to MAX_STACK_DEPTH. The add-on builds one frame
// array per node of the host's call tree and shares it between samples
// (each sample gets a stacktrace array of its own), so a sample's innermost
// frame array nearly always tells its whole stack: the stacktrace first
// seen with that frame array is compared with the sample's, frame array by
// frame array, by identity. Any other stacktrace (new, or hand-made with
// shared frame arrays in another order) is read frame by frame and its
// stack found by its ids, so that identity is only ever a shortcut.
class StackTable {
  constructor(frames) {
    this.frames = frames;
    // Stacktrace arrays, each the first seen with its innermost frame
    // array, and their stacks.
    this.source = [];
    this.sourceStack = [];
    this.byLeaf = new Map(); // innermost frame array -> its source
    this.byHash = new Map(); // hash of ids -> stack, or array of stacks
    this.ids = []; // stack -> location ids
  }

  indexOf(stacktrace) {
    const leaf = stacktrace.length > 0 ? stacktrace[0] : undefined;
    const source = this.byLeaf.get(leaf);
    if (source !== undefined && sameItems(this.source[source], stacktrace)) return this.sourceStack[source];
    const stack = this.add(stacktrace);
    if (source === undefined && (leaf === undefined || (leaf !== null && typeof leaf === 'object'))) {
      this.byLeaf.set(leaf, this.source.length);
      this.source.push(stacktrace);
      this.sourceStack.push(stack);
    }
    return stack;
  }

  add(stacktrace) {
    const ids = this.idsOf(stacktrace);
    const h = hashIds(ids);
    const found = this.byHash.get(h);
    if (typeof found === 'number') {
      if (sameItems(this.ids[found], ids)) return found;
    } else if (found !== undefined) {
      for (const i of found) if (sameItems(this.ids[i], ids)) return i;
    }
    const index = this.ids.length;
    this.ids.push(ids);
    if (found === undefined) this.byHash.set(h, index);
    else if (typeof found === 'number') this.byHash.set(h, [found, index]);
    else found.push(index);
    return index;
  }

  // The location ids of a stack, its frames looked up by content.
  idsOf(stacktrace) {
    const length = stacktrace.length;
    const cut = length > MAX_STACK_DEPTH;
    const keep = cut ? MAX_STACK_DEPTH - 1 : length;
    const ids = new Array(cut ? MAX_STACK_DEPTH : length);
    for (let i = 0; i < keep; i++) ids[i] = this.frameOf(stacktrace[i]) + 1;
    if (cut) ids[keep] = this.frames.indexOf('', TRUNCATED, 0, 0) + 1;
    return ids;
  }

  frameOf(frame) {
    if (frame === null || typeof frame !== 'object') return this.frames.indexOf('unknown', 'anonymous', 0, 0);
    return this.frames.indexOf(text(frame[0], 'unknown'), text(frame[1], 'anonymous'), position(frame[2]), position(frame[3]));
  }
}

// The distinct (stack, pair) combinations of a CPU profile's samples, in
// the order of first appearance, with the number of samples of each; an
// open-addressing table of indices hashed by both numbers.
class SampleTable {
  constructor() {
    this.sampleStack = [];
    this.samplePair = [];
    this.counts = [];
    this.slots = new Int32Array(1024); // sample + 1, or 0 for a free slot
    this.mask = this.slots.length - 1;
  }

  add(stack, pair) {
    const { sampleStack, samplePair, slots, mask } = this;
    let i = pairHash(stack, pair) & mask;
    for (let e = slots[i]; e !== 0; e = slots[i]) {
      if (sampleStack[e - 1] === stack && samplePair[e - 1] === pair) {
        this.counts[e - 1] += 1;
        return;
      }
      i = (i + 1) & mask;
    }
    sampleStack.push(stack);
    samplePair.push(pair);
    this.counts.push(1);
    slots[i] = sampleStack.length;
    if (sampleStack.length * 2 > slots.length) this.grow();
  }

  grow() {
    const slots = new Int32Array(this.slots.length * 2);
    const mask = slots.length - 1;
    for (let k = 0; k < this.sampleStack.length; k++) {
      let i = pairHash(this.sampleStack[k], this.samplePair[k]) & mask;
      while (slots[i] !== 0) i = (i + 1) & mask;
      slots[i] = k + 1;
    }
    this.slots = slots;
    this.mask = mask;
  }
}

function pairHash(a, b) {
  const h = Math.imul(a ^ Math.imul(b, 0x9e3779b1), 0x85ebca6b);
  return h ^ (h >>> 15);
}

// The distinct (trace, span) pairs of a CPU profile, each with its labels.
class PairTable {
  constructor(strings, spanLabels) {
    this.strings = strings;
    this.spanLabels = spanLabels;
    this.traceKey = strings.dedup('trace_id');
    this.spanKey = strings.dedup('span_id');
    this.byKey = new Map(); // `${trace}/${span}` -> pair
    this.labels = []; // pair -> Labels
    // The ids of the last sample looked up, since consecutive samples
    // mostly come from the same span.
    this.lastTrace = undefined;
    this.lastSpan = undefined;
    this.lastPair = -1;
  }

  // The pair of a sample's ids, or -1 for a sample without ids.
  indexOf(trace, span) {
    if (trace === undefined && span === undefined) return -1;
    if (sameId(trace, this.lastTrace) && sameId(span, this.lastSpan)) return this.lastPair;
    const pair = this.add(hexId(trace), hexId(span));
    this.lastTrace = trace;
    this.lastSpan = span;
    this.lastPair = pair;
    return pair;
  }

  add(traceId, spanId) {
    if (traceId === undefined && spanId === undefined) return -1;
    const key = `${traceId}/${spanId}`;
    let pair = this.byKey.get(key);
    if (pair !== undefined) return pair;
    pair = this.labels.length;
    this.byKey.set(key, pair);
    const { strings } = this;
    const label = [];
    if (traceId !== undefined) label.push(new Label({ key: this.traceKey, str: strings.dedup(traceId) }));
    if (spanId !== undefined) label.push(new Label({ key: this.spanKey, str: strings.dedup(spanId) }));
    if (this.spanLabels !== undefined && traceId !== undefined && spanId !== undefined) {
      for (const extra of extraLabels(this.spanLabels, traceId, spanId, strings)) label.push(new Label(extra));
    }
    this.labels.push(label);
    return pair;
  }
}

// Whether two ids taken from samples are the same: the same value, or
// Buffers with the same bytes.
function sameId(a, b) {
  if (a === b) return true;
  if (!(a instanceof Uint8Array) || !(b instanceof Uint8Array) || a.length !== b.length || a.length > 64) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

function convertCpu(profile, intervalNs, start, spanLabels, sourceMaps) {
  const strings = new StringTable();
  const frames = new FrameTable();
  const stacks = new StackTable(frames);
  const pairs = new PairTable(strings, spanLabels);
  const input = profile.stacktraces;
  const noFrames = [];
  const noLabels = [];

  // One pprof sample per distinct (stack, pair), in the order of first
  // appearance; pair -1 for samples without ids.
  const grouped = new SampleTable();
  for (let n = 0; n < input.length; n++) {
    const entry = input[n];
    const isObject = entry !== null && typeof entry === 'object';
    const stack = stacks.indexOf(isObject && Array.isArray(entry.stacktrace) ? entry.stacktrace : noFrames);
    grouped.add(stack, isObject ? pairs.indexOf(entry.traceId, entry.spanId) : -1);
  }
  const { sampleStack, samplePair, counts } = grouped;

  const lastEntry = input.length > 0 ? input[input.length - 1] : undefined;
  const last = lastEntry !== undefined
    ? nanos(lastEntry !== null && typeof lastEntry === 'object' ? lastEntry.timestamp : undefined, 'timestamp')
    : start;
  const duration = last > start ? last - start : 0n;
  if (duration > INT64_MAX) throw new TypeError('the profile lasts longer than 64 bits of nanoseconds hold');

  // Values: samples, wall time (one interval each) and CPU time (the same,
  // but none for samples taken while the loop waited).
  const idle = stacks.ids.map((ids) => ids.length > 0 && frames.name[ids[0] - 1] === IDLE);
  const samples = new Array(counts.length);
  for (let i = 0; i < counts.length; i++) {
    const ids = stacks.ids[sampleStack[i]];
    const count = counts[i];
    const wall = times(count, intervalNs);
    samples[i] = new Sample({
      locationId: ids,
      value: [count, wall, idle[sampleStack[i]] ? 0 : wall],
      label: samplePair[i] < 0 ? noLabels : pairs.labels[samplePair[i]],
    });
  }

  const { functions, locations } = functionsAndLocations(frames, strings, sourceMaps);
  const nanoseconds = strings.dedup('nanoseconds');
  const cpu = strings.dedup('cpu');
  const wallType = { type: strings.dedup('wall'), unit: nanoseconds };
  return new Profile({
    sampleType: [
      { type: strings.dedup('samples'), unit: strings.dedup('count') },
      wallType,
      { type: cpu, unit: nanoseconds },
    ],
    defaultSampleType: cpu,
    sample: samples,
    location: locations,
    function: functions,
    stringTable: strings,
    timeNanos: start,
    durationNanos: duration,
    periodType: wallType,
    period: intervalNs,
  });
}

module.exports = { cpuProfileToPprof };
