'use strict';

// spanprof/continuous: one call keeps profiles coming. On the calling thread
// it starts a CPU profiler, heap sampling and the runtime metrics, and every
// period hands over one set: the period's CPU profile (trace, span and label
// tags) and the in-use heap at its end as gzipped pprof files, and the
// period's metrics. Sets go to the application's onProfile and/or to files
// in a directory. The thread pays for each period: its collects, the
// conversion at its end, and an encoding in steps that let the event loop
// run between them.

const fs = require('node:fs');
const fsp = require('node:fs/promises');
const path = require('node:path');
const crypto = require('node:crypto');
const { threadId } = require('node:worker_threads');

const addon = require('../index.js');
const { encode } = require('./pprof/encode');
const { inUseHeapProfile } = require('./pprof/heap_inuse.js');
const { createCpuConverter } = require('./profile_set.js');

// The name of the CPU profiler this module starts on each thread.
const PROFILER_NAME = 'spanprof-continuous';

const DEFAULTS = Object.freeze({
  periodSeconds: 60,
  samplingIntervalMicroseconds: 10000,
  sampleIntervalBytes: 524288,
  keep: 60,
  maxQueued: 4,
});
const LIMITS = Object.freeze({
  periodSeconds: [0.1, 86400],
  samplingIntervalMicroseconds: [1, 1000000],
  sampleIntervalBytes: [1, 2 ** 30],
  keep: [1, 100000],
  maxQueued: [0, 1000],
});
// Distinct errors warned about, at most; past it, errors go unwarned.
const MAX_WARNINGS = 32;
// The add-on's collect is one call whose time grows with the samples it
// hands over, so a period that would hold more than this many is collected
// in equal parts, each folded into the period's profile as it comes.
const MAX_SAMPLES_PER_COLLECT = 5000;
// How soon a period end that waits for the build before it looks again.
const BUSY_RETRY_MS = 50;

// The profiler running on this thread (module state is per thread).
let running;

const fail = (message) => new TypeError(`startContinuousProfiling: ${message}`);

// A property of an options object, whatever the object does (throwing
// getters, Proxies): a read that throws is a TypeError of its own.
function read(object, key, where) {
  try {
    return object[key];
  } catch (cause) {
    throw new TypeError(`startContinuousProfiling: ${where}${key} could not be read`, { cause });
  }
}

function isObject(value) {
  return value !== null && (typeof value === 'object' || typeof value === 'function');
}

function number(value, key, where, integer) {
  const [min, max] = LIMITS[key];
  const name = `${where}${key}`;
  if (typeof value !== 'number') throw fail(`${name} must be a number`);
  if (!Number.isFinite(value) || value < min || value > max || (integer && !Number.isInteger(value))) {
    throw new RangeError(`startContinuousProfiling: ${name} must be ${integer ? 'an integer' : 'a number'} from ${min} to ${max}`);
  }
  return value;
}

function optionalNumber(object, key, where, integer) {
  const value = read(object, key, where);
  return value === undefined ? DEFAULTS[key] : number(value, key, where, integer);
}

function optionalBoolean(object, key, fallback) {
  const value = read(object, key, 'options.');
  if (value === undefined) return fallback;
  if (typeof value !== 'boolean') throw fail(`options.${key} must be a boolean`);
  return value;
}

function optionalFunction(object, key) {
  const value = read(object, key, 'options.');
  if (value === undefined) return undefined;
  if (typeof value !== 'function') throw fail(`options.${key} must be a function`);
  return value;
}

// `cpu` / `heap`: true or absent for the defaults, false for off, or an
// object with the one setting.
function part(object, key, setting) {
  const value = read(object, key, 'options.');
  if (value === undefined || value === true) return { [setting]: DEFAULTS[setting] };
  if (value === false) return undefined;
  if (!isObject(value)) throw fail(`options.${key} must be a boolean or an object`);
  return { [setting]: optionalNumber(value, setting, `options.${key}.`, true) };
}

