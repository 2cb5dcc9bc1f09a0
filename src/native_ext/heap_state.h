// Process-wide state of the sampling heap profiler.
#ifndef SPANPROF_HEAP_STATE_H
#define SPANPROF_HEAP_STATE_H

namespace spanprof {

// Prepared when the module loads; released at process exit.
void heapProfilingStateInit();
void heapProfilingStateRelease();

}  // namespace spanprof

#endif
