#include "heap_state.h"
#include "profiling.h"

namespace spanprof {

NAN_METHOD(StartMemoryProfiling) {}
NAN_METHOD(CollectHeapProfile) { info.GetReturnValue().SetNull(); }
NAN_METHOD(StopMemoryProfiling) {}

}  // namespace spanprof
