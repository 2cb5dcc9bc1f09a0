// The `metrics` export: event-loop lag and garbage-collection statistics.
#ifndef SPANPROF_METRICS_H
#define SPANPROF_METRICS_H

#include <nan.h>

namespace spanprof {

NAN_METHOD(MetricsStart);
NAN_METHOD(MetricsCollect);
NAN_METHOD(MetricsReset);

}  // namespace spanprof

#endif
