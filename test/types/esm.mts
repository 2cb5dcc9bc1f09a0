// An ES module takes the add-on's objects by name or as the default export,
// and the subpaths by name.

import spanprof, { metrics, profiling } from 'spanprof';
import { cpuProfileToPprof } from 'spanprof/pprof';
import { trackOpenTelemetry } from 'spanprof/otel';

const same: boolean = spanprof.profiling === profiling && spanprof.metrics === metrics;
void same;
void cpuProfileToPprof;
void trackOpenTelemetry;
