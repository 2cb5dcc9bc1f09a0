'use strict';

// Turns spanprof's CPU and heap profiles into pprof profiles (the protobuf
// format that `go tool pprof` and continuous-profiling back ends read), and
// writes them gzipped, as those tools expect.

const zlib = require('node:zlib');
const { promisify } = require('node:util');
const { Profile, Sample, Label, Location, Line, Function: PprofFunction, StringTable, emptyTableToken } = require('pprof-format');
const { resolverFor } = require('./source_maps');

const gzip = promisify(zlib.gzip);

// pprof stores each sample's stack whole, so a stack deeper than this keeps
// its innermost MAX_STACK_DEPTH - 1 frames under one marker frame.
const MAX_STACK_DEPTH = 512;
const TRUNCATED = '(truncated)';
// The frame the host puts on samples it took while the event loop waited.
const IDLE = '(idle)';

const INT64_MAX = 2n ** 63n - 1n;
const INT64_MIN = -(2n ** 63n);

const text = (value, fallback) => (typeof value === 'string' && value.length > 0 ? value : fallback);
// Line and column numbers as pprof's int64 fields take them; anything that is
// not a positive integer reads as 0 (unknown).
const position = (value) => (Number.isSafeInteger(value) && value > 0 ? value : 0);

// The distinct frames of a profile, by [script, name, line, column]; a
// frame's index is its Function's and its Location's id less one. Frames
// are found by their position first, in an open-addressing table of
// indices hashed by line and column (no strings hashed), and then by
// comparing strings: the add-on makes new strings for each node of the
// host's call tree, so hashing them would read every one in full. A
// position with many frames (natives all sit at 0:0) keeps its first
// CROWDED in the table and finds the others by name in a Map.
const CROWDED = 8;

function positionHash(l, c) {
  const h = Math.imul((l | 0) ^ Math.imul(c | 0, 0x9e3779b1), 0x85ebca6b);
  return h ^ (h >>> 15);
}

class FrameTable {
  constructor() {
    this.script = [];
    this.name = [];
    this.line = [];
    this.column = [];
    this.slots = new Int32Array(1024); // frame index + 1, or 0 for a free slot
    this.mask = this.slots.length - 1;
    this.inSlots = 0;
    this.crowded = undefined; // `${l}:${c}:${s}\0${n}` -> index, for the frames past CROWDED at a position
  }

  indexOf(s, n, l, c) {
    const { script, name, line, column, slots, mask } = this;
    let i = positionHash(l, c) & mask;
    let atPosition = 0;
    for (let e = slots[i]; e !== 0; e = slots[i]) {
      const k = e - 1;
      if (line[k] === l && column[k] === c) {
        if (script[k] === s && name[k] === n) return k;
        atPosition += 1;
      }
      i = (i + 1) & mask;
    }
    if (atPosition >= CROWDED) return this.crowdedIndexOf(s, n, l, c);
    const index = this.add(s, n, l, c);
    slots[i] = index + 1;
    this.inSlots += 1;
    if (this.inSlots * 2 > slots.length) this.grow();
    return index;
  }

  crowdedIndexOf(s, n, l, c) {
    if (this.crowded === undefined) this.crowded = new Map();
    const key = `${l}:${c}:${s}\0${n}`;
    let index = this.crowded.get(key);
    if (index === undefined) this.crowded.set(key, index = this.add(s, n, l, c));
    return index;
  }

  add(s, n, l, c) {
    this.script.push(s);
    this.name.push(n);
    this.line.push(l);
    this.column.push(c);
    return this.script.length - 1;
  }

  grow() {
    const old = this.slots;
    const slots = new Int32Array(old.length * 2);
    const mask = slots.length - 1;
    for (let j = 0; j < old.length; j++) {
      const e = old[j];
      if (e === 0) continue;
      let i = positionHash(this.line[e - 1], this.column[e - 1]) & mask;
      while (slots[i] !== 0) i = (i + 1) & mask;
      slots[i] = e;
    }
    this.slots = slots;
    this.mask = mask;
  }
}

