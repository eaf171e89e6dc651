#include "base/dos_time.h"

#include <algorithm>
#include <cstdio>

namespace qinstall {

void PackDosTime(std::time_t when, std::uint16_t& date, std::uint16_t& time) {
  struct tm local {};
  if (!localtime_r(&when, &local) || local.tm_year < 80) {
    date = (1 << 5) | 1;
    time = 0;
    return;
  }
  if (local.tm_year > 207) {
    date = static_cast<std::uint16_t>((127 << 9) | (12 << 5) | 31);
    time = static_cast<std::uint16_t>((23 << 11) | (59 << 5) | 29);
    return;
  }
  date = static_cast<std::uint16_t>(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) |
                                    local.tm_mday);
  time = static_cast<std::uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) |
                                    (std::min(local.tm_sec, 59) / 2));
}

bool UnpackDosTime(std::uint16_t date, std::uint16_t time, std::time_t& when) {
  struct tm local {};
  local.tm_year = (date >> 9) + 80;
  local.tm_mon = ((date >> 5) & 0x0F) - 1;
  local.tm_mday = date & 0x1F;
  local.tm_hour = time >> 11;
  local.tm_min = (time >> 5) & 0x3F;
  local.tm_sec = (time & 0x1F) * 2;
  // As if it were UTC, then moved by the zone's offset at that instant:
  // mktime would look at the zone's file again for every file unpacked.
  const std::time_t wall = timegm(&local);
  if (wall == static_cast<std::time_t>(-1)) return false;
  struct tm there {};
  if (!localtime_r(&wall, &there)) return false;
  when = wall - there.tm_gmtoff;
  // Near a change of offset the instant found may lie on its other side.
  if (!localtime_r(&when, &there)) return false;
  when = wall - there.tm_gmtoff;
  return true;
}

std::string DosStampText(std::uint16_t date, std::uint16_t time, char separator) {
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u%c%02u:%02u:%02u", 1980u + (date >> 9),
                (date >> 5) & 0x0Fu, date & 0x1Fu, separator, time >> 11, (time >> 5) & 0x3Fu,
                (time & 0x1Fu) * 2);
  return text;
}

}  // namespace qinstall
