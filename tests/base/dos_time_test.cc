#include "base/dos_time.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace qinstall {
namespace {

// Sets the time zone for one test and puts the previous one back.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    if (const char* previous = std::getenv("TZ")) previous_ = previous;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedZone() {
    if (previous_) {
      setenv("TZ", previous_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

std::string Packed(std::time_t when) {
  std::uint16_t date = 0, time = 0;
  PackDosTime(when, date, time);
  return DosStampText(date, time);
}

TEST(DosTime, PacksAndUnpacksLocalTimeInTwoSecondSteps) {
  const ScopedZone zone("EST5EDT");
  std::uint16_t date = 0, time = 0;
  // 1999-12-31 23:58:58 local time, an odd second rounded down.
  constexpr std::time_t kEve = 946702739;
  PackDosTime(kEve, date, time);
  EXPECT_EQ(date, (19 << 9) | (12 << 5) | 31);
  EXPECT_EQ(time, (23 << 11) | (58 << 5) | 29);
  EXPECT_EQ(DosStampText(date, time), "1999-12-31 23:58:58");
  EXPECT_EQ(DosStampText(date, time, 'T'), "1999-12-31T23:58:58");
  std::time_t back = 0;
  ASSERT_TRUE(UnpackDosTime(date, time, back));
  EXPECT_EQ(back, kEve - 1);
}

TEST(DosTime, HoldsTimesToTheRangeTheWordsCarry) {
  const ScopedZone zone("UTC");
  EXPECT_EQ(Packed(0), "1980-01-01 00:00:00");                   // 1970
  EXPECT_EQ(Packed(315532800), "1980-01-01 00:00:00");           // the first second
  EXPECT_EQ(Packed(4354819199), "2107-12-31 23:59:58");          // the last
  EXPECT_EQ(Packed(4354819200 + 86400), "2107-12-31 23:59:58");  // 2108
}

// Under a zone that counts leap seconds the host gives second 60; halved it
// would be 30, which no stamp holds (the archive walk rejects a header with
// it), so it packs as the second before.
TEST(DosTime, ALeapSecondPacksAsTheSecondBefore) {
  if (access("/usr/share/zoneinfo/right/UTC", R_OK) != 0) {
    GTEST_SKIP() << "no time zone that counts leap seconds here";
  }
  const ScopedZone zone("right/UTC");
  // The leap second at the end of 2016 lies within a minute of this.
  std::optional<std::time_t> leap;
  for (std::time_t when = 1483228800; when < 1483228800 + 60 && !leap; ++when) {
    struct tm local {};
    if (localtime_r(&when, &local) && local.tm_sec == 60) leap = when;
  }
  ASSERT_TRUE(leap) << "right/UTC shows no second 60 at the end of 2016";
  std::uint16_t date = 0, time = 0;
  PackDosTime(*leap, date, time);
  EXPECT_EQ(time & 0x1F, 29);
  EXPECT_EQ(DosStampText(date, time), "2016-12-31 23:59:58");
}

}  // namespace
}  // namespace qinstall