// Functions and Locations of the frames, one each, with their original
// positions where `sourceMaps` is on and the script's map knows the frame.
// Frames are resolved script by script, so that each map is read once.
function functionsAndLocations(frames, strings, sourceMaps) {
  const count = frames.script.length;
  const file = frames.script.slice();
  const name = frames.name.slice();
  const line = frames.line.slice();
  const column = frames.column.slice();
  if (sourceMaps) {
    const byScript = new Map();
    for (let i = 0; i < count; i++) {
      const list = byScript.get(file[i]);
      if (list === undefined) byScript.set(file[i], [i]);
      else list.push(i);
    }
    for (const [script, list] of byScript) {
      const resolve = resolverFor(script);
      if (resolve === undefined) continue;
      for (const i of list) {
        const found = resolve(line[i], column[i]);
        if (found === undefined) continue;
        file[i] = found.file;
        line[i] = found.line;
        column[i] = column[i] > 0 ? found.column : 0;
        if (found.name !== undefined && found.name.length > 0) name[i] = found.name;
      }
    }
  }
  const functions = new Array(count);
  const locations = new Array(count);
  for (let i = 0; i < count; i++) {
    const id = i + 1;
    const nameId = strings.dedup(name[i]);
    functions[i] = new PprofFunction({ id, name: nameId, systemName: nameId, filename: strings.dedup(file[i]), startLine: line[i] });
    locations[i] = new Location({ id, line: [new Line({ functionId: id, line: line[i], column: column[i] })] });
  }
  return { functions, locations };
}

function hexId(value) {
  if (Buffer.isBuffer(value)) return value.toString('hex');
  if (value instanceof Uint8Array) {
    return Buffer.from(value.buffer, value.byteOffset, value.byteLength).toString('hex');
  }
  return typeof value === 'string' && value.length > 0 ? value.toLowerCase() : undefined;
}

// A decimal string of nanoseconds within pprof's int64 fields.
function nanos(decimal, what) {
  if (typeof decimal === 'string' && /^-?[0-9]{1,20}$/.test(decimal)) {
    const value = BigInt(decimal);
    if (value >= INT64_MIN && value <= INT64_MAX) return value;
  }
  throw new TypeError(`${what} must be a decimal string of nanoseconds within 64 bits`);
}

