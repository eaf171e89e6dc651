// Packed DOS dates and times, as directory entries and archive members keep
// them, in host local time:
//
//   date: (year - 1980) << 9 | month << 5 | day
//   time: hours << 11 | minutes << 5 | seconds / 2
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace qinstall {

// A host time as packed words, held to the range they can carry: before
// 1980 (or a time the host cannot convert) is 1980-01-01 00:00:00, after 2107
// is 2107-12-31 23:59:58. A leap second (second 60, as the right/ zones give
// it) is second 58: 60 / 2 would not fit the five bits of the halves.
void PackDosTime(std::time_t when, std::uint16_t& date, std::uint16_t& time);

// The host time of packed words; false when they name none.
bool UnpackDosTime(std::uint16_t date, std::uint16_t time, std::time_t& when);

// "YYYY-MM-DD HH:MM:SS" of packed words, as the words say it (no check);
// `separator` goes between date and time ('T' makes it ISO 8601).
std::string DosStampText(std::uint16_t date, std::uint16_t time, char separator = ' ');

}  // namespace qinstall
