// spanprof/continuous and the in-use heap of spanprof/pprof the way an
// application uses them, and the misuses the types reject; it must compile
// with --strict.

import * as fs from 'node:fs';
import { startContinuousProfiling, PROFILER_NAME } from 'spanprof/continuous';
import type { ContinuousProfiler, ContinuousProfilingOptions, ProfileSet } from 'spanprof/continuous';
import { inUseHeapProfile } from 'spanprof/pprof';
import type { InUseHeapProfileOptions, Profile } from 'spanprof/pprof';
import type { MetricsSnapshot } from 'spanprof';
import { SpanLabelProcessor } from 'spanprof/otel';

const spanLabels = new SpanLabelProcessor({ attributes: ['http.route'] });
const options: ContinuousProfilingOptions = {
  periodSeconds: 60,
  cpu: { samplingIntervalMicroseconds: 10_000 },
  heap: { sampleIntervalBytes: 524_288 },
  metrics: true,
  sourceMaps: true,
  spanLabels,
  trackOpenTelemetry: true,
  directory: 'profiles',
  keep: 60,
  maxQueued: 4,
  onProfile: async (set: ProfileSet) => {
    const thread: number = set.threadId;
    const took: number = set.endTime.getTime() - set.startTime.getTime();
    if (set.cpu !== null) fs.writeFileSync(`cpu-${thread}-${took}.pb.gz`, set.cpu);
    const heap: Buffer | null = set.heap;
    const m: MetricsSnapshot | null = set.metrics;
    void heap;
    void m;
  },
  onError: (error: unknown) => console.error(error),
};
const profiler: ContinuousProfiler = startContinuousProfiling(options);
startContinuousProfiling({ directory: '/var/tmp/profiles', cpu: false, heap: true, trackOpenTelemetry: {} });
startContinuousProfiling({ onProfile: () => {}, spanLabels: null, heap: false });
const dropped: number = profiler.dropped;
void dropped;
const name: string = PROFILER_NAME;
void name;
void (async () => {
  const now: ProfileSet = await profiler.flush();
  const last: ProfileSet = await profiler.stop();
  void now;
  void last;
})();

const inUse: Profile = inUseHeapProfile();
const mapped: Profile = inUseHeapProfile({ sourceMaps: true } satisfies InUseHeapProfileOptions);
void inUse;
void mapped;

// @ts-expect-error options are required
startContinuousProfiling();
// @ts-expect-error the period is a number of seconds
startContinuousProfiling({ onProfile: () => {}, periodSeconds: '60' });
// @ts-expect-error the CPU setting is a boolean or the interval
startContinuousProfiling({ onProfile: () => {}, cpu: 10_000 });
// @ts-expect-error the directory is a path
startContinuousProfiling({ directory: 5 });
// @ts-expect-error dropped is read-only
profiler.dropped = 0;
// @ts-expect-error sourceMaps is a boolean
inUseHeapProfile({ sourceMaps: 'yes' });