// count * each as a pprof value: a number while exact, else a bigint.
function times(count, each) {
  const value = count * each;
  if (Number.isSafeInteger(value)) return value;
  const big = BigInt(count) * BigInt(each);
  if (big > INT64_MAX) throw new TypeError('a sample value exceeds 64 bits');
  return big;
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
  const intervalNs = Math.round(intervalUs * 1000);
  if (intervalNs < 1 || !Number.isSafeInteger(intervalNs)) {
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

function heapTimeNanos(timestamp) {
  if (timestamp === undefined || timestamp === null) return 0n;
  if (typeof timestamp !== 'number' || !Number.isSafeInteger(timestamp)) {
    throw new TypeError('heapProfileToPprof: timestamp must be an integer number of milliseconds');
  }
  const value = BigInt(timestamp) * 1000000n;
  if (value > INT64_MAX || value < INT64_MIN) {
    throw new TypeError('heapProfileToPprof: timestamp must be within 64 bits of nanoseconds');
  }
  return value;
}

const nodeKey = (id) => (typeof id === 'string' ? id : typeof id === 'number' ? String(id) : undefined);

function heapProfileToPprof(heapProfile, options) {
  if (heapProfile === null || typeof heapProfile !== 'object' || !Array.isArray(heapProfile.samples)
      || heapProfile.treeMap === null || typeof heapProfile.treeMap !== 'object') {
    throw new TypeError('heapProfileToPprof: heapProfile must be a heap profile with treeMap and samples');
  }
  if (options !== undefined && (options === null || typeof options !== 'object')) {
    throw new TypeError('heapProfileToPprof: options must be an object');
  }
  const sourceMaps = options !== undefined && options.sourceMaps === true;
  const timeNanos = heapTimeNanos(heapProfile.timestamp);
  const { treeMap } = heapProfile;
  const own = (key) => (key !== undefined && Object.prototype.hasOwnProperty.call(treeMap, key) ? treeMap[key] : undefined);
  const strings = new StringTable();
  const frames = new FrameTable();

  // Samples merge by node: one pprof sample per allocation-tree node, with
  // the number of heap samples and their bytes.
  const byNode = new Map();
  for (const s of heapProfile.samples) {
    const key = s !== null && typeof s === 'object' ? nodeKey(s.nodeId) : undefined;
    const size = s !== null && typeof s === 'object' && Number.isSafeInteger(s.size) && s.size > 0 ? s.size : 0;
    const k = key === undefined ? '' : key;
    const found = byNode.get(k);
    if (found === undefined) byNode.set(k, { key, objects: 1, bytes: size });
    else {
      found.objects += 1;
      found.bytes += size;
    }
  }

  // Nodes resolved once each into { frame, parent } records, so that the
  // stacks of many nodes of one deep branch walk records, not the tree.
  const records = new Map();
  const recordOf = (key) => {
    let record = records.get(key);
    if (record !== undefined) return record;
    const node = own(key);
    if (node === undefined || node === null || typeof node !== 'object') return null;
    record = {
      frame: frames.indexOf(text(node.scriptName, 'unknown'), text(node.name, 'anonymous'), position(node.lineNumber), 0),
      parentKey: nodeKey(node.parentId),
      parent: undefined,
    };
    records.set(key, record);
    return record;
  };
  // A walk never takes more steps than there are nodes, also when a damaged
  // tree links a node back to one of its descendants.
  const nodeCount = Object.keys(treeMap).length;

  const samples = [];
  for (const { key, objects, bytes } of byNode.values()) {
    let record = key === undefined ? null : recordOf(key);
    const ids = [];
    if (record === null) {
      // A sample whose node is not in the tree still counts its bytes.
      ids.push(frames.indexOf('unknown', '(unknown)', 0, 0) + 1);
    }
    for (let depth = 0; record !== null && depth < nodeCount; depth++) {
      if (record.parent === undefined) record.parent = recordOf(record.parentKey);
      if (ids.length === MAX_STACK_DEPTH - 1 && record.parent !== null && depth + 1 < nodeCount) {
        ids.push(frames.indexOf('', TRUNCATED, 0, 0) + 1);
        break;
      }
      ids.push(record.frame + 1);
      record = record.parent;
    }
    samples.push({ locationId: ids, value: [objects, bytes] });
  }

  const { functions, locations } = functionsAndLocations(frames, strings, sourceMaps);
  const space = strings.dedup('space');
  const bytesUnit = strings.dedup('bytes');
  return new Profile({
    sampleType: [
      { type: strings.dedup('objects'), unit: strings.dedup('count') },
      { type: space, unit: bytesUnit },
    ],
    defaultSampleType: space,
    sample: samples,
    location: locations,
    function: functions,
    stringTable: strings,
    timeNanos,
    periodType: { type: space, unit: bytesUnit },
  });
}

// Work per encoding step of `encode`: location ids, values and labels.
const ENCODE_STEP = 100000;
const yieldToLoop = () => new Promise((resolve) => setImmediate(resolve));

// Encodes a repeated field's elements in steps of about ENCODE_STEP, each
// as a Profile holding only those elements; protobuf appends repeated fields
// that come in several parts, so the parts concatenate into one profile.
async function encodeInSteps(parts, field, elements, weight) {
  const empty = new StringTable(emptyTableToken);
  for (let from = 0; from < elements.length;) {
    let to = from;
    for (let work = 0; to < elements.length && work < ENCODE_STEP; to++) work += weight(elements[to]);
    parts.push(new Profile({ [field]: elements.slice(from, to), stringTable: empty }).encode());
    from = to;
    await yieldToLoop();
  }
}

async function encode(profile) {
  if (profile === null || typeof profile !== 'object' || !Array.isArray(profile.sample)
      || !Array.isArray(profile.location) || !Array.isArray(profile.function)) {
    throw new TypeError('encode: profile must be a pprof-format Profile');
  }
  const parts = [new Profile({ ...profile, sample: [], location: [], function: [] }).encode()];
  await yieldToLoop();
  await encodeInSteps(parts, 'sample', profile.sample, (s) => 4 + s.locationId.length + s.value.length + 4 * s.label.length);
  await encodeInSteps(parts, 'location', profile.location, (l) => 4 + 4 * l.line.length);
  await encodeInSteps(parts, 'function', profile.function, () => 6);
  const whole = Buffer.concat(parts);
  parts.length = 0;
  return gzip(whole);
}

function encodeSync(profile) {
  return zlib.gzipSync(profile.encode());
}

module.exports = { cpuProfileToPprof, heapProfileToPprof, encode, encodeSync, MAX_STACK_DEPTH };
module.exports.inUseHeapProfile = require('./pprof/heap_inuse.js').inUseHeapProfile;