function checkOptions(options) {
  if (!isObject(options)) throw fail('options must be an object with onProfile or directory');
  const o = {
    periodSeconds: optionalNumber(options, 'periodSeconds', 'options.', false),
    cpu: part(options, 'cpu', 'samplingIntervalMicroseconds'),
    heap: part(options, 'heap', 'sampleIntervalBytes'),
    metrics: optionalBoolean(options, 'metrics', true),
    sourceMaps: optionalBoolean(options, 'sourceMaps', false),
    spanLabels: read(options, 'spanLabels', 'options.'),
    trackOpenTelemetry: read(options, 'trackOpenTelemetry', 'options.'),
    onProfile: optionalFunction(options, 'onProfile'),
    directory: read(options, 'directory', 'options.'),
    keep: optionalNumber(options, 'keep', 'options.', true),
    maxQueued: optionalNumber(options, 'maxQueued', 'options.', true),
    onError: optionalFunction(options, 'onError'),
  };
  if (o.spanLabels === null) o.spanLabels = undefined;
  if (o.spanLabels !== undefined) {
    let labelsFor;
    if (isObject(o.spanLabels)) labelsFor = read(o.spanLabels, 'labelsFor', 'options.spanLabels.');
    if (typeof labelsFor !== 'function') {
      throw fail('options.spanLabels must be an object with a labelsFor(traceId, spanId) method, such as a SpanLabelProcessor');
    }
  }
  const track = o.trackOpenTelemetry;
  if (track !== undefined && typeof track !== 'boolean' && !isObject(track)) {
    throw fail('options.trackOpenTelemetry must be a boolean or the options of trackOpenTelemetry');
  }
  if (o.directory !== undefined && (typeof o.directory !== 'string' || o.directory.length === 0 || o.directory.includes('\0'))) {
    throw fail('options.directory must be a non-empty path');
  }
  if (o.onProfile === undefined && o.directory === undefined) {
    throw fail('give options.onProfile, options.directory or both: where the profiles go');
  }
  if (o.cpu === undefined && o.heap === undefined && !o.metrics) {
    throw fail('cpu, heap and metrics are all off: nothing to profile');
  }
  return o;
}

// Whether the host's sampling heap profiler runs on this thread (started by
// the application, or by an earlier start), without touching the add-on's
// incremental read-out.
function heapSamplingRuns() {
  try {
    inUseHeapProfile();
    return true;
  } catch (error) {
    if (error.code === 'ERR_HEAP_SAMPLING_NOT_RUNNING') return false;
    throw error;
  }
}

function checkDirectory(directory) {
  const probe = path.join(directory, `.spanprof-probe-${process.pid}-${threadId}-${crypto.randomBytes(4).toString('hex')}`);
  try {
    fs.mkdirSync(directory, { recursive: true });
    fs.writeFileSync(probe, '');
    fs.unlinkSync(probe);
  } catch (cause) {
    const error = new Error(`startContinuousProfiling: cannot write profiles into ${directory}: ${cause.message}`, { cause });
    error.code = cause.code;
    throw error;
  }
}

// UTC, to the millisecond, fixed width: file names sort by time.
function stamp(ms) {
  return new Date(ms).toISOString().replace(/[-:]/g, '');
}

const errorKey = (error) => {
  if (!isObject(error)) return String(error);
  const { code, syscall, message } = error;
  return typeof code === 'string' ? `${code} ${typeof syscall === 'string' ? syscall : ''}` : String(message);
};

// Delivers sets one at a time; while one is in delivery, later ones wait in
// a queue of at most `bound`, the oldest dropped past it.
class Sink {
  constructor(deliver, bound, onDrop, report) {
    this.deliver = deliver;
    this.bound = bound;
    this.onDrop = onDrop;
    this.report = report;
    this.queue = [];
    this.busy = false;
  }

  // Resolves when the set has been delivered, or dropped.
  offer(set) {
    return new Promise((resolve) => {
      this.queue.push({ set, resolve });
      while (this.queue.length > (this.busy ? this.bound : this.bound + 1)) {
        this.queue.shift().resolve();
        this.onDrop();
      }
      if (!this.busy) this.pump();
    });
  }

  async pump() {
    this.busy = true;
    while (this.queue.length > 0) {
      const { set, resolve } = this.queue.shift();
      try {
        await this.deliver(set);
      } catch (error) {
        this.report(error);
      }
      resolve();
    }
    this.busy = false;
  }
}

class ContinuousProfiler {
  constructor(o) {
    this.o = o;
    this.droppedSets = 0;
    this.stopping = undefined;
    this.warned = new Set();
    this.cpuId = undefined;
    this.ownsHeap = false;
    this.stopTracking = undefined;
    this.timer = undefined;
    this.building = Promise.resolve();
    this.queued = 0;
    this.lastStamp = '';
    this.converter = o.cpu === undefined ? undefined : createCpuConverter({
      samplingIntervalMicroseconds: o.cpu.samplingIntervalMicroseconds,
      sourceMaps: o.sourceMaps,
      spanLabels: o.spanLabels,
    });
    const report = (error) => this.report(error);
    const onDrop = () => { this.droppedSets += 1; };
    this.sinks = [];
    if (o.onProfile !== undefined) {
      const onProfile = o.onProfile;
      this.sinks.push(new Sink((set) => onProfile(set), o.maxQueued, onDrop, report));
    }
    if (o.directory !== undefined) {
      this.sinks.push(new Sink((set) => this.writeFiles(set), o.maxQueued, onDrop, report));
    }
  }

