// Uses every export of the package the way an application would; it must
// compile with --strict.

import { metrics, profiling } from 'spanprof';
import type {
  CollectedCpuProfile, CpuFrame, CpuProfile, CpuProfilerOptions, CpuSample, GcKind, HeapNode,
  HeapProfile, HeapProfilingOptions, HeapSample, MetricsSnapshot, Stat,
} from 'spanprof';
import { cpuProfileToPprof, encode, encodeSync, heapProfileToPprof } from 'spanprof/pprof';
import { MAX_STACK_DEPTH } from 'spanprof/pprof';
import type { CpuProfileToPprofOptions, HeapProfileToPprofOptions, Profile, SpanLabelSource } from 'spanprof/pprof';
import { SpanLabelProcessor, trackOpenTelemetry } from 'spanprof/otel';
import type { OpenTelemetryApi, SpanLabelProcessorOptions, TrackOpenTelemetryOptions } from 'spanprof/otel';
import * as otelApi from '@opentelemetry/api';
import { BasicTracerProvider } from '@opentelemetry/sdk-trace-base';
import type { SpanProcessor } from '@opentelemetry/sdk-trace-base';

metrics.start();
const snapshot: MetricsSnapshot = metrics.collect();
const lag: Stat = snapshot.eventLoopLag;
const kinds: GcKind[] = ['all', 'scavenge', 'mark_sweep_compact', 'incremental_marking', 'process_weak_callbacks'];
for (const kind of kinds) {
  const { collected, duration } = snapshot.gc[kind];
  const sum: number = collected.sum + duration.average + duration.min + duration.max + duration.count;
  void sum;
}
void (lag.max - lag.min);
metrics.reset();

const options: CpuProfilerOptions = {
  name: 'api',
  samplingIntervalMicroseconds: 10_000,
  onlyFilteredStacktraces: true,
  maxSampleCutoffDelayMicroseconds: 500_000,
  recordDebugInfo: false,
};
const id: number = profiling.getOrCreateCpuProfiler(options);
const started: boolean = profiling.startCpuProfiler(id);
void started;
profiling.start({ name: 'minimal', samplingIntervalMicroseconds: 1000 });
profiling.addTraceIdFilter(id, '4bf92f3577b34da6a3ce929d0e0e4736');
profiling.removeTraceIdFilter(id, '4bf92f3577b34da6a3ce929d0e0e4736');

const ctx = {};
profiling.enterContext(ctx, '4bf92f3577b34da6a3ce929d0e0e4736', '00f067aa0ba902b7');
profiling.exitContext(ctx);

const collected: CollectedCpuProfile | null = profiling.collect(id);
if (collected !== null) {
  const cost: number = collected.profilerStartDuration + collected.profilerStopDuration
    + collected.profilerProcessingStepDuration;
  void cost;
  const start: bigint = BigInt(collected.startTimeNanos);
  for (const sample of collected.stacktraces) {
    const s: CpuSample = sample;
    const at: bigint = BigInt(s.timestamp) - start;
    void at;
    const [script, fn, line, column]: CpuFrame = s.stacktrace[0] ?? ['unknown', 'anonymous', 0, 0];
    const where: string = `${script}:${fn}:${line + column}`;
    void where;
    // The ids are there only on samples an activation covered.
    const trace: string | undefined = s.traceId?.toString('hex');
    const span: string | undefined = s.spanId?.toString('hex');
    void trace; void span;
  }
  const pprof: Profile = cpuProfileToPprof(collected, { samplingIntervalMicroseconds: 10_000 });
  const file: Buffer = encodeSync(pprof);
  void file;
  encode(pprof).then((gz: Buffer) => gz.length);
}
const last: CpuProfile | null = profiling.stop(id);
if (last) {
  const converterOptions: CpuProfileToPprofOptions = { samplingIntervalMicroseconds: 1000 };
  cpuProfileToPprof(last, converterOptions);
  // Original positions from source maps, and labels per span from a source.
  const routes = new Map<string, string>();
  const spanLabels: SpanLabelSource = {
    labelsFor: (traceId: string, spanId: string) => {
      const route = routes.get(`${traceId}/${spanId}`);
      return route === undefined ? undefined : { 'http.route': route };
    },
    conversionDone: () => routes.clear(),
  };
  cpuProfileToPprof(last, { samplingIntervalMicroseconds: 1000, sourceMaps: true, spanLabels });
  cpuProfileToPprof(last, { samplingIntervalMicroseconds: 1000, spanLabels: { labelsFor: () => undefined } });
}
// A hand-made profile in the add-on's shape converts too.
cpuProfileToPprof({ stacktraces: [{ timestamp: '1', stacktrace: [['/a.js', 'f', 1, 2]] }], startTimeNanos: '0' },
  { samplingIntervalMicroseconds: 1 });

const heapOptions: HeapProfilingOptions = { sampleIntervalBytes: 65536, maxStackDepth: 64 };
profiling.startMemoryProfiling(heapOptions);
profiling.startMemoryProfiling();
const heap: HeapProfile | null = profiling.collectHeapProfile();
const depth: number = MAX_STACK_DEPTH;
void depth;
const heapPprofOptions: HeapProfileToPprofOptions = { sourceMaps: true };
if (heap) heapProfileToPprof(heap, heapPprofOptions);
if (heap) {
  const ms: number = heap.timestamp;
  const ns: number = heap.profilerCollectDuration + heap.profilerProcessingStepDuration;
  void ms; void ns;
  for (const sample of heap.samples) {
    const s: HeapSample = sample;
    const node: HeapNode | undefined = heap.treeMap[s.nodeId];
    if (node) {
      const text: string = `${node.name} ${node.scriptName}:${node.lineNumber} <- ${node.parentId} ${s.size}`;
      void text;
    }
  }
  encodeSync(heapProfileToPprof(heap));
}
profiling.stopMemoryProfiling();

// OpenTelemetry: the real API module fits the shape the tracking asks for.
const api: OpenTelemetryApi = otelApi;
const trackOptions: TrackOpenTelemetryOptions = { api };
const stop: () => void = trackOpenTelemetry(trackOptions);
stop();
trackOpenTelemetry({ api: otelApi })();
trackOpenTelemetry()();

// The span processor fits the SDK's SpanProcessor and the provider's options.
const labelOptions: SpanLabelProcessorOptions = { attributes: ['http.route'], maxSpans: 50_000, windowMilliseconds: 60_000 };
const spanLabels = new SpanLabelProcessor(labelOptions);
const asProcessor: SpanProcessor = spanLabels;
const provider = new BasicTracerProvider({ spanProcessors: [spanLabels, new SpanLabelProcessor()] });
const labels: Readonly<Record<string, string>> | undefined = spanLabels.labelsFor('4bf92f3577b34da6a3ce929d0e0e4736', '00f067aa0ba902b7');
const endpoint: string | undefined = labels?.['trace_endpoint'];
spanLabels.conversionDone();
const kept: number = spanLabels.size;
// and it is a span-label source of the conversion
const source: SpanLabelSource = spanLabels;
cpuProfileToPprof({ stacktraces: [], startTimeNanos: '0' }, { samplingIntervalMicroseconds: 1000, spanLabels });
void asProcessor; void provider; void endpoint; void kept; void source;
