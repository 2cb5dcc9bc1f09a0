'use strict';

// npm run demo: an HTTP service traced with OpenTelemetry and followed by
// spanprof/otel, under a few seconds of load from a child process, with
// runtime metrics, two CPU profilers (one kept to a chosen trace) and heap
// sampling on. Prints a short report and writes pprof files and a flame graph
// into $SPANPROF_DEMO_OUT (default demo-output/).

const { fork } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { monitorEventLoopDelay } = require('node:perf_hooks');

const { metrics, profiling } = require('spanprof');
const { trackOpenTelemetry } = require('spanprof/otel');
const pprof = require('spanprof/pprof');
const { setUpTracing, createService } = require('./service.js');
const { flameGraphHtml } = require('./flamegraph.js');

const SECONDS = Number(process.env.SPANPROF_DEMO_SECONDS) || 5;
const CONCURRENCY = 16;
const MAX_REQUESTS = 50000;
const INTERVAL_US = 1000;
const OUT = path.resolve(process.env.SPANPROF_DEMO_OUT || 'demo-output');

// never outlive a minute, whatever happens
setTimeout(() => {
  console.error('demo: did not finish in time');
  process.exit(1);
}, 55_000).unref();

const chosenTrace = crypto.randomBytes(16).toString('hex');

function frameName(frame) {
  const [script, name, line] = frame;
  return script === 'unknown' ? name : `${name} (${path.basename(script)}:${line})`;
}

// Samples whose innermost frame is each function, most first.
function topSelf(stacktraces, n) {
  const counts = new Map();
  for (const { stacktrace } of stacktraces) {
    const name = stacktrace.length ? frameName(stacktrace[0]) : '(no frames)';
    counts.set(name, (counts.get(name) || 0) + 1);
  }
  return [...counts].sort((a, b) => b[1] - a[1]).slice(0, n);
}

// Sampled bytes by allocating function (the innermost frame of each sample).
function heapByFunction(heap, n) {
  const bytes = new Map();
  for (const { nodeId, size } of heap.samples) {
    const node = heap.treeMap[nodeId];
    const name = node === undefined ? '(unknown)'
      : node.scriptName ? `${node.name} (${path.basename(node.scriptName)}:${node.lineNumber})` : node.name;
    bytes.set(name, (bytes.get(name) || 0) + size);
  }
  return [...bytes].sort((a, b) => b[1] - a[1]).slice(0, n);
}

const percent = (part, all) => (all === 0 ? '0.0' : ((part / all) * 100).toFixed(1));
const ms = (ns) => (ns / 1e6).toFixed(2);

function table(rows, total, unit) {
  if (rows.length === 0) return ['    (none)'];
  return rows.map(([name, value]) =>
    `    ${String(value).padStart(8)} ${unit}  ${percent(value, total).padStart(5)}%  ${name}`);
}

// Successive collections are joined into one profile: each holds only what
// was recorded since the one before.
function joinCpu(parts) {
  return {
    stacktraces: parts.flatMap((p) => p.stacktraces),
    startTimeNanos: parts.length ? parts[0].startTimeNanos : '0',
  };
}
function joinHeap(parts) {
  const treeMap = {};
  for (const p of parts) Object.assign(treeMap, p.treeMap);
  return { treeMap, samples: parts.flatMap((p) => p.samples), timestamp: parts.length ? parts[parts.length - 1].timestamp : 0 };
}

