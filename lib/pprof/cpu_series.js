'use strict';

// CPU profiles of one profiler, period after period, as pprof profiles: the
// same profile cpuProfileToPprof makes (samples/count, wall/nanoseconds and
// cpu/nanoseconds; trace_id, span_id and the span-label source's labels),
// built in slices that let the event loop run between them, with the frames
// kept from one period to the next. A service's frames are mostly the same
// from period to period, so each distinct frame is hashed, named and (with
// source maps) resolved once for the whole series; each file still holds
// only the frames, functions and strings it uses.

const { Profile, Sample, Label, Location, Line, Function: PprofFunction, StringTable } = require('pprof-format');
const { resolverFor } = require('./source_maps');

const MAX_STACK_DEPTH = 512;
const TRUNCATED = '(truncated)';
const IDLE = '(idle)';
const INT64_MAX = 2n ** 63n - 1n;
const INT64_MIN = -(2n ** 63n);

// The series forgets its frames when it holds more than this many (code
// made at run time, eval, can have frames without end).
const MAX_KEPT_FRAMES = 200000;
// Work between two yields to the event loop: samples read, and the time a
// slice may take before it yields.
const CHECK_EVERY = 256;
const SLICE_MS = 3;

const yieldToLoop = () => new Promise((resolve) => setImmediate(resolve));
const text = (value, fallback) => (typeof value === 'string' && value.length > 0 ? value : fallback);
const position = (value) => (Number.isSafeInteger(value) && value > 0 ? value : 0);

function nanos(decimal, what) {
  if (typeof decimal === 'string' && /^-?[0-9]{1,20}$/.test(decimal)) {
    const value = BigInt(decimal);
    if (value >= INT64_MIN && value <= INT64_MAX) return value;
  }
  throw new TypeError(`${what} must be a decimal string of nanoseconds within 64 bits`);
}

function times(count, each) {
  const value = count * each;
  if (Number.isSafeInteger(value)) return value;
  const big = BigInt(count) * BigInt(each);
  if (big > INT64_MAX) throw new TypeError('a sample value exceeds 64 bits');
  return big;
}

function hexId(value) {
  if (Buffer.isBuffer(value)) return value.toString('hex');
  if (value instanceof Uint8Array) return Buffer.from(value.buffer, value.byteOffset, value.byteLength).toString('hex');
  return typeof value === 'string' && value.length > 0 ? value.toLowerCase() : undefined;
}

