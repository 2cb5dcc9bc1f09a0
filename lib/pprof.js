'use strict';

// Turns spanprof's CPU and heap profiles into pprof profiles (the protobuf
// format that `go tool pprof` and continuous-profiling back ends read), and
// writes them gzipped, as those tools expect.

const zlib = require('node:zlib');
const { promisify } = require('node:util');
const { Profile, StringTable, emptyTableToken } = require('pprof-format');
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
// frame's index is its Function's and its Location's id less one.
function frameTable() {
  const ids = new Map(); // script -> name -> position -> index
  const script = [];
  const name = [];
  const line = [];
  const column = [];
  return {
    script,
    name,
    line,
    column,
    indexOf(s, n, l, c) {
      let byName = ids.get(s);
      if (byName === undefined) ids.set(s, byName = new Map());
      let byPosition = byName.get(n);
      if (byPosition === undefined) byName.set(n, byPosition = new Map());
      const at = l < 0x4000000 && c < 0x4000000 ? l * 0x4000000 + c : `${l}:${c}`;
      let index = byPosition.get(at);
      if (index === undefined) {
        index = script.length;
        byPosition.set(at, index);
        script.push(s);
        name.push(n);
        line.push(l);
        column.push(c);
      }
      return index;
    },
  };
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
    functions[i] = { id, name: nameId, systemName: nameId, filename: strings.dedup(file[i]), startLine: line[i] };
    locations[i] = { id, line: [{ functionId: id, line: line[i], column: column[i] }] };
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

// 32-bit hash of a stack's frame indices.
function hashIds(ids) {
  let h = 0x811c9dc5;
  for (let i = 0; i < ids.length; i++) h = Math.imul(h ^ ids[i], 0x01000193);
  return h >>> 0;
}

function sameIds(a, b) {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

function sameFrames(a, b) {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

// A stack as location ids (frame index + 1), innermost first, cut to
// MAX_STACK_DEPTH.
function stackIds(length, frameAt, marker) {
  const keep = length > MAX_STACK_DEPTH ? MAX_STACK_DEPTH - 1 : length;
  const ids = new Array(length > MAX_STACK_DEPTH ? MAX_STACK_DEPTH : length);
  for (let i = 0; i < keep; i++) ids[i] = frameAt(i) + 1;
  if (keep < length) ids[keep] = marker() + 1;
  return ids;
}

// Interns stacks: one record per distinct stack of location ids. The add-on
// builds one frame array per node of the host's call tree and shares it
// between samples, so the innermost frame array nearly always tells the
// stack at once; a check of the frames by identity confirms it. Stacks
// made in other ways are found by their ids.
function stackTable() {
  const byLeaf = new Map(); // innermost frame array -> [frames, record] pairs
  const byHash = new Map(); // hash of ids -> record or records
  const records = [];
  return {
    records,
    lookup(frames) {
      const leaf = frames.length > 0 ? frames[0] : undefined;
      if (leaf !== null && typeof leaf === 'object') {
        const seen = byLeaf.get(leaf);
        if (seen !== undefined) {
          for (let i = 0; i < seen.length; i += 2) if (sameFrames(seen[i], frames)) return seen[i + 1];
        }
      }
      return undefined;
    },
    add(frames, ids) {
      const h = hashIds(ids);
      const found = byHash.get(h);
      let record;
      if (found === undefined) {
        record = { ids, plain: undefined, traced: undefined };
        byHash.set(h, record);
        records.push(record);
      } else if (!Array.isArray(found)) {
        if (sameIds(found.ids, ids)) record = found;
        else {
          record = { ids, plain: undefined, traced: undefined };
          byHash.set(h, [found, record]);
          records.push(record);
        }
      } else {
        record = found.find((r) => sameIds(r.ids, ids));
        if (record === undefined) {
          record = { ids, plain: undefined, traced: undefined };
          found.push(record);
          records.push(record);
        }
      }
      const leaf = frames.length > 0 ? frames[0] : undefined;
      if (leaf !== null && typeof leaf === 'object') {
        const seen = byLeaf.get(leaf);
        if (seen === undefined) byLeaf.set(leaf, [frames, record]);
        else if (seen.length < 8) seen.push(frames, record);
      }
      return record;
    },
  };
}

function convertCpu(profile, intervalNs, start, spanLabels, sourceMaps) {
  const strings = new StringTable();
  const frames = frameTable();
  const frameIndex = new Map(); // frame array -> frame index
  const traceKey = strings.dedup('trace_id');
  const spanKey = strings.dedup('span_id');
  const stacks = stackTable();
  const samples = [];
  const labelsByIds = new Map(); // `${trace}${span}` -> labels
  const noLabels = [];
  const noFrames = [];
  const input = profile.stacktraces;

  let stack;
  const indexOfFrame = (i) => {
    const frame = stack[i];
    let index = frameIndex.get(frame);
    if (index !== undefined) return index;
    if (frame !== null && typeof frame === 'object') {
      index = frames.indexOf(text(frame[0], 'unknown'), text(frame[1], 'anonymous'), position(frame[2]), position(frame[3]));
      frameIndex.set(frame, index);
    } else {
      index = frames.indexOf('unknown', 'anonymous', 0, 0);
    }
    return index;
  };
  const marker = () => frames.indexOf('', TRUNCATED, 0, 0);

  // The ids of the last traced sample, since consecutive samples mostly
  // come from the same span.
  let lastTrace;
  let lastSpan;
  let lastTraceHex;
  let lastSpanHex;
  const hexOf = (value, last, lastHex) => (value === last
    || (Buffer.isBuffer(value) && Buffer.isBuffer(last) && value.equals(last)) ? lastHex : hexId(value));

  for (let n = 0; n < input.length; n++) {
    const entry = input[n];
    stack = entry !== null && typeof entry === 'object' && Array.isArray(entry.stacktrace) ? entry.stacktrace : noFrames;
    let record = stacks.lookup(stack);
    if (record === undefined) record = stacks.add(stack, stackIds(stack.length, indexOfFrame, marker));

    const trace = entry !== null && typeof entry === 'object' ? entry.traceId : undefined;
    const span = entry !== null && typeof entry === 'object' ? entry.spanId : undefined;
    if (trace === undefined && span === undefined) {
      if (record.plain === undefined) {
        record.plain = { locationId: record.ids, value: [0], label: noLabels };
        samples.push(record.plain);
      }
      record.plain.value[0] += 1;
      continue;
    }
    const traceId = hexOf(trace, lastTrace, lastTraceHex);
    const spanId = hexOf(span, lastSpan, lastSpanHex);
    lastTrace = trace;
    lastSpan = span;
    lastTraceHex = traceId;
    lastSpanHex = spanId;
    const ids = traceId === undefined && spanId === undefined ? '' : `${traceId}/${spanId}`;
    let sample = ids === '' ? record.plain : record.traced !== undefined ? record.traced.get(ids) : undefined;
    if (sample === undefined) {
      let label = labelsByIds.get(ids);
      if (label === undefined) {
        label = [];
        if (traceId !== undefined) label.push({ key: traceKey, str: strings.dedup(traceId) });
        if (spanId !== undefined) label.push({ key: spanKey, str: strings.dedup(spanId) });
        if (spanLabels !== undefined && traceId !== undefined && spanId !== undefined) {
          label.push(...extraLabels(spanLabels, traceId, spanId, strings));
        }
        labelsByIds.set(ids, label);
      }
      sample = { locationId: record.ids, value: [0], label };
      if (ids === '') record.plain = sample;
      else {
        if (record.traced === undefined) record.traced = new Map();
        record.traced.set(ids, sample);
      }
      samples.push(sample);
    }
    sample.value[0] += 1;
  }

  const lastEntry = input.length > 0 ? input[input.length - 1] : undefined;
  const last = lastEntry !== undefined
    ? nanos(lastEntry !== null && typeof lastEntry === 'object' ? lastEntry.timestamp : undefined, 'timestamp')
    : start;
  const duration = last > start ? last - start : 0n;
  if (duration > INT64_MAX) throw new TypeError('the profile lasts longer than 64 bits of nanoseconds hold');

  // Values: samples, wall time (one interval each) and CPU time (the same,
  // but none for samples taken while the loop waited).
  for (const sample of samples) {
    const count = sample.value[0];
    const wall = times(count, intervalNs);
    const leaf = sample.locationId.length > 0 ? sample.locationId[0] - 1 : -1;
    sample.value = [count, wall, leaf >= 0 && frames.name[leaf] === IDLE ? 0 : wall];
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
  const frames = frameTable();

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