function runLoad(port) {
  return new Promise((resolve, reject) => {
    const child = fork(path.join(__dirname, 'load.js'),
      [port, SECONDS, CONCURRENCY, MAX_REQUESTS, chosenTrace].map(String), { stdio: ['ignore', 'pipe', 'inherit', 'ipc'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.on('error', reject);
    child.on('exit', (code) => {
      if (code === 0) resolve(JSON.parse(out));
      else reject(new Error(`load driver exited with ${code}`));
    });
  });
}

async function main() {
  const tracer = setUpTracing();
  const stopTracking = trackOpenTelemetry();

  metrics.start();
  metrics.reset();
  const delay = monitorEventLoopDelay({ resolution: 5 });
  delay.enable();
  const all = profiling.start({ name: 'demo', samplingIntervalMicroseconds: INTERVAL_US });
  const traced = profiling.start({ name: 'demo-trace', samplingIntervalMicroseconds: INTERVAL_US, onlyFilteredStacktraces: true });
  profiling.addTraceIdFilter(traced, chosenTrace);
  profiling.startMemoryProfiling({ sampleIntervalBytes: 64 * 1024 });

  const cpuParts = [];
  const tracedParts = [];
  const heapParts = [];
  const collectAll = () => {
    cpuParts.push(profiling.collect(all));
    tracedParts.push(profiling.collect(traced));
    heapParts.push(profiling.collectHeapProfile());
  };
  const every = setInterval(collectAll, 1000);

  const server = createService(tracer);
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  console.log(`service on http://127.0.0.1:${port}, ${SECONDS} s of load from ${CONCURRENCY} connections; ` +
              `chosen trace ${chosenTrace}`);

  const load = await runLoad(port);

  clearInterval(every);
  cpuParts.push(profiling.stop(all));
  tracedParts.push(profiling.stop(traced));
  heapParts.push(profiling.collectHeapProfile());
  profiling.stopMemoryProfiling();
  delay.disable();
  const m = metrics.collect();
  stopTracking();
  await new Promise((resolve) => server.close(resolve));

  const cpu = joinCpu(cpuParts);
  const cpuTrace = joinCpu(tracedParts);
  const heap = joinHeap(heapParts);
  const inTrace = cpu.stacktraces.filter((s) => s.traceId && s.traceId.toString('hex') === chosenTrace).length;

  fs.mkdirSync(OUT, { recursive: true });
  const files = {
    'cpu.pb.gz': await pprof.encode(pprof.cpuProfileToPprof(cpu, { samplingIntervalMicroseconds: INTERVAL_US })),
    'cpu-trace.pb.gz': await pprof.encode(pprof.cpuProfileToPprof(cpuTrace, { samplingIntervalMicroseconds: INTERVAL_US })),
    'heap.pb.gz': await pprof.encode(pprof.heapProfileToPprof(heap)),
    'flamegraph.html': flameGraphHtml(cpu.stacktraces, {
      title: 'spanprof demo: CPU flame graph',
      subtitle: `${SECONDS} s of load, ${load.ok} requests, sampled every ${INTERVAL_US} µs.`,
    }),
  };
  for (const [name, data] of Object.entries(files)) fs.writeFileSync(path.join(OUT, name), data);

  const gcKinds = Object.entries(m.gc).filter(([kind]) => kind !== 'all');
  const heapTotal = heap.samples.reduce((sum, s) => sum + s.size, 0);
  const lines = [
    '',
    `load: ${load.ok} requests answered, ${load.failed} failed, ${load.chosen} in the chosen trace`,
    '',
    'event-loop delay (perf_hooks.monitorEventLoopDelay, 5 ms resolution):',
    `    p50 ${ms(delay.percentile(50))} ms   p90 ${ms(delay.percentile(90))} ms   ` +
      `p99 ${ms(delay.percentile(99))} ms   max ${ms(delay.max)} ms`,
    `loop busy time per iteration (spanprof metrics, ${m.eventLoopLag.count} iterations):`,
    `    min ${ms(m.eventLoopLag.min)} ms   average ${ms(m.eventLoopLag.average)} ms   max ${ms(m.eventLoopLag.max)} ms`,
    '',
    'garbage collections:',
    ...gcKinds.map(([kind, s]) =>
      `    ${kind.padEnd(24)} ${String(s.duration.count).padStart(5)} x   ${ms(s.duration.sum).padStart(8)} ms in all`),
    `    ${'all'.padEnd(24)} ${String(m.gc.all.duration.count).padStart(5)} x   ${ms(m.gc.all.duration.sum).padStart(8)} ms in all`,
    '',
    `top functions, all samples (${cpu.stacktraces.length} samples, self time):`,
    ...table(topSelf(cpu.stacktraces, 8), cpu.stacktraces.length, 'samples'),
    '',
    `top functions in trace ${chosenTrace} (filtered profiler, ${cpuTrace.stacktraces.length} samples; ` +
      `${inTrace} of the unfiltered profiler's samples carry this trace):`,
    ...table(topSelf(cpuTrace.stacktraces, 8), cpuTrace.stacktraces.length, 'samples'),
    '',
    `heap by allocating function (${heap.samples.length} samples, ${(heapTotal / 1048576).toFixed(1)} MiB sampled):`,
    ...table(heapByFunction(heap, 8), heapTotal, 'bytes'),
    '',
    `written to ${OUT}: ${Object.keys(files).join(', ')}`,
    `    go tool pprof -top ${path.join(OUT, 'cpu-trace.pb.gz')}`,
    `    go tool pprof -tagfocus=trace_id=${chosenTrace} -top ${path.join(OUT, 'cpu.pb.gz')}`,
  ];
  console.log(lines.join('\n'));
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