function sameId(a, b) {
  if (a === b) return true;
  if (!(a instanceof Uint8Array) || !(b instanceof Uint8Array) || a.length !== b.length || a.length > 64) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

function sameItems(a, b) {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

function hashIds(ids) {
  let h = 0x811c9dc5;
  for (let i = 0; i < ids.length; i++) h = Math.imul(h ^ ids[i], 0x01000193);
  return (h ^ (h >>> 30)) & 0x3fffffff;
}

// The frames of the series, by content, with what the files say of them:
// file, name, line and column after source mapping (done once per frame).
class KeptFrames {
  constructor(sourceMaps) {
    this.sourceMaps = sourceMaps;
    this.clear();
  }

  clear() {
    this.byKey = new Map();
    this.script = [];
    this.rawName = [];
    this.rawLine = [];
    this.rawColumn = [];
    this.file = [];
    this.name = [];
    this.line = [];
    this.column = [];
    this.resolved = 0; // frames before this index have their file positions
  }

  get size() {
    return this.script.length;
  }

  indexOf(s, n, l, c) {
    const key = `${l}:${c}:${s}\0${n}`;
    let index = this.byKey.get(key);
    if (index === undefined) {
      index = this.script.length;
      this.byKey.set(key, index);
      this.script.push(s);
      this.rawName.push(n);
      this.rawLine.push(l);
      this.rawColumn.push(c);
    }
    return index;
  }

  // File positions for the frames added since the last call, script by
  // script, so that each source map is looked up once.
  resolveNew() {
    const from = this.resolved;
    const to = this.script.length;
    if (from === to) return;
    for (let i = from; i < to; i++) {
      this.file.push(this.script[i]);
      this.name.push(this.rawName[i]);
      this.line.push(this.rawLine[i]);
      this.column.push(this.rawColumn[i]);
    }
    if (this.sourceMaps) {
      const byScript = new Map();
      for (let i = from; i < to; i++) {
        const list = byScript.get(this.script[i]);
        if (list === undefined) byScript.set(this.script[i], [i]);
        else list.push(i);
      }
      for (const [script, list] of byScript) {
        const resolve = resolverFor(script);
        if (resolve === undefined) continue;
        for (const i of list) {
          const found = resolve(this.rawLine[i], this.rawColumn[i]);
          if (found === undefined) continue;
          this.file[i] = found.file;
          this.line[i] = found.line;
          this.column[i] = this.rawColumn[i] > 0 ? found.column : 0;
          if (found.name !== undefined && found.name.length > 0) this.name[i] = found.name;
        }
      }
    }
    this.resolved = to;
  }
}

// Group keys: stack * GROUP_WIDTH + pair + 1 while both fit, else a string.
const GROUP_WIDTH = 2 ** 26;

// What one period's profiles add up to until its file is made: the stacks
// as kept-frame indices, the (trace, span) pairs with their labels, the
// samples merged by (stack, pair), and the file's string table (labels are
// put into it as the pairs come).
class Period {
  constructor() {
    this.strings = new StringTable();
    this.traceKey = this.strings.dedup('trace_id');
    this.spanKey = this.strings.dedup('span_id');
    this.stackFrames = []; // stack -> kept-frame indices
    this.byHash = new Map(); // hash of frame indices -> stack, or array of stacks
    this.pairByKey = new Map();
    this.pairLabels = [];
    this.groupOf = new Map();
    this.groupStack = [];
    this.groupPair = [];
    this.groupCount = [];
    this.start = undefined; // bigint: the first profile's start
    this.last = undefined; // bigint: the last sample's time
  }
}

class CpuSeriesConverter {
  /**
   * options: { samplingIntervalMicroseconds, sourceMaps, spanLabels }, as
   * cpuProfileToPprof takes them (checked by the caller).
   */
  constructor(options) {
    this.intervalNs = Math.round(options.samplingIntervalMicroseconds * 1000);
    this.spanLabels = options.spanLabels === null ? undefined : options.spanLabels;
    this.frames = new KeptFrames(options.sourceMaps === true);
    this.period = undefined;
  }

  /**
   * The pprof profile of one collected CPU profile. `endTimeNanos` (a
   * bigint, optional): when the recording ended, for `durationNanos`;
   * without it the profile lasts up to its last sample.
   */
  async convert(profile, endTimeNanos) {
    this.period = undefined;
    await this.add(profile);
    return this.finish(endTimeNanos);
  }

  /**
   * Folds one collected CPU profile (of a run of consecutive ones) into the
   * current period's profile, in slices. One call at a time.
   */
  async add(profile) {
    if (profile === null || typeof profile !== 'object' || !Array.isArray(profile.stacktraces)) {
      throw new TypeError('CPU profile must have a stacktraces array');
    }
    const start = nanos(profile.startTimeNanos, 'startTimeNanos');
    if (this.period === undefined) {
      if (this.frames.size > MAX_KEPT_FRAMES) this.frames.clear();
      this.period = new Period();
    }
    const period = this.period;
    if (period.start === undefined) period.start = start;
    try {
      await this.addSamples(period, profile.stacktraces);
    } catch (error) {
      this.period = undefined;
      this.done();
      throw error;
    }
  }

  /**
   * The period's pprof profile; the next add() begins a new period. With
   * nothing added, an empty profile starting at `endTimeNanos`.
   */
  async finish(endTimeNanos) {
    const period = this.period === undefined ? new Period() : this.period;
    this.period = undefined;
    try {
      return await this.output(period, endTimeNanos);
    } finally {
      this.done();
    }
  }

  done() {
    if (this.spanLabels === undefined) return;
    try {
      if (typeof this.spanLabels.conversionDone === 'function') this.spanLabels.conversionDone();
    } catch {
      // The profile is complete; a source failing to tidy up does not undo it.
    }
  }

  async addSamples(period, input) {
    const frames = this.frames;
    const { strings, stackFrames, byHash, groupOf, groupStack, groupPair, groupCount } = period;
    const truncated = () => frames.indexOf('', TRUNCATED, 0, 0);

    // The add-on shares one frame array per node of the host's call tree
    // among the samples of a profile, so a stacktrace whose arrays are those
    // of the first one seen with its innermost array has that one's stack;
    // any other is read frame by frame (identity is only ever a shortcut,
    // and only within one profile).
    const byLeaf = new Map(); // innermost frame array -> [stacktrace, stack]
    const frameOfArray = new Map(); // frame array -> kept-frame index
    const frameOf = (frame) => {
      if (frame === null || typeof frame !== 'object') return frames.indexOf('unknown', 'anonymous', 0, 0);
      let index = frameOfArray.get(frame);
      if (index === undefined) {
        index = frames.indexOf(text(frame[0], 'unknown'), text(frame[1], 'anonymous'), position(frame[2]), position(frame[3]));
        frameOfArray.set(frame, index);
      }
      return index;
    };
    const stackOf = (stacktrace) => {
      const leaf = stacktrace.length > 0 ? stacktrace[0] : undefined;
      const source = byLeaf.get(leaf);
      if (source !== undefined && sameItems(source[0], stacktrace)) return source[1];
      const length = stacktrace.length;
      const cut = length > MAX_STACK_DEPTH;
      const keep = cut ? MAX_STACK_DEPTH - 1 : length;
      const ids = new Array(cut ? MAX_STACK_DEPTH : length);
      for (let i = 0; i < keep; i++) ids[i] = frameOf(stacktrace[i]);
      if (cut) ids[keep] = truncated();
      const h = hashIds(ids);
      const found = byHash.get(h);
      let stack = -1;
      if (typeof found === 'number') {
        if (sameItems(stackFrames[found], ids)) stack = found;
      } else if (found !== undefined) {
        for (const i of found) if (sameItems(stackFrames[i], ids)) stack = i;
      }
      if (stack < 0) {
        stack = stackFrames.length;
        stackFrames.push(ids);
        if (found === undefined) byHash.set(h, stack);
        else if (typeof found === 'number') byHash.set(h, [found, stack]);
        else found.push(stack);
      }
      if (source === undefined && (leaf === undefined || (leaf !== null && typeof leaf === 'object'))) {
        byLeaf.set(leaf, [stacktrace, stack]);
      }
      return stack;
    };

    // (trace, span) pairs and their labels.
    let lastTrace;
    let lastSpan;
    let lastPair = -1;
    const pairOf = (trace, span) => {
      if (trace === undefined && span === undefined) return -1;
      if (sameId(trace, lastTrace) && sameId(span, lastSpan)) return lastPair;
      const traceId = hexId(trace);
      const spanId = hexId(span);
      let pair = -1;
      if (traceId !== undefined || spanId !== undefined) {
        const key = `${traceId}/${spanId}`;
        pair = period.pairByKey.get(key);
        if (pair === undefined) {
          pair = period.pairLabels.length;
          period.pairByKey.set(key, pair);
          period.pairLabels.push(this.labelsOf(strings, period.traceKey, period.spanKey, traceId, spanId));
        }
      }
      lastTrace = trace;
      lastSpan = span;
      lastPair = pair;
      return pair;
    };

    const noFrames = [];
    let sliceStart = performance.now();
    for (let n = 0; n < input.length; n++) {
      const entry = input[n];
      const isObject = entry !== null && typeof entry === 'object';
      const stack = stackOf(isObject && Array.isArray(entry.stacktrace) ? entry.stacktrace : noFrames);
      const pair = isObject ? pairOf(entry.traceId, entry.spanId) : -1;
      const key = stack < GROUP_WIDTH && pair + 1 < GROUP_WIDTH ? stack * GROUP_WIDTH + pair + 1 : `${stack}/${pair}`;
      const group = groupOf.get(key);
      if (group === undefined) {
        groupOf.set(key, groupStack.length);
        groupStack.push(stack);
        groupPair.push(pair);
        groupCount.push(1);
      } else {
        groupCount[group] += 1;
      }
      if ((n + 1) % CHECK_EVERY === 0 && performance.now() - sliceStart > SLICE_MS) {
        await yieldToLoop();
        sliceStart = performance.now();
      }
    }
    if (input.length > 0) {
      const lastEntry = input[input.length - 1];
      period.last = nanos(lastEntry !== null && typeof lastEntry === 'object' ? lastEntry.timestamp : undefined, 'timestamp');
    }
  }

  async output(period, endTimeNanos) {
    const frames = this.frames;
    const { strings, stackFrames, pairLabels, groupStack, groupPair, groupCount } = period;
    const ended = typeof endTimeNanos === 'bigint' ? endTimeNanos : undefined;
    const start = period.start !== undefined ? period.start : ended !== undefined ? ended : 0n;
    let end = period.last !== undefined ? period.last : start;
    if (ended !== undefined && ended > end) end = ended;
    const duration = end > start ? end - start : 0n;
    if (duration > INT64_MAX) throw new TypeError('the profile lasts longer than 64 bits of nanoseconds hold');

    // This file's functions and locations: the kept frames it uses, in the
    // order of first use, with ids 1, 2, ...
    frames.resolveNew();
    const localId = new Map(); // kept-frame index -> id in this file
    const functions = [];
    const locations = [];
    const idOf = (k) => {
      let id = localId.get(k);
      if (id === undefined) {
        id = functions.length + 1;
        localId.set(k, id);
        const nameId = strings.dedup(frames.name[k]);
        functions.push(new PprofFunction({ id, name: nameId, systemName: nameId, filename: strings.dedup(frames.file[k]), startLine: frames.line[k] }));
        locations.push(new Location({ id, line: [new Line({ functionId: id, line: frames.line[k], column: frames.column[k] })] }));
      }
      return id;
    };
    let sliceStart = performance.now();
    const sliceDone = (n) => (n + 1) % CHECK_EVERY === 0 && performance.now() - sliceStart > SLICE_MS;
    const stackIds = new Array(stackFrames.length);
    const idle = new Array(stackFrames.length);
    for (let s = 0; s < stackFrames.length; s++) {
      const kept = stackFrames[s];
      const ids = new Array(kept.length);
      for (let i = 0; i < kept.length; i++) ids[i] = idOf(kept[i]);
      stackIds[s] = ids;
      idle[s] = kept.length > 0 && frames.rawName[kept[0]] === IDLE;
      if (sliceDone(s)) {
        await yieldToLoop();
        sliceStart = performance.now();
      }
    }

    const noLabels = [];
    const intervalNs = this.intervalNs;
    const samples = new Array(groupCount.length);
    for (let g = 0; g < groupCount.length; g++) {
      const count = groupCount[g];
      const wall = times(count, intervalNs);
      const stack = groupStack[g];
      samples[g] = new Sample({
        locationId: stackIds[stack],
        value: [count, wall, idle[stack] ? 0 : wall],
        label: groupPair[g] < 0 ? noLabels : pairLabels[groupPair[g]],
      });
      if (sliceDone(g)) {
        await yieldToLoop();
        sliceStart = performance.now();
      }
    }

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

  // trace_id, span_id and the source's labels for them: all of its
  // non-empty string entries or none, and never a second trace_id or span_id.
  labelsOf(strings, traceKey, spanKey, traceId, spanId) {
    const label = [];
    if (traceId !== undefined) label.push(new Label({ key: traceKey, str: strings.dedup(traceId) }));
    if (spanId !== undefined) label.push(new Label({ key: spanKey, str: strings.dedup(spanId) }));
    const source = this.spanLabels;
    if (source === undefined || traceId === undefined || spanId === undefined) return label;
    const extra = [];
    try {
      const got = source.labelsFor(traceId, spanId);
      if (got !== null && typeof got === 'object') {
        for (const key of Object.keys(got)) {
          if (key === 'trace_id' || key === 'span_id' || key.length === 0) continue;
          const value = got[key];
          if (typeof value === 'string' && value.length > 0) extra.push(new Label({ key: strings.dedup(key), str: strings.dedup(value) }));
        }
      }
    } catch {
      return label;
    }
    for (const l of extra) label.push(l);
    return label;
  }
}

module.exports = { CpuSeriesConverter, MAX_KEPT_FRAMES };
