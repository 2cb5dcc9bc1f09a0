'use strict';

// A heap profile of the add-on (the host's sampling heap profile: an
// allocation tree and its samples) as a pprof profile.

const { Profile } = require('pprof-format');
const { INT64_MAX, INT64_MIN, position, plus } = require('./range');
const { MAX_STACK_DEPTH, TRUNCATED, text, FrameTable, functionsAndLocations } = require('./tables');
const { newStringTable } = require('./strings');

// What a file holds: the heap samples of one read-out, which are those taken
// since the read-out before and still alive at this one, counted and with
// their sampled sizes.
const OBJECTS = 'new_inuse_objects';
const SPACE = 'new_inuse_space';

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
  const strings = newStringTable();
  const frames = new FrameTable();

  // Samples merge by node: one pprof sample per allocation-tree node, with
  // the number of heap samples and their bytes (exact past 2^53, as a
  // bigint, and refused past 64 bits).
  const byNode = new Map();
  for (const s of heapProfile.samples) {
    const key = s !== null && typeof s === 'object' ? nodeKey(s.nodeId) : undefined;
    const size = s !== null && typeof s === 'object' && Number.isSafeInteger(s.size) && s.size > 0 ? s.size : 0;
    const k = key === undefined ? '' : key;
    const found = byNode.get(k);
    if (found === undefined) byNode.set(k, { key, objects: 1, bytes: size });
    else {
      found.objects += 1;
      found.bytes = plus(found.bytes, size);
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

  return heapPprof({ objects: OBJECTS, space: SPACE, period: 'space' }, strings, frames, samples, sourceMaps, timeNanos);
}

// The pprof profile of heap samples ({ locationId, value: [objects, bytes] })
// over `frames`, with the sample types `types.objects`/count and
// `types.space`/bytes and the period type `types.period`/bytes.
function heapPprof(types, strings, frames, samples, sourceMaps, timeNanos) {
  const { functions, locations } = functionsAndLocations(frames, strings, sourceMaps);
  const space = strings.dedup(types.space);
  const bytesUnit = strings.dedup('bytes');
  return new Profile({
    sampleType: [
      { type: strings.dedup(types.objects), unit: strings.dedup('count') },
      { type: space, unit: bytesUnit },
    ],
    defaultSampleType: space,
    sample: samples,
    location: locations,
    function: functions,
    stringTable: strings,
    timeNanos,
    periodType: { type: strings.dedup(types.period), unit: bytesUnit },
  });
}

module.exports = { heapProfileToPprof, heapPprof };
