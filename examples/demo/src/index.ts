// npm run demo: an HTTP service traced with OpenTelemetry and profiled by
// spanprof/continuous (CPU with trace tags and span labels, the in-use heap
// and the runtime metrics, one set of profiles per second), with a second CPU
// profiler kept to a chosen trace, under a few seconds of load from a child
// process. Prints a short report — CPU by endpoint among it — and writes the
// profiles and a flame graph into $SPANPROF_DEMO_OUT (default demo-output/).
// Written in TypeScript and run from its compiled output with source maps:
// the profiles name the .ts files and lines.

import { fork } from 'node:child_process';
import * as crypto from 'node:crypto';
import * as fs from 'node:fs';
import * as path from 'node:path';
import { monitorEventLoopDelay } from 'node:perf_hooks';

import { profiling, type MetricsSnapshot, type Stat } from 'spanprof';
import { startContinuousProfiling, type ProfileSet } from 'spanprof/continuous';
import { SpanLabelProcessor } from 'spanprof/otel';
import * as pprof from 'spanprof/pprof';
import { Profile } from 'pprof-format';
import * as zlib from 'node:zlib';
import { setUpTracing, createService } from './service.js';
import { flameGraphHtml, NO_ENDPOINT, UNKNOWN_ENDPOINT } from './flamegraph.js';
import { cpuSamples, frameLabel, isIdle, samplesOf, sumBy, table, type ProfileSample } from './report.js';

const SECONDS = Number(process.env['SPANPROF_DEMO_SECONDS']) || 5;
// The load: connections, and each one's pause between its requests (0: back to back).
const CONCURRENCY = Number(process.env['SPANPROF_DEMO_CONNECTIONS']) || 16;
const PAUSE_MS = Number(process.env['SPANPROF_DEMO_PAUSE_MS']) || 0;
const MAX_REQUESTS = 50000;
const INTERVAL_US = 1000;
const SAMPLE_MS = INTERVAL_US / 1000;
const OUT = path.resolve(process.env['SPANPROF_DEMO_OUT'] || 'demo-output');

// never outlive a minute, whatever happens
setTimeout(() => {
  console.error('demo: did not finish in time');
  process.exit(1);
}, 55_000).unref();

const chosenTrace = crypto.randomBytes(16).toString('hex');

// The runtime metrics of the whole run, from those of each period.
function joinStat(stats: Stat[]): Stat {
  const counted = stats.filter((x) => x.count > 0);
  const sum = counted.reduce((a, x) => a + x.sum, 0);
  const count = counted.reduce((a, x) => a + x.count, 0);
  return {
    min: counted.length ? Math.min(...counted.map((x) => x.min)) : 0,
    max: counted.length ? Math.max(...counted.map((x) => x.max)) : 0,
    average: count ? Math.trunc(sum / count) : 0,
    sum,
    count,
  };
}
function joinMetrics(all: MetricsSnapshot[]): MetricsSnapshot {
  const kinds = Object.keys(all[0]!.gc) as (keyof MetricsSnapshot['gc'])[];
  const gc = {} as MetricsSnapshot['gc'];
  for (const kind of kinds) {
    gc[kind] = {
      collected: joinStat(all.map((m) => m.gc[kind].collected)),
      duration: joinStat(all.map((m) => m.gc[kind].duration)),
    };
  }
  return { eventLoopLag: joinStat(all.map((m) => m.eventLoopLag)), gc };
}

const decode = (file: Buffer): Profile => Profile.decode(zlib.gunzipSync(file));

interface LoadResult { sent: number; ok: number; failed: number; chosen: number }

function runLoad(port: number): Promise<LoadResult> {
  return new Promise((resolve, reject) => {
    const child = fork(path.join(__dirname, 'load.js'),
      [port, SECONDS, CONCURRENCY, MAX_REQUESTS, chosenTrace, PAUSE_MS].map(String),
      { stdio: ['ignore', 'pipe', 'inherit', 'ipc'], execArgv: ['--enable-source-maps'] });
    let out = '';
    child.stdout!.on('data', (d) => { out += d; });
    child.on('error', reject);
    child.on('exit', (code) => {
      if (code === 0) resolve(JSON.parse(out) as LoadResult);
      else reject(new Error(`load driver exited with ${code}`));
    });
  });
}

const ms = (ns: number): string => (ns / 1e6).toFixed(2);
const cpuMs = (samples: number): string => `${(samples * SAMPLE_MS).toFixed(0)} ms`;
const endpointOf = (s: ProfileSample): string =>
  s.labels['trace_endpoint'] ?? (s.labels['trace_id'] === undefined ? NO_ENDPOINT : UNKNOWN_ENDPOINT);
const innermost = (s: ProfileSample): string => (s.stack.length ? frameLabel(s.stack[0]!) : '(no frames)');

