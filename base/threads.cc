/*
 * Asks for batch scheduling of the calling thread and counts the processors it may use.
 */
#include "base/threads.h"

#include <pthread.h>
#include <sched.h>

namespace qinstall {

void RunAsBatchWork() {
#ifdef SCHED_BATCH
  const sched_param normal{};
  pthread_setschedparam(pthread_self(), SCHED_BATCH, &normal);
#endif
}

unsigned UsableCores() {
#ifdef CPU_COUNT
  cpu_set_t cores;
  if (sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&cores));
  }
#endif
  const unsigned online = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 for unknown; callers get at least 1.
  return online == 0 ? 1 : online;
}

}  // namespace qinstall
