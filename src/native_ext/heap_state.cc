/*
 * Both functions are empty, so calling them changes no state.
 */
#include "heap_state.h"

namespace spanprof {

void heapProfilingStateInit() {}
void heapProfilingStateRelease() {}

}  // namespace spanprof
