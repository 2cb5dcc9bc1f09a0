'use strict';

// Turns spanprof's CPU and heap profiles into pprof profiles (the protobuf
// format that `go tool pprof` and continuous-profiling back ends read), and
// writes them gzipped, as those tools expect.

const zlib = require('node:zlib');
const { promisify } = require('node:util');
const { Profile, StringTable } = require('pprof-format');

const gzip = promisify(zlib.gzip);

// Interns frames into one Function and one Location each. A CPU frame
// [script, function, line, column] names a function by where it is defined, so
// each distinct frame is its own function, with its start line, and its own
// location, whose line also carries the column.
function frameTable(strings) {
  // script -> function name -> position -> id: the strings are hashed as
  // they come, with no key built per frame.
  const ids = new Map();
  const functions = [];
  const locations = [];
  return {
    functions,
    locations,
    idOf(script, name, line, column) {
      let byName = ids.get(script);
      if (byName === undefined) ids.set(script, byName = new Map());
      let byPosition = byName.get(name);
      if (byPosition === undefined) byName.set(name, byPosition = new Map());
      const at = line < 0x4000000 && column < 0x4000000 ? line * 0x4000000 + column : `${line}:${column}`;
      let id = byPosition.get(at);
      if (id === undefined) {
        id = locations.length + 1;
        byPosition.set(at, id);
        const nameId = strings.dedup(name);
        functions.push({ id, name: nameId, systemName: nameId, filename: strings.dedup(script), startLine: line });
        locations.push({ id, line: [{ functionId: id, line, column }] });
      }
      return id;
    },
  };
}

const text = (value, fallback) => (typeof value === 'string' && value.length > 0 ? value : fallback);
// Line and column numbers as pprof's int64 fields take them; anything that is
// not a non-negative integer reads as 0 (unknown).
const position = (value) => (Number.isSafeInteger(value) && value > 0 ? value : 0);

function hexId(value) {
  if (Buffer.isBuffer(value)) return value.toString('hex');
  if (value instanceof Uint8Array) {
    return Buffer.from(value.buffer, value.byteOffset, value.byteLength).toString('hex');
  }
  return typeof value === 'string' && value.length > 0 ? value.toLowerCase() : undefined;
}