  start() {
    const o = this.o;
    if (o.directory !== undefined) checkDirectory(o.directory);
    try {
      if (o.trackOpenTelemetry === true || isObject(o.trackOpenTelemetry)) {
        const { trackOpenTelemetry } = require('./otel.js');
        this.stopTracking = trackOpenTelemetry(o.trackOpenTelemetry === true ? undefined : o.trackOpenTelemetry);
      }
      if (o.heap !== undefined && !heapSamplingRuns()) {
        addon.profiling.startMemoryProfiling({ sampleIntervalBytes: o.heap.sampleIntervalBytes });
        if (!heapSamplingRuns()) throw new Error('startContinuousProfiling: the host did not start heap sampling');
        this.ownsHeap = true;
      }
      if (o.metrics) {
        addon.metrics.start();
        addon.metrics.reset();
      }
      this.periodStart = Date.now();
      if (o.cpu !== undefined) {
        this.cpuId = addon.profiling.start({
          name: PROFILER_NAME,
          samplingIntervalMicroseconds: o.cpu.samplingIntervalMicroseconds,
        });
      }
    } catch (error) {
      this.release();
      throw error;
    }
    this.periodMs = o.periodSeconds * 1000;
    const samples = o.cpu === undefined ? 0 : this.periodMs / (o.cpu.samplingIntervalMicroseconds / 1000);
    this.parts = Math.max(1, Math.ceil(samples / MAX_SAMPLES_PER_COLLECT));
    this.partMs = this.periodMs / this.parts;
    this.part = 0;
    this.due = this.periodStart + this.partMs;
    this.arm();
  }

  // Stops what start started, and nothing else.
  release() {
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = undefined;
    if (this.cpuId !== undefined) addon.profiling.stop(this.cpuId);
    this.cpuId = undefined;
    if (this.ownsHeap) addon.profiling.stopMemoryProfiling();
    this.ownsHeap = false;
    if (this.stopTracking !== undefined) {
      try {
        this.stopTracking();
      } catch (error) {
        this.report(error);
      }
    }
    this.stopTracking = undefined;
  }

  arm() {
    const delay = Math.max(0, this.due - Date.now());
    this.timer = setTimeout(() => this.tick(), delay);
    this.timer.unref();
  }

  tick() {
    this.timer = undefined;
    if (this.stopping !== undefined) return;
    const now = Date.now();
    if (this.part + 1 >= this.parts && this.queued > 0) {
      // The period before is still being built: this one runs on until it
      // is, so that builds slower than the period lengthen the periods
      // instead of piling up, and leave the loop free between them (the
      // timer alone must not keep the process).
      this.due = now + Math.min(this.partMs, BUSY_RETRY_MS);
      this.arm();
      return;
    }
    this.due += this.partMs;
    if (this.due <= now) this.due = now + this.partMs;
    this.arm();
    this.part += 1;
    if (this.part < this.parts) {
      this.collectPart();
      return;
    }
    this.part = 0;
    this.period(false).catch((error) => this.report(error));
  }

  // A part of a long period: its CPU samples so far, folded into the
  // period's profile in later turns of the loop.
  collectPart() {
    if (this.cpuId === undefined) return;
    const raw = addon.profiling.collect(this.cpuId);
    if (raw === null) return;
    const folded = this.queue(() => this.converter.add(raw));
    this.building = folded.catch((error) => this.report(error));
  }

  // Ends the current period now: the CPU profile (the collect starts the
  // next one, so periods leave no gap) and the metrics at once; the rest of
  // the work, heap read-out included, in later turns of the loop.
  period(final) {
    const end = Date.now();
    const raw = {
      startTime: this.periodStart,
      endTime: end,
      cpu: null,
      heap: null,
      metrics: null,
    };
    this.periodStart = end;
    if (this.cpuId !== undefined) {
      if (final) {
        const id = this.cpuId;
        this.cpuId = undefined;
        raw.cpu = addon.profiling.stop(id);
      } else {
        raw.cpu = addon.profiling.collect(this.cpuId);
      }
    }
    if (this.o.metrics) {
      raw.metrics = addon.metrics.collect();
      addon.metrics.reset();
    }
    // The last heap read-out comes before sampling stops.
    if (final && this.o.heap !== undefined) raw.heap = this.readHeap();
    // Periods are built one after another (they share the converter's
    // frames), and each is delivered when built, while the next builds.
    const built = this.queue(() => this.build(raw, final));
    this.building = built.catch(() => {});
    return built.then(async (set) => {
      await Promise.all(this.sinks.map((sink) => sink.offer(set)));
      return set;
    });
  }

  // Runs work after the work queued before it, counted in `queued` until it
  // settles.
  queue(work) {
    this.queued += 1;
    const done = this.building.then(work);
    done.then(() => { this.queued -= 1; }, () => { this.queued -= 1; });
    return done;
  }

