#include "base/memory.h"

#include <cstdlib>
#include <new>
#include <stdexcept>
#include <system_error>

#include "base/process.h"

namespace qinstall {

bool Allocate(std::vector<std::uint8_t>& buffer, std::size_t size) {
  try {
    buffer.assign(size, 0);
    return true;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  buffer.clear();
  buffer.shrink_to_fit();
  return false;
}

std::optional<int> RunUnlessMemoryRefused(const std::function<int()>& body) {
  // The C++ runtime sets aside, before main, the memory it throws a refusal
  // with; where even that was refused, a refusal cannot be thrown and would
  // end the program by std::terminate. Where so little is left, a small
  // request fails too: the run ends here, with the message, instead.
  constexpr std::size_t kHeadroom = 256 << 10;
  void* const headroom = std::malloc(kHeadroom);
  if (!headroom) return std::nullopt;
  std::free(headroom);
  try {
    return body();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  } catch (const std::system_error& error) {
    if (error.code() != std::errc::resource_unavailable_try_again) throw;
  }
  RunEndingCleanup();
  return std::nullopt;
}

}  // namespace qinstall
