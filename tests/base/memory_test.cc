/*
 * Checks that Allocate zeroes a buffer and refuses an impossible size.
 */
#include "base/memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace qinstall {
namespace {

TEST(Allocate, GivesZeroedMemoryOrARefusal) {
  // Old contents must not survive; a plain resize would keep 1, 2, 3 at the front.
  std::vector<std::uint8_t> buffer = {1, 2, 3};
  ASSERT_TRUE(Allocate(buffer, 65001));
  EXPECT_EQ(buffer.size(), 65001u);
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b == 0; }));
  EXPECT_FALSE(Allocate(buffer, std::numeric_limits<std::size_t>::max()));
  EXPECT_EQ(kOutOfMemoryMessage, "FarAllocate: Out Of Memory");
}

}  // namespace
}  // namespace qinstall
