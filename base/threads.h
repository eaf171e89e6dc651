// Threads the system may refuse, and the host's hints about them.
#pragma once

#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace qinstall {

// Starts `body` on a new thread at the end of `threads`; false, and no
// thread, when the system refuses one (no memory for its stack, too many
// threads). Any other failure is raised.
template <typename Body>
bool StartThread(std::vector<std::thread>& threads, Body body) {
  try {
    threads.emplace_back(std::move(body));
    return true;
  } catch (const std::system_error& error) {
    if (error.code() != std::errc::resource_unavailable_try_again) throw;
    return false;
  }
}

// Marks the calling thread as batch work for the host's scheduler: it gets
// its share of the cores, but its waking does not take a core at once from
// the thread running there. For helpers whose work is queued well before
// it is needed: on two cores, the helpers woken for every batch kept
// preempting the thread that names the files. Nothing where the host has no
// such class, or refuses it.
void RunAsBatchWork();

// The cores this process may run on: those of its affinity mask where the
// host has one (taskset, a container's cpuset), else every core online. At
// least 1.
unsigned UsableCores();

}  // namespace qinstall
