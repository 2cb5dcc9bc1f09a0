// Uses the types must refuse: every line after an @ts-expect-error has to
// fail to compile, or the directive itself is an error.

import { metrics, profiling } from 'spanprof';
import type { CpuProfile, HeapProfile } from 'spanprof';
import { cpuProfileToPprof, encodeSync, heapProfileToPprof } from 'spanprof/pprof';
import { SpanLabelProcessor, trackOpenTelemetry } from 'spanprof/otel';

// @ts-expect-error start without a name
profiling.start({ samplingIntervalMicroseconds: 1000 });
// @ts-expect-error start without an interval
profiling.start({ name: 'api' });
// @ts-expect-error the interval is a number, not a string
profiling.start({ name: 'api', samplingIntervalMicroseconds: '1000' });
// @ts-expect-error the filter flag is a boolean
profiling.getOrCreateCpuProfiler({ name: 'api', samplingIntervalMicroseconds: 1, onlyFilteredStacktraces: 1 });
// @ts-expect-error an unknown option
profiling.start({ name: 'api', samplingIntervalMicroseconds: 1, sampleRate: 5 });
// @ts-expect-error start needs options
profiling.start();
// @ts-expect-error ids are numbers
profiling.collect('0');
// @ts-expect-error a context is an object
profiling.enterContext('ctx', '4bf92f3577b34da6a3ce929d0e0e4736', '00f067aa0ba902b7');
// @ts-expect-error enterContext needs a span id
profiling.enterContext({}, '4bf92f3577b34da6a3ce929d0e0e4736');
// @ts-expect-error trace ids are strings
profiling.addTraceIdFilter(0, 42);
// @ts-expect-error heap options are numbers
profiling.startMemoryProfiling({ sampleIntervalBytes: '4096' });

// @ts-expect-error collect may give null
profiling.collect(0).stacktraces;
// @ts-expect-error collectHeapProfile may give null
profiling.collectHeapProfile().samples;
declare const stopped: CpuProfile;
// @ts-expect-error stop's profile has no durations
stopped.profilerStopDuration;
// @ts-expect-error timestamps are decimal strings, not numbers
const t: number = stopped.stacktraces[0]!.timestamp;
// @ts-expect-error ids may be absent
const traceHex: string = stopped.stacktraces[0]!.traceId.toString('hex');
// @ts-expect-error a frame has four elements
const frame: [string, string, number] = stopped.stacktraces[0]!.stacktrace[0]!;
declare const heap: HeapProfile;
// @ts-expect-error a node may be missing from the tree
heap.treeMap[heap.samples[0]!.nodeId].name;
// @ts-expect-error the heap timestamp is a number of ms
const ms: string = heap.timestamp;
// @ts-expect-error metrics has no stop
metrics.stop();
// @ts-expect-error no GC kind of that name
metrics.collect().gc.minor;

// @ts-expect-error the converter needs the sampling interval
cpuProfileToPprof(stopped);
// @ts-expect-error the interval option is named as in the profiler options
cpuProfileToPprof(stopped, { intervalMicroseconds: 1000 });
// @ts-expect-error a heap profile is no CPU profile
cpuProfileToPprof(heap, { samplingIntervalMicroseconds: 1000 });
// @ts-expect-error a CPU profile is no heap profile
heapProfileToPprof(stopped);
// @ts-expect-error sourceMaps is a boolean
cpuProfileToPprof(stopped, { samplingIntervalMicroseconds: 1000, sourceMaps: 'yes' });
// @ts-expect-error a span-label source answers labelsFor(traceId, spanId) with string labels
cpuProfileToPprof(stopped, { samplingIntervalMicroseconds: 1000, spanLabels: { labelsFor: () => ({ route: 1 }) } });
// @ts-expect-error heap conversion options are an object
heapProfileToPprof(heap, true);
// @ts-expect-error encodeSync takes a pprof Profile, not the add-on's profile
encodeSync(stopped);

// @ts-expect-error api must look like the OpenTelemetry API
trackOpenTelemetry({ api: {} });
// @ts-expect-error the tracking returns a function to stop it, nothing else
trackOpenTelemetry().then;

// @ts-expect-error attributes are a list of names
new SpanLabelProcessor({ attributes: 'http.route' });
// @ts-expect-error the bound is a number of spans
new SpanLabelProcessor({ maxSpans: '1000' });
// @ts-expect-error the labels are read-only
new SpanLabelProcessor().labelsFor('a', 'b')!.span_name = 'x';

void t; void traceHex; void frame; void ms;