  readHeap() {
    try {
      return inUseHeapProfile({ sourceMaps: this.o.sourceMaps });
    } catch (error) {
      this.report(error);
      return null;
    }
  }

  async build(raw, final) {
    await yieldToLoop();
    const set = {
      threadId,
      startTime: new Date(raw.startTime),
      endTime: new Date(raw.endTime),
      cpu: null,
      heap: null,
      metrics: raw.metrics,
    };
    if (this.o.heap !== undefined) {
      const heap = final ? raw.heap : this.readHeap();
      if (heap !== null) {
        try {
          set.heap = await encode(heap);
        } catch (error) {
          this.report(error);
        }
      }
    }
    if (this.converter !== undefined) {
      try {
        if (raw.cpu !== null) await this.converter.add(raw.cpu);
        const profile = await this.converter.finish(BigInt(raw.endTime) * 1000000n);
        set.cpu = await encode(profile);
      } catch (error) {
        this.report(error);
      }
    }
    return set;
  }

  async writeFiles(set) {
    let name = stamp(set.startTime.getTime());
    if (name <= this.lastStamp) name = `${this.lastStamp}-1`;
    this.lastStamp = name;
    const failures = [];
    for (const kind of ['cpu', 'heap']) {
      const data = set[kind];
      if (data === null) continue;
      try {
        await this.writeFile(kind, name, data);
      } catch (error) {
        failures.push(error);
      }
    }
    if (failures.length > 0) throw failures[0];
  }

  async writeFile(kind, name, data) {
    const { directory, keep } = this.o;
    const prefix = `${kind}-${process.pid}-${threadId}-`;
    const file = path.join(directory, `${prefix}${name}.pb.gz`);
    const temporary = path.join(directory, `.${prefix}${name}.${crypto.randomBytes(4).toString('hex')}.tmp`);
    try {
      await fsp.writeFile(temporary, data);
      await fsp.rename(temporary, file);
    } catch (error) {
      await fsp.unlink(temporary).catch(() => {});
      throw error;
    }
    // Rotation: this thread's files of this kind, oldest (by name) first.
    const mine = (await fsp.readdir(directory)).filter((f) => f.startsWith(prefix) && f.endsWith('.pb.gz')).sort();
    for (let i = 0; i < mine.length - keep; i++) {
      await fsp.unlink(path.join(directory, mine[i])).catch((error) => {
        if (error.code !== 'ENOENT') throw error;
      });
    }
  }

  // Errors never reach the application: they go to onError, or become one
  // process warning per distinct error.
  report(error) {
    const { onError } = this.o;
    if (onError !== undefined) {
      try {
        const result = onError(error);
        if (result !== null && typeof result === 'object' && typeof result.then === 'function') result.then(undefined, () => {});
      } catch {
        // onError failing has nowhere left to go.
      }
      return;
    }
    const key = errorKey(error);
    if (this.warned.has(key) || this.warned.size >= MAX_WARNINGS) return;
    this.warned.add(key);
    const message = isObject(error) && typeof error.message === 'string' ? error.message : String(error);
    process.emitWarning(`spanprof/continuous: ${message} (later errors like it are not reported; pass onError to see each)`,
      { code: 'SPANPROF_CONTINUOUS_ERROR' });
  }

  flush() {
    if (this.stopping !== undefined) return Promise.reject(new Error('flush: the continuous profiler is stopped'));
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.part = 0;
    this.due = Date.now() + this.partMs;
    this.arm();
    return this.period(false);
  }

  stop() {
    if (this.stopping !== undefined) return this.stopping;
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = undefined;
    if (running === this) running = undefined;
    let built;
    try {
      built = this.period(true);
    } catch (error) {
      this.release();
      throw error;
    }
    // Heap sampling this started runs on until the periods still building
    // have read the heap (each reads it in a later turn of the loop), and
    // stops before the promise settles.
    const ownsHeap = this.ownsHeap;
    this.ownsHeap = false;
    this.release();
    if (ownsHeap) {
      const heapStopped = this.building.then(() => addon.profiling.stopMemoryProfiling());
      built = Promise.all([built, heapStopped]).then(([set]) => set);
    }
    this.stopping = built;
    return built;
  }
}

const yieldToLoop = () => new Promise((resolve) => setImmediate(resolve));

function startContinuousProfiling(options) {
  const o = checkOptions(options);
  if (running !== undefined) {
    const error = new Error('startContinuousProfiling: already running on this thread; stop() it first');
    error.code = 'ERR_CONTINUOUS_PROFILING_RUNNING';
    throw error;
  }
  const profiler = new ContinuousProfiler(o);
  profiler.start();
  running = profiler;
  return {
    flush: () => profiler.flush(),
    stop: () => profiler.stop(),
    get dropped() {
      return profiler.droppedSets;
    },
  };
}

module.exports = { startContinuousProfiling, PROFILER_NAME };
