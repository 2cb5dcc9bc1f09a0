'use strict';

// A CPU profile of the add-on (its samples, each with a stack and, when it
// was taken in a traced context, the trace and span ids) as a pprof profile.

const { Profile, Sample, Label } = require('pprof-format');
const { nanos, times, position, INT64_MAX } = require('./range');
const { MAX_STACK_DEPTH, TRUNCATED, text, FrameTable, functionsAndLocations } = require('./tables');
const { newStringTable, appendString } = require('./strings');

// The frame the host puts on samples it took while the event loop waited,
// as the add-on gives it.
const IDLE = '(idle)';
const IDLE_FRAME = ['unknown', IDLE, 0, 0];
// The longest sampling interval a profile takes, in nanoseconds: 2^53 / 1000 µs.
const MAX_INTERVAL_NS = 2 ** 53;

// A sample stands for the time since the sample before it, but for at most
// max(GAP_INTERVALS intervals, GAP_FLOOR_NS): the rest of a longer gap in
// the samples is time the host took no sample in, which the file gives to
// (idle) (a loop that blocks the profiling signal while it waits leaves such
// gaps, followed by one sample when it wakes up).
const GAP_INTERVALS = 4;
const GAP_FLOOR_NS = 20000000;

const hexText = (bytes) => (Buffer.isBuffer(bytes) ? bytes : Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength)).toString('hex');

// An id as the add-on gives it (a Buffer), or as bytes read from hex text;
// other text as lowercase text; undefined for anything else.
function idOf(value) {
  if (value instanceof Uint8Array) return value;
  if (typeof value !== 'string' || value.length === 0) return undefined;
  const text = value.toLowerCase();
  return text.length % 2 === 0 && /^[0-9a-f]*$/.test(text) ? Buffer.from(text, 'hex') : text;
}

function bytesHash(h, bytes) {
  for (let i = 0; i < bytes.length; i++) h = Math.imul(h ^ bytes[i], 0x01000193);
  return h;
}

function sameBytes(pool, at, bytes) {
  for (let j = 0; j < bytes.length; j++) if (pool[at + j] !== bytes[j]) return false;
  return true;
}

// Byte strings in one growing array, each found again by its hash through an
// open-addressing table; `value[k]` is what the k-th one stands for.
class BytesTable {
  constructor() {
    this.slots = new Int32Array(2048); // per slot: entry + 1 (0: free), and the entry's hash
    this.mask = 1023;
    // Per entry: where its bytes begin in `pool`, where its second part
    // begins (for entries of two parts), and where they end.
    this.meta = new Int32Array(3 * 1024);
    this.value = [];
    this.pool = new Uint8Array(16384);
    this.used = 0;
    this.slot = 0; // the free slot the last find stopped at
  }

  // The entry of bytes a (and b, if given: the two parts apart), or -1.
  find(h, a, b) {
    const { slots, mask, pool, meta } = this;
    const length = a.length + (b === undefined ? 0 : b.length);
    let i = h & mask;
    for (let e = slots[2 * i]; e !== 0; e = slots[2 * i]) {
      if (slots[2 * i + 1] === h) {
        const k = 3 * (e - 1);
        const at = meta[k];
        if (meta[k + 2] - at === length && meta[k + 1] - at === a.length
            && sameBytes(pool, at, a) && (b === undefined || sameBytes(pool, at + a.length, b))) return e - 1;
      }
      i = (i + 1) & mask;
    }
    this.slot = i;
    return -1;
  }

  // Adds a (and b) after a find that missed, with its value.
  add(h, a, b, value) {
    const length = a.length + (b === undefined ? 0 : b.length);
    if (this.used + length > this.pool.length) {
      const pool = new Uint8Array(Math.max(this.pool.length * 2, this.used + length));
      pool.set(this.pool.subarray(0, this.used));
      this.pool = pool;
    }
    const k = this.value.length;
    if (3 * k + 3 > this.meta.length) {
      const meta = new Int32Array(this.meta.length * 2);
      meta.set(this.meta);
      this.meta = meta;
    }
    const { pool } = this;
    let at = this.used;
    for (let j = 0; j < a.length; j++) pool[at++] = a[j];
    if (b !== undefined) for (let j = 0; j < b.length; j++) pool[at++] = b[j];
    this.meta[3 * k] = this.used;
    this.meta[3 * k + 1] = this.used + a.length;
    this.meta[3 * k + 2] = at;
    this.used = at;
    this.value.push(value);
    this.slots[2 * this.slot] = k + 1;
    this.slots[2 * this.slot + 1] = h;
    if ((k + 1) * 2 > this.mask + 1) this.grow();
    return k;
  }

