'use strict';

// The in-use heap: every allocation the host's sampling heap profiler has
// sampled and that is still alive, as a pprof profile with the sample types
// heap back ends expect (inuse_objects, inuse_space). It is read through the
// inspector's HeapProfiler.getSamplingProfile on the calling thread: an
// in-process session answers synchronously, and reading the host's profile
// this way leaves the add-on's incremental read-out (collectHeapProfile,
// which hands each sample out once) exactly as it was.

const { MAX_STACK_DEPTH, TRUNCATED, text, FrameTable } = require('./tables');
const { heapPprof } = require('./heap');
const { plus } = require('./range');
const { newStringTable } = require('./strings');

// As in the other conversions: a deeper stack keeps its innermost
// MAX_STACK_DEPTH - 1 frames under one marker frame.

// One inspector session per thread (this module's state is per thread),
// connected on first use and kept: connecting costs more than a read.
let session;

function notRunning(detail) {
  const error = new Error(
    'inUseHeapProfile: heap sampling is not running on this thread; start it with profiling.startMemoryProfiling()'
    + (detail ? ` (${detail})` : ''),
  );
  error.code = 'ERR_HEAP_SAMPLING_NOT_RUNNING';
  return error;
}

// The host's sampling profile of this thread: { head, samples }.
function readSamplingProfile() {
  if (session === undefined) {
    let inspector;
    try {
      inspector = require('node:inspector');
    } catch (cause) {
      throw new Error('inUseHeapProfile: this Node.js has no inspector to read the heap profile through', { cause });
    }
    const s = new inspector.Session();
    s.connect();
    session = s;
  }
  let answered = false;
  let failure;
  let result;
  session.post('HeapProfiler.getSamplingProfile', (error, value) => {
    answered = true;
    failure = error;
    result = value;
  });
  if (!answered) throw new Error('inUseHeapProfile: the inspector did not answer on this thread');
  if (failure) throw notRunning(failure.message);
  if (result === null || typeof result !== 'object' || result.profile === null || typeof result.profile !== 'object') {
    throw notRunning('no profile');
  }
  return result.profile;
}

function checkOptions(options) {
  if (options === undefined) return { sourceMaps: false };
  if (options === null || typeof options !== 'object') {
    throw new TypeError('inUseHeapProfile: options must be an object');
  }
  let sourceMaps;
  try {
    sourceMaps = options.sourceMaps;
  } catch (cause) {
    throw new TypeError('inUseHeapProfile: options.sourceMaps could not be read', { cause });
  }
  if (sourceMaps !== undefined && typeof sourceMaps !== 'boolean') {
    throw new TypeError('inUseHeapProfile: options.sourceMaps must be a boolean');
  }
  return { sourceMaps: sourceMaps === true };
}

// The inspector counts lines and columns from 0 and gives -1 for none; pprof
// counts from 1 and takes 0 for unknown.
const fromZero = (value) => (Number.isSafeInteger(value) && value >= 0 ? value + 1 : 0);

// The sampling profile as a pprof profile: one sample per allocation-tree
// node that holds live samples, its stack from that node up to (not
// including) the tree's root.
function toPprof(sampling, sourceMaps, timeNanos) {
  const strings = newStringTable();
  const frames = new FrameTable();

  // Live samples per node: how many, and their bytes (exact past 2^53, as a
  // bigint, and refused past 64 bits).
  const perNode = new Map();
  const samplesIn = Array.isArray(sampling.samples) ? sampling.samples : [];
  for (const s of samplesIn) {
    if (s === null || typeof s !== 'object') continue;
    const size = Number.isSafeInteger(s.size) && s.size > 0 ? s.size : 0;
    const found = perNode.get(s.nodeId);
    if (found === undefined) perNode.set(s.nodeId, { objects: 1, bytes: size });
    else {
      found.objects += 1;
      found.bytes = plus(found.bytes, size);
    }
  }

  // Walk the tree without recursion: each node's frame and parent record.
  const records = new Map(); // node id -> { frame, parent, depth }
  const head = sampling.head;
  const pending = [];
  if (head !== null && typeof head === 'object' && Array.isArray(head.children)) {
    for (const child of head.children) pending.push(child, null);
  }
  while (pending.length > 0) {
    const parent = pending.pop();
    const node = pending.pop();
    if (node === null || typeof node !== 'object') continue;
    const call = node.callFrame !== null && typeof node.callFrame === 'object' ? node.callFrame : {};
    const record = {
      frame: frames.indexOf(text(call.url, 'unknown'), text(call.functionName, 'anonymous'), fromZero(call.lineNumber), fromZero(call.columnNumber)),
      parent,
      depth: parent === null ? 1 : parent.depth + 1,
    };
    records.set(node.id, record);
    if (Array.isArray(node.children)) for (const child of node.children) pending.push(child, record);
  }

  const samples = [];
  for (const [nodeId, { objects, bytes }] of perNode) {
    let record = records.get(nodeId);
    const ids = [];
    if (record === undefined) ids.push(frames.indexOf('unknown', '(unknown)', 0, 0) + 1);
    for (; record !== null && record !== undefined; record = record.parent) {
      if (ids.length === MAX_STACK_DEPTH - 1 && record.parent !== null) {
        ids.push(frames.indexOf('', TRUNCATED, 0, 0) + 1);
        break;
      }
      ids.push(record.frame + 1);
    }
    samples.push({ locationId: ids, value: [objects, bytes] });
  }

  const types = { objects: 'inuse_objects', space: 'inuse_space', period: 'inuse_space' };
  return heapPprof(types, strings, frames, samples, sourceMaps, timeNanos);
}

function inUseHeapProfile(options) {
  const { sourceMaps } = checkOptions(options);
  const timeNanos = BigInt(Date.now()) * 1000000n;
  return toPprof(readSamplingProfile(), sourceMaps, timeNanos);
}

module.exports = { inUseHeapProfile, toPprof };