function nanos(decimal, what) {
  try {
    return BigInt(decimal);
  } catch {
    throw new TypeError(`${what} must be a decimal string of nanoseconds`);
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
  const source = options !== null && typeof options === 'object' ? options.spanLabels : undefined;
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
  const intervalUs = options !== null && typeof options === 'object' ? options.samplingIntervalMicroseconds : undefined;
  if (typeof intervalUs !== 'number' || !Number.isFinite(intervalUs) || intervalUs <= 0) {
    throw new TypeError('cpuProfileToPprof: samplingIntervalMicroseconds must be a positive number');
  }
  const intervalNs = Math.round(intervalUs * 1000);
  const spanLabels = spanLabelSource(options);
  const start = nanos(profile.startTimeNanos, 'startTimeNanos');
  try {
    return convertCpu(profile, intervalNs, start, spanLabels);
  } finally {
    conversionDone(spanLabels);
  }
}

function convertCpu(profile, intervalNs, start, spanLabels) {
  const strings = new StringTable();
  const frames = frameTable(strings);
  const traceKey = strings.dedup('trace_id');
  const spanKey = strings.dedup('span_id');
  const samples = [];
  // The labels of each pair of ids, shared by the samples that carry them.
  const labelsByIds = new Map();
  // Samples merge along a tree of location ids, outermost frame last: the
  // node a stack ends at keeps one sample per pair of ids.
  const root = { next: undefined, byIds: undefined };

  for (const entry of profile.stacktraces) {
    const stack = Array.isArray(entry.stacktrace) ? entry.stacktrace : [];
    const locationId = new Array(stack.length);
    let node = root;
    for (let i = 0; i < stack.length; i++) {
      const frame = stack[i];
      const id = frames.idOf(text(frame[0], 'unknown'), text(frame[1], 'anonymous'), position(frame[2]), position(frame[3]));
      locationId[i] = id;
      if (node.next === undefined) node.next = new Map();
      let child = node.next.get(id);
      if (child === undefined) node.next.set(id, child = { next: undefined, byIds: undefined });
      node = child;
    }
    const traceId = hexId(entry.traceId);
    const spanId = hexId(entry.spanId);
    const ids = traceId === undefined && spanId === undefined ? '' : `${traceId}/${spanId}`;
    if (node.byIds === undefined) node.byIds = new Map();
    const found = node.byIds.get(ids);
    if (found !== undefined) {
      found.value[0] += 1;
      found.value[1] += intervalNs;
      continue;
    }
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
    const sample = { locationId, value: [1, intervalNs], label };
    node.byIds.set(ids, sample);
    samples.push(sample);
  }

  const last = profile.stacktraces.length > 0
    ? nanos(profile.stacktraces[profile.stacktraces.length - 1].timestamp, 'timestamp')
    : start;
  const cpu = strings.dedup('cpu');
  const nanoseconds = strings.dedup('nanoseconds');
  return new Profile({
    sampleType: [
      { type: strings.dedup('samples'), unit: strings.dedup('count') },
      { type: cpu, unit: nanoseconds },
    ],
    sample: samples,
    location: frames.locations,
    function: frames.functions,
    stringTable: strings,
    timeNanos: start,
    durationNanos: last > start ? last - start : 0,
    periodType: { type: cpu, unit: nanoseconds },
    period: intervalNs,
  });
}

function heapProfileToPprof(heapProfile) {
  if (heapProfile === null || typeof heapProfile !== 'object' || !Array.isArray(heapProfile.samples)
      || heapProfile.treeMap === null || typeof heapProfile.treeMap !== 'object') {
    throw new TypeError('heapProfileToPprof: heapProfile must be a heap profile with treeMap and samples');
  }
  const { treeMap } = heapProfile;
  const own = (id) => (Object.prototype.hasOwnProperty.call(treeMap, id) ? treeMap[id] : undefined);
  const strings = new StringTable();
  const frames = frameTable(strings);
  const stacks = new Map();
  // A walk never takes more steps than there are nodes, also when a damaged
  // tree links a node back to one of its descendants.
  const maxDepth = Object.keys(treeMap).length;

  const stackOf = (nodeId) => {
    let stack = stacks.get(nodeId);
    if (stack !== undefined) return stack;
    stack = [];
    let node = own(nodeId);
    if (node === undefined) {
      // A sample whose node is not in the tree still counts its bytes.
      stack.push(frames.idOf('unknown', '(unknown)', 0, 0));
    }
    for (let depth = 0; node !== undefined && depth < maxDepth; depth++) {
      stack.push(frames.idOf(text(node.scriptName, 'unknown'), text(node.name, 'anonymous'), position(node.lineNumber), 0));
      node = own(node.parentId);
    }
    stacks.set(nodeId, stack);
    return stack;
  };

  const samples = heapProfile.samples.map((s) => ({
    locationId: stackOf(s.nodeId),
    value: [Number.isSafeInteger(s.size) && s.size > 0 ? s.size : 0],
  }));
  const space = { type: strings.dedup('space'), unit: strings.dedup('bytes') };
  return new Profile({
    sampleType: [space],
    sample: samples,
    location: frames.locations,
    function: frames.functions,
    stringTable: strings,
    timeNanos: Number.isSafeInteger(heapProfile.timestamp) ? BigInt(heapProfile.timestamp) * 1000000n : 0,
    periodType: space,
  });
}

async function encode(profile) {
  return gzip(await profile.encodeAsync());
}

function encodeSync(profile) {
  return zlib.gzipSync(profile.encode());
}

module.exports = { cpuProfileToPprof, heapProfileToPprof, encode, encodeSync };