  grow() {
    const old = this.slots;
    const slots = new Int32Array(old.length * 2);
    const mask = (slots.length >> 1) - 1;
    for (let j = 0; j < old.length; j += 2) {
      if (old[j] === 0) continue;
      let i = old[j + 1] & mask;
      while (slots[2 * i] !== 0) i = (i + 1) & mask;
      slots[2 * i] = old[j];
      slots[2 * i + 1] = old[j + 1];
    }
    this.slots = slots;
    this.mask = mask;
  }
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

  // The index of the (stack, pair) entry, its count raised by `count`.
  add(stack, pair, count) {
    const { sampleStack, samplePair, slots, mask } = this;
    let i = pairHash(stack, pair) & mask;
    for (let e = slots[i]; e !== 0; e = slots[i]) {
      if (sampleStack[e - 1] === stack && samplePair[e - 1] === pair) {
        this.counts[e - 1] += count;
        return e - 1;
      }
      i = (i + 1) & mask;
    }
    sampleStack.push(stack);
    samplePair.push(pair);
    this.counts.push(count);
    slots[i] = sampleStack.length;
    if (sampleStack.length * 2 > slots.length) this.grow();
    return sampleStack.length - 1;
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

// The distinct (trace, span) pairs of a CPU profile, and then their labels.
// Pairs of two byte ids (the add-on's Buffers, or hex text) are found by
// their bytes, and each trace once; pairs with a missing id or an id that is
// not hex are found by their text. The labels are made once the samples are
// read (`labelsOf`): the hex text of all ids comes from one conversion of
// the bytes kept, each id a part of it.
class PairTable {
  constructor(strings, spanLabels) {
    this.strings = strings;
    this.spanLabels = spanLabels;
    this.byBytes = new BytesTable(); // trace and span bytes -> pair
    this.traces = new BytesTable(); // trace bytes -> its trace
    this.byText = undefined; // `${trace}/${span}` -> pair
    // Per pair: its entry in byBytes and the entry of its trace in traces,
    // or -1 and its texts.
    this.pairEntry = [];
    this.pairTrace = [];
    this.pairTexts = [];
    // The ids of the last sample looked up, since consecutive samples
    // mostly come from the same span.
    this.lastTrace = undefined;
    this.lastSpan = undefined;
    this.lastPair = -1;
  }

  // The pair of a sample's ids, or -1 for a sample without ids.
  indexOf(trace, span) {
    if (trace === undefined && span === undefined) return -1;
    if (sameId(span, this.lastSpan) && sameId(trace, this.lastTrace)) return this.lastPair;
    const t = idOf(trace);
    const s = idOf(span);
    let pair;
    if (t instanceof Uint8Array && s instanceof Uint8Array) {
      const h = bytesHash(bytesHash(0x811c9dc5, t) ^ t.length, s) & 0x3fffffff;
      const found = this.byBytes.find(h, t, s);
      pair = found >= 0 ? this.byBytes.value[found] : this.add(h, t, s);
    } else {
      pair = this.addText(t instanceof Uint8Array ? hexText(t) : t, s instanceof Uint8Array ? hexText(s) : s);
    }
    this.lastTrace = trace;
    this.lastSpan = span;
    this.lastPair = pair;
    return pair;
  }

  add(h, t, s) {
    const { traces } = this;
    const th = bytesHash(0x811c9dc5, t) & 0x3fffffff;
    const known = traces.find(th, t, undefined);
    const pair = this.pairEntry.length;
    this.pairTrace.push(known >= 0 ? known : traces.add(th, t, undefined, 0));
    this.pairEntry.push(this.byBytes.add(h, t, s, pair));
    this.pairTexts.push(undefined);
    return pair;
  }

  addText(traceId, spanId) {
    if (traceId === undefined && spanId === undefined) return -1;
    if (this.byText === undefined) this.byText = new Map();
    const key = `${traceId}/${spanId}`;
    let pair = this.byText.get(key);
    if (pair !== undefined) return pair;
    pair = this.pairEntry.length;
    this.pairEntry.push(-1);
    this.pairTrace.push(-1);
    this.pairTexts.push([traceId, spanId]);
    this.byText.set(key, pair);
    return pair;
  }

  // The labels of every pair, in the order the pairs were first seen (which
  // is the order the span-label source is asked in).
  labelsOf() {
    const { strings, pairEntry, pairTrace, pairTexts } = this;
    const traceKey = strings.dedup('trace_id');
    const spanKey = strings.dedup('span_id');
    const hexOf = (table) => Buffer.from(table.pool.buffer, table.pool.byteOffset, table.used).toString('hex');
    const pairHex = this.byBytes.used > 0 ? hexOf(this.byBytes) : '';
    const traceHex = this.traces.used > 0 ? hexOf(this.traces) : '';
    const traceLabels = new Array(this.traces.value.length);
    const pairMeta = this.byBytes.meta;
    const traceMeta = this.traces.meta;
    const labels = new Array(pairEntry.length);
    for (let pair = 0; pair < pairEntry.length; pair++) {
      let label;
      let traceId;
      let spanId;
      if (pairEntry[pair] >= 0) {
        const k = pairTrace[pair];
        let traceLabel = traceLabels[k];
        if (traceLabel === undefined) {
          traceId = traceHex.substring(2 * traceMeta[3 * k], 2 * traceMeta[3 * k + 2]);
          traceLabels[k] = traceLabel = new Label({ key: traceKey, str: appendString(strings, traceId) });
        } else {
          traceId = strings.strings[traceLabel.str];
        }
        const e = 3 * pairEntry[pair];
        spanId = pairHex.substring(2 * pairMeta[e + 1], 2 * pairMeta[e + 2]);
        label = [traceLabel, new Label({ key: spanKey, str: appendString(strings, spanId) })];
      } else {
        [traceId, spanId] = pairTexts[pair];
        label = [];
        if (traceId !== undefined) label.push(new Label({ key: traceKey, str: strings.dedup(traceId) }));
        if (spanId !== undefined) label.push(new Label({ key: spanKey, str: strings.dedup(spanId) }));
      }
      if (this.spanLabels !== undefined && traceId !== undefined && spanId !== undefined) {
        for (const extra of extraLabels(this.spanLabels, traceId, spanId, strings)) label.push(new Label(extra));
      }
      labels[pair] = label;
    }
    return labels;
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

// The sample timestamps as nanoseconds since the profile's start, numbers.
// Timestamps of one profile share their leading digits with its start, so
// the last 15 digits are read as a number; others (of another length or
// other leading digits, or of a negative start) are read as BigInt.
class Clock {
  constructor(startText, start) {
    this.start = start;
    this.length = startText.length;
    this.cut = Math.max(0, this.length - 15);
    this.prefix = startText.charCodeAt(0) === 45 /* - */ ? undefined : startText.slice(0, this.cut);
    this.base = Number(startText.slice(this.cut));
    // Whether every offset read so far is a safe integer (offsets before the
    // start count as 0, so only those past 2^53 ns, 104 days, are not).
    this.exact = true;
  }

  offsetOf(timestamp) {
    const { length, prefix } = this;
    if (prefix !== undefined && typeof timestamp === 'string' && timestamp.length === length && timestamp.startsWith(prefix)) {
      let value = 0;
      let k = this.cut;
      for (; k < length; k++) {
        const digit = timestamp.charCodeAt(k) - 48;
        if (digit < 0 || digit > 9) break;
        value = value * 10 + digit;
      }
      if (k === length) return value - this.base;
    }
    const offset = this.exactOffsetOf(timestamp);
    if (offset > MAX_SAFE) this.exact = false;
    return Number(offset);
  }

  exactOffsetOf(timestamp) {
    return nanos(timestamp, 'timestamp') - this.start;
  }
}

const MAX_SAFE = BigInt(Number.MAX_SAFE_INTEGER);


// Gives each sample the time since the one before it in time order (the
// first: since the start) into wall[its entry], up to `cap`, and returns what
// longer gaps leave over. `offsets` (0 or more) are numbers or bigints, `zero` and `cap`
// the same kind, as are the sums in `wall`. `order` is null when the samples
// are in time order already.
function spreadTime(offsets, order, entryOf, wall, cap, zero) {
  let previous = zero;
  let rest = zero;
  for (let k = 0; k < offsets.length; k++) {
    const n = order === null ? k : order[k];
    const t = offsets[n];
    const gap = t - previous;
    previous = t;
    if (gap > cap) {
      wall[entryOf[n]] += cap;
      rest += gap - cap;
    } else {
      wall[entryOf[n]] += gap;
    }
  }
  return rest;
}

// Sample indices in time order, equal times in the host's order.
function timeOrder(offsets) {
  const order = Array.from({ length: offsets.length }, (_, i) => i);
  return order.sort((a, b) => (offsets[a] < offsets[b] ? -1 : offsets[a] > offsets[b] ? 1 : a - b));
}

function convertCpu(profile, intervalNs, start, spanLabels, sourceMaps) {
  const strings = newStringTable();
  const frames = new FrameTable();
  const stacks = new StackTable(frames);
  const pairs = new PairTable(strings, spanLabels);
  const input = profile.stacktraces;
  const noFrames = [];
  const clock = new Clock(profile.startTimeNanos, start);

  // One pprof sample per distinct (stack, pair), in the order of first
  // appearance; pair -1 for samples without ids.
  const grouped = new SampleTable();
  const count = input.length;
  const entryOf = new Int32Array(count);
  let offsets = new Float64Array(count);
  let inOrder = true;
  let latest = 0;
  let untraced = false;
  for (let n = 0; n < count; n++) {
    const entry = input[n];
    const isObject = entry !== null && typeof entry === 'object';
    const stack = stacks.indexOf(isObject && Array.isArray(entry.stacktrace) ? entry.stacktrace : noFrames);
    const pair = isObject ? pairs.indexOf(entry.traceId, entry.spanId) : -1;
    if (pair < 0) untraced = true;
    entryOf[n] = grouped.add(stack, pair, 1);
    // A sample before the start stands at the start; an entry that is no
    // object, and so has no time of its own, one interval after the one
    // before it.
    const t = isObject ? Math.max(0, clock.offsetOf(entry.timestamp)) : (n === 0 ? 0 : offsets[n - 1]) + intervalNs;
    offsets[n] = t;
    if (t < latest) inOrder = false;
    else latest = t;
  }

  // Times: read exactly as bigints when some offset is past 2^53 ns.
  let zero = 0;
  let duration = latest;
  if (!clock.exact) {
    const exact = new Array(count);
    for (let n = 0; n < count; n++) {
      const entry = input[n];
      if (entry !== null && typeof entry === 'object') {
        const t = clock.exactOffsetOf(entry.timestamp);
        exact[n] = t > 0n ? t : 0n;
      } else {
        exact[n] = (n === 0 ? 0n : exact[n - 1]) + BigInt(intervalNs);
      }
    }
    offsets = exact;
    zero = 0n;
    duration = 0n;
    for (const t of offsets) if (t > duration) duration = t;
    if (duration > INT64_MAX) throw new TypeError('the profile lasts longer than 64 bits of nanoseconds hold');
    inOrder = offsets.every((t, i) => i === 0 || t >= offsets[i - 1]);
  }

  // Values: samples, wall time (the time each sample stands for) and CPU
  // time (the same, but none for samples taken while the loop waited).
  let wall;
  if (duration > zero) {
    const entries = grouped.counts.length;
    wall = zero === 0 ? new Float64Array(entries + 1) : new Array(entries + 1).fill(0n);
    // In a profile whose every sample is traced (a profiler kept to filtered
    // traces) the time between samples is the other traces' as much as the
    // loop's: a sample stands for one interval at most.
    const capNs = untraced ? Math.max(GAP_INTERVALS * intervalNs, GAP_FLOOR_NS) : intervalNs;
    const cap = zero === 0 ? capNs : BigInt(capNs);
    const rest = spreadTime(offsets, inOrder ? null : timeOrder(offsets), entryOf, wall, cap, zero);
    // Merged with the host's own (idle) samples outside any span, if any;
    // in a profile whose every sample is traced it stays out of the file.
    if (rest > zero && untraced) {
      const idleEntry = grouped.add(stacks.add([IDLE_FRAME]), -1, 0);
      wall[idleEntry] += rest;
    }
  } else {
    // No time recorded (every sample at the start, or before it): each
    // sample stands for one interval.
    wall = grouped.counts.map((n) => times(n, intervalNs));
  }
  const { sampleStack, samplePair, counts } = grouped;
  const pairLabels = pairs.labelsOf();

  const idle = stacks.ids.map((ids) => ids.length > 0 && frames.name[ids[0] - 1] === IDLE);
  const samples = new Array(counts.length);
  for (let i = 0; i < counts.length; i++) {
    // (Small integers as such: read from a Float64Array they would be
    // doubles, which pprof-format's encoding boxes one by one.)
    const w = wall[i];
    const value = typeof w === 'bigint' ? (w <= MAX_SAFE ? Number(w) : w) : w <= 0x3fffffff ? w | 0 : w;
    const sample = new Sample({ locationId: stacks.ids[sampleStack[i]], value: [counts[i], value, idle[sampleStack[i]] ? 0 : value] });
    // The pair's labels, shared by its samples of other stacks.
    if (samplePair[i] >= 0) sample.label = pairLabels[samplePair[i]];
    samples[i] = sample;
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
    durationNanos: BigInt(duration),
    periodType: wallType,
    period: intervalNs,
  });
}

module.exports = { cpuProfileToPprof };