async function main(): Promise<void> {
  // Labels every traced sample with its span's name, its endpoint (the name
  // of the trace's server span here) and the route.
  const spanLabels = new SpanLabelProcessor({ attributes: ['http.route'] });
  const tracer = setUpTracing([spanLabels]);

  const delay = monitorEventLoopDelay({ resolution: 5 });
  delay.enable();
  // Every second: the CPU profile (source-mapped, tagged with trace and span
  // ids and labelled by span), the in-use heap and the metrics, written into
  // profiles/ and handed to the report.
  const sets: ProfileSet[] = [];
  const profilesDir = path.join(OUT, 'profiles');
  fs.rmSync(profilesDir, { recursive: true, force: true });
  const continuous = startContinuousProfiling({
    periodSeconds: 1,
    cpu: { samplingIntervalMicroseconds: INTERVAL_US },
    heap: { sampleIntervalBytes: 64 * 1024 },
    sourceMaps: true,
    spanLabels,
    trackOpenTelemetry: true,
    directory: profilesDir,
    onProfile: (set) => { sets.push(set); },
  });
  // A second CPU profiler, kept to the chosen trace.
  const traced = profiling.start({ name: 'demo-trace', samplingIntervalMicroseconds: INTERVAL_US, onlyFilteredStacktraces: true });
  profiling.addTraceIdFilter(traced, chosenTrace);

  const server = createService(tracer);
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const address = server.address();
  const port = address !== null && typeof address === 'object' ? address.port : 0;
  console.log(`service on http://127.0.0.1:${port}, ${SECONDS} s of load from ${CONCURRENCY} connections` +
              (PAUSE_MS > 0 ? `, ${PAUSE_MS} ms between requests; ` : `; `) +
              `chosen trace ${chosenTrace}`);

  const load = await runLoad(port);

  const tracedProfile = profiling.stop(traced);
  await continuous.stop(); // the last, partial second's set, written and handed over
  delay.disable();
  await new Promise((resolve) => server.close(resolve));

  const m = joinMetrics(sets.flatMap((s) => (s.metrics ? [s.metrics] : [])));
  const cpuRows = sets.flatMap((s) => (s.cpu ? samplesOf(decode(s.cpu)) : []));
  const lastHeap = sets.map((s) => s.heap).filter((h): h is Buffer => h !== null).pop();
  const heapRows = lastHeap ? samplesOf(decode(lastHeap)) : [];
  const cpuTrace = pprof.cpuProfileToPprof(tracedProfile ?? { stacktraces: [], startTimeNanos: '0' },
    { samplingIntervalMicroseconds: INTERVAL_US, sourceMaps: true });
  const traceRows = samplesOf(cpuTrace);
  const sampled = cpuRows.reduce((sum, s) => sum + (s.values['samples'] ?? 0), 0);
  const cpuTotal = cpuRows.reduce((sum, s) => sum + cpuSamples(s), 0);
  const idle = cpuRows.reduce((sum, s) => sum + (isIdle(s) ? s.values['samples'] ?? 0 : 0), 0);
  const traceCpu = traceRows.reduce((sum, s) => sum + cpuSamples(s), 0);
  const inTrace = cpuRows.reduce((sum, s) => sum + (s.labels['trace_id'] === chosenTrace ? cpuSamples(s) : 0), 0);
  const heapTotal = heapRows.reduce((sum, s) => sum + (s.values['inuse_space'] ?? 0), 0);

  fs.mkdirSync(OUT, { recursive: true });
  const files: Record<string, Buffer | string> = {
    'cpu-trace.pb.gz': await pprof.encode(cpuTrace),
    'flamegraph.html': flameGraphHtml(cpuRows, {
      title: 'spanprof demo: CPU flame graph',
      subtitle: `${SECONDS} s of load, ${load.ok} requests, sampled every ${INTERVAL_US} µs.`,
      sampleMs: SAMPLE_MS,
    }),
  };
  for (const [name, data] of Object.entries(files)) fs.writeFileSync(path.join(OUT, name), data);

  const gcKinds = Object.entries(m.gc).filter(([kind]) => kind !== 'all');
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
    `CPU: ${cpuMs(cpuTotal)} of ${cpuMs(sampled)} sampled; the rest, ${cpuMs(idle)}, the loop waited ((idle) samples)`,
    '',
    'CPU by endpoint (trace_endpoint label: the name of the trace\'s server span):',
    ...table(sumBy(cpuRows, endpointOf, cpuSamples), cpuTotal, cpuMs),
    '',
    'CPU by endpoint and span (span_name label):',
    ...table(sumBy(cpuRows, (s) => s.labels['trace_endpoint'] && `${s.labels['trace_endpoint']} > ${s.labels['span_name'] ?? '?'}`,
      cpuSamples, 8), cpuTotal, cpuMs),
    '',
    `top functions, all samples (self CPU; ${cpuRows.length} distinct stacks and labels):`,
    ...table(sumBy(cpuRows, innermost, cpuSamples, 8), cpuTotal, cpuMs),
    '',
    `top functions in trace ${chosenTrace} (filtered profiler, ${cpuMs(traceCpu)} of CPU; ` +
      `the unfiltered profiler has ${cpuMs(inTrace)} in this trace):`,
    ...table(sumBy(traceRows, innermost, cpuSamples, 8), traceCpu, cpuMs),
    '',
    `in-use heap at the end by allocating function (${(heapTotal / 1048576).toFixed(1)} MiB sampled):`,
    ...table(sumBy(heapRows, innermost, (s) => s.values['inuse_space'] ?? 0, 8), heapTotal, (b) => `${(b / 1024).toFixed(0)} KiB`),
    '',
    `written to ${OUT}: ${Object.keys(files).join(', ')}, and profiles/ (${sets.length} CPU and heap files, one of each a second)`,
    `    go tool pprof -top ${path.join(OUT, 'cpu-trace.pb.gz')}`,
    `    go tool pprof -tagfocus=trace_id=${chosenTrace} -top ${path.join(profilesDir, 'cpu-*.pb.gz')}`,
    `    go tool pprof -tagfocus='trace_endpoint=GET /report' -top ${path.join(profilesDir, 'cpu-*.pb.gz')}`,
    `    go tool pprof -sample_index=inuse_space -top ${path.join(profilesDir, 'heap-<the latest>.pb.gz')}`,
  ];
  console.log(lines.join('\n'));
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
