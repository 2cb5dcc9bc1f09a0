'use strict';

// The shapes the README promises for the objects the module returns.  Each
// check returns a list of problems (empty when the value is well formed),
// so that a caller can report every one of them with its context.

const DECIMAL = /^-?[0-9]+$/;
const ERROR_MESSAGES = new Set([
  'CpuProfiler: invalid argument.',
  'CpuProfiler: name required.',
  "CpuProfiler: name can't be empty.",
  'StartProfiling: name does not fit 64 bytes.',
  'CpuProfiler: samplingIntervalMicroseconds is not a number.',
  'CpuProfiler: profiler already running.',
  'GetOrCreateCpuProfiler: unable to allocate profiler.',
  'StartProfiling: unable to allocate profiler.',
  'unable to get heap profiler - isolate not initialized',
  'startMemoryProfiling: sampleIntervalBytes must not truncate to 0.',
]);
const GC_KINDS = ['all', 'scavenge', 'mark_sweep_compact', 'incremental_marking', 'process_weak_callbacks'];
const STAT_KEYS = ['min', 'max', 'average', 'sum', 'count'];

function isPlainRecord(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function ownKeysAre(v, keys) {
  const own = Object.keys(v).sort();
  const want = [...keys].sort();
  return own.length === want.length && own.every((k, i) => k === want[i]);
}

function isDuration(v) {
  return typeof v === 'number' && Number.isFinite(v) && v >= 0;
}

function checkStat(stat, where, problems) {
  if (!isPlainRecord(stat) || !ownKeysAre(stat, STAT_KEYS)) {
    problems.push(`${where}: keys ${stat && Object.keys(stat)}`);
    return;
  }
  for (const k of STAT_KEYS) {
    if (typeof stat[k] !== 'number' || !Number.isInteger(stat[k])) problems.push(`${where}.${k} = ${stat[k]}`);
  }
  const { min, max, average, sum, count } = stat;
  if (count < 0) problems.push(`${where}.count < 0`);
  if (count === 0 && (min !== 0 || max !== 0 || sum !== 0 || average !== 0)) {
    problems.push(`${where}: no samples but ${JSON.stringify(stat)}`);
  }
  if (count > 0) {
    if (min > max) problems.push(`${where}: min ${min} > max ${max}`);
    if (Math.abs(sum) < 2 ** 53 && Math.abs(average - sum / count) >= 1) {
      problems.push(`${where}: average ${average} is not sum/count (${sum}/${count})`);
    }
  }
}

function checkMetrics(m) {
  const problems = [];
  if (!isPlainRecord(m) || !ownKeysAre(m, ['eventLoopLag', 'gc'])) {
    return [`metrics: keys ${m && Object.keys(m)}`];
  }
  checkStat(m.eventLoopLag, 'eventLoopLag', problems);
  if (!isPlainRecord(m.gc) || !ownKeysAre(m.gc, GC_KINDS)) {
    problems.push(`gc: keys ${m.gc && Object.keys(m.gc)}`);
    return problems;
  }
  for (const kind of GC_KINDS) {
    const entry = m.gc[kind];
    if (!isPlainRecord(entry) || !ownKeysAre(entry, ['collected', 'duration'])) {
      problems.push(`gc.${kind}: keys ${entry && Object.keys(entry)}`);
      continue;
    }
    checkStat(entry.collected, `gc.${kind}.collected`, problems);
    checkStat(entry.duration, `gc.${kind}.duration`, problems);
    if (entry.duration.count > 0 && entry.duration.min < 0) problems.push(`gc.${kind}.duration.min < 0`);
  }
  // "all" counts every collection, so no kind has more.
  for (const kind of GC_KINDS.slice(1)) {
    if (m.gc[kind].duration.count > m.gc.all.duration.count) problems.push(`gc.${kind} counts more than gc.all`);
  }
  return problems;
}

// `fromCollect`: collect's result also has the three durations.
function checkCpuProfile(p, fromCollect) {
  const problems = [];
  const keys = ['stacktraces', 'startTimeNanos'];
  if (fromCollect) keys.push('profilerStartDuration', 'profilerStopDuration', 'profilerProcessingStepDuration');
  if (!isPlainRecord(p) || !ownKeysAre(p, keys)) return [`profile: keys ${p && Object.keys(p)}`];
  if (typeof p.startTimeNanos !== 'string' || !DECIMAL.test(p.startTimeNanos)) {
    problems.push(`startTimeNanos ${p.startTimeNanos}`);
  }
  if (fromCollect) {
    for (const k of keys.slice(2)) if (!isDuration(p[k])) problems.push(`${k} = ${p[k]}`);
  }
  if (!Array.isArray(p.stacktraces)) return problems.concat(['stacktraces is not an array']);
  const start = DECIMAL.test(p.startTimeNanos) ? BigInt(p.startTimeNanos) : 0n;
  p.stacktraces.forEach((s, i) => {
    const where = `stacktraces[${i}]`;
    const hasIds = isPlainRecord(s) && Object.hasOwn(s, 'traceId');
    if (!isPlainRecord(s) || !ownKeysAre(s, hasIds ? ['timestamp', 'stacktrace', 'traceId', 'spanId'] : ['timestamp', 'stacktrace'])) {
      problems.push(`${where}: keys ${s && Object.keys(s)}`);
      return;
    }
    if (typeof s.timestamp !== 'string' || !DECIMAL.test(s.timestamp)) {
      problems.push(`${where}.timestamp ${s.timestamp}`);
    } else if (BigInt(s.timestamp) < start - 1_000_000_000n) {
      problems.push(`${where}.timestamp ${s.timestamp} long before startTimeNanos ${p.startTimeNanos}`);
    }
    if (hasIds) {
      if (!Buffer.isBuffer(s.traceId) || s.traceId.length !== 16) problems.push(`${where}.traceId ${s.traceId}`);
      if (!Buffer.isBuffer(s.spanId) || s.spanId.length !== 8) problems.push(`${where}.spanId ${s.spanId}`);
    }
    if (!Array.isArray(s.stacktrace)) {
      problems.push(`${where}.stacktrace is not an array`);
      return;
    }
    s.stacktrace.forEach((f, j) => {
      if (!Array.isArray(f) || f.length !== 4 || typeof f[0] !== 'string' || typeof f[1] !== 'string' ||
          f[0] === '' || f[1] === '' || !Number.isInteger(f[2]) || !Number.isInteger(f[3]) || f[2] < 0 || f[3] < 0) {
        problems.push(`${where}.stacktrace[${j}] = ${JSON.stringify(f)}`);
      }
    });
  });
  return problems;
}

function checkHeapProfile(h) {
  const keys = ['treeMap', 'samples', 'timestamp', 'profilerCollectDuration', 'profilerProcessingStepDuration'];
  if (!isPlainRecord(h) || !ownKeysAre(h, keys)) return [`heap profile: keys ${h && Object.keys(h)}`];
  const problems = [];
  if (!Number.isInteger(h.timestamp) || Math.abs(h.timestamp - Date.now()) > 60_000) {
    problems.push(`timestamp ${h.timestamp}`);
  }
  for (const k of keys.slice(3)) if (!isDuration(h[k])) problems.push(`${k} = ${h[k]}`);
  if (!isPlainRecord(h.treeMap)) return problems.concat(['treeMap is not an object']);
  const parents = new Set();
  for (const [id, node] of Object.entries(h.treeMap)) {
    if (!DECIMAL.test(id)) problems.push(`treeMap key ${id}`);
    if (!isPlainRecord(node) || !ownKeysAre(node, ['name', 'scriptName', 'lineNumber', 'parentId']) ||
        typeof node.name !== 'string' || typeof node.scriptName !== 'string' ||
        !Number.isInteger(node.lineNumber) || !Number.isInteger(node.parentId) || node.parentId < 0) {
      problems.push(`treeMap[${id}] = ${JSON.stringify(node)}`);
      continue;
    }
    if (!Object.hasOwn(h.treeMap, node.parentId)) parents.add(node.parentId);
  }
  // Only the root, which has no entry of its own, may be named as a parent
  // without being in the map.
  if (parents.size > 1) problems.push(`parents missing from treeMap: ${[...parents].join(', ')}`);
  if (!Array.isArray(h.samples)) return problems.concat(['samples is not an array']);
  h.samples.forEach((s, i) => {
    if (!isPlainRecord(s) || !ownKeysAre(s, ['nodeId', 'size']) || !Number.isInteger(s.nodeId) ||
        typeof s.size !== 'number' || !(s.size > 0)) {
      problems.push(`samples[${i}] = ${JSON.stringify(s)}`);
    } else if (!Object.hasOwn(h.treeMap, s.nodeId)) {
      problems.push(`samples[${i}].nodeId ${s.nodeId} is not in treeMap`);
    }
  });
  return problems;
}

module.exports = { ERROR_MESSAGES, checkMetrics, checkCpuProfile, checkHeapProfile };
