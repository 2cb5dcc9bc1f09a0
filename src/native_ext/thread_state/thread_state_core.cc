/*
 * Holds one static record for the main thread and heap-allocated ones for other isolates, linked
 * in a list under a mutex. A record is filled before it is linked and unlinked before it is freed,
 * so a walk of the list meets only complete records. The main record never enters the list, so
 * neither find nor count sees it.
 */
#include "thread_state/thread_state_core.h"

#include <cstring>
#include <mutex>

#include "util/mem.h"

namespace spanprof {

namespace {
ThreadState gMainThreadState;

// Guards the list only: a record itself is used by its own thread alone.
std::mutex gListLock;
ThreadState* gList = nullptr;
uint32_t gListCount = 0;

// Expects zeroed memory: only the non-zero part, each GC record's own index, is written.
void initRecord(ThreadState* s) {
  for (int k = 0; k < kGcKinds; ++k) s->metrics.gcStats[k].kind = k;
}
}  // namespace

ThreadState* threadStateMain() { return &gMainThreadState; }

void threadStateMainInit() {
  initRecord(&gMainThreadState);
  gMainThreadState.mainThread = true;
  heapStateInit(&gMainThreadState.heap);
}

void threadStateMainRelease() {
  registryReleaseStorage(&gMainThreadState.registry);
  heapStateRelease(&gMainThreadState.heap);
}

ThreadState* threadStateCreate(const void* isolate) {
  auto* s = static_cast<ThreadState*>(memZeroAlloc(sizeof(ThreadState)));
  if (s == nullptr) return nullptr;
  initRecord(s);
  s->isolate = isolate;
  heapStateInit(&s->heap);
  std::lock_guard<std::mutex> lock(gListLock);
  s->next = gList;
  gList = s;
  ++gListCount;
  return s;
}

ThreadState* threadStateFind(const void* isolate) {
  std::lock_guard<std::mutex> lock(gListLock);
  for (ThreadState* s = gList; s != nullptr; s = s->next) {
    if (s->isolate == isolate) return s;
  }
  return nullptr;
}

void threadStateDestroy(ThreadState* s) {
  {
    std::lock_guard<std::mutex> lock(gListLock);
    // `link` addresses the pointer leading to a record, so unlinking the head needs no special
    // case.
    for (ThreadState** link = &gList; *link != nullptr; link = &(*link)->next) {
      if (*link == s) {
        *link = s->next;
        --gListCount;
        break;
      }
    }
  }
  // Runs after the lock is dropped, so releasing does not hold up other threads.
  registryRelease(&s->registry);
  heapStateRelease(&s->heap);
  memFree(s);
}

uint32_t threadStateCount() {
  std::lock_guard<std::mutex> lock(gListLock);
  return gListCount;
}

}  // namespace spanprof
