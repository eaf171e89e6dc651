/*
 * Answers name questions from memory after a single stat of the directory, with listings keyed by
 * the path string just as given. Lookup and FromListing both go through Current, which accepts,
 * restamps or drops a listing; only Lookup goes on to Scan. The order around a change is
 * BeforeChange, the change itself, then Added, Removed or Touched, which note the time that the
 * next Current uses. Nothing here locks, so threads sharing one object must take turns.
 */
#include "files/host_directory_cache.h"

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "base/cp437.h"
#include "base/fixed_string.h"
#include "files/host_compat.h"

namespace qinstall {

std::optional<std::string> VisibleName(std::string_view hostName) {
  std::optional<std::string> name = Utf8ToCp437(hostName);
  if (!name || Cp437ToUtf8(*name) != hostName) return std::nullopt;
  return name;
}

// Both times count: a program can set the modification time back, but doing so moves the change
// time.
bool HostDirectoryCache::Stamp::operator==(const Stamp& other) const {
  return device == other.device && inode == other.inode &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
         changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

std::optional<HostDirectoryCache::Stamp> HostDirectoryCache::StampOf(const std::string& directory) {
  struct stat info;
  // stat follows a symbolic link, so a directory reached through one is stamped with its target's
  // identity.
  if (stat(directory.c_str(), &info) != 0) return std::nullopt;
  return Stamp{info.st_dev, info.st_ino, host::ModifiedTime(info), host::ChangedTime(info)};
}

// The stamp is taken before reading, so a change made while we read shows
// as a newer stamp at the next lookup.
std::optional<HostDirectoryCache::Listing> HostDirectoryCache::Scan(const std::string& directory) {
  const std::optional<Stamp> stamp = StampOf(directory);
  if (!stamp) return std::nullopt;
  DIR* stream = opendir(directory.c_str());
  if (!stream) return std::nullopt;
  Listing listing{*stamp, std::nullopt, {}};
  while (const dirent* entry = readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || !VisibleName(name)) continue;
    // "Setup.exe" and "SETUP.EXE" both go under the key "SETUP.EXE", as two entries.
    listing.names.emplace(UpperCased(name), name);
  }
  closedir(stream);
  return listing;
}

namespace {

// Nanoseconds count only when the seconds tie: 5 s 900 ns is not later than 6 s 100 ns. Equal
// times pass.
bool NotLater(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec <= b.tv_nsec);
}

}  // namespace

bool HostDirectoryCache::FromOwnChange(const Listing& listing, const Stamp& stamp) {
  return listing.ownChange && stamp.device == listing.stamp.device &&
         stamp.inode == listing.stamp.inode && NotLater(stamp.modified, *listing.ownChange) &&
         NotLater(stamp.changed, *listing.ownChange);
}

HostDirectoryCache::Listing* HostDirectoryCache::Current(const std::string& directory) {
  const auto it = listings_.find(directory);
  if (it == listings_.end()) return nullptr;
  Listing& listing = it->second;
  const std::optional<Stamp> stamp = StampOf(directory);
  // Adopting our own stamp must come before the comparison below, or each of our changes would
  // cost a rescan.
  if (stamp && FromOwnChange(listing, *stamp)) listing.stamp = *stamp;
  // The allowance serves one look only, whether it matched or not; from here on the stamp must
  // match exactly.
  listing.ownChange.reset();
  if (!stamp || !(*stamp == listing.stamp)) {
    listings_.erase(it);
    return nullptr;
  }
  return &listing;
}

std::optional<std::string> HostDirectoryCache::Lookup(const std::string& directory,
                                                      const std::string& hostName) {
  Listing* listing = Current(directory);
  if (!listing) {
    std::optional<Listing> scanned = Scan(directory);
    if (!scanned) return std::nullopt;
    // The pointer stays good while the entry exists, since an unordered_map does not move its
    // elements when it grows.
    listing = &(listings_[directory] = std::move(*scanned));
  }
  return RealName(*listing, hostName).value_or(std::string());
}

std::optional<HostDirectoryCache::Listed> HostDirectoryCache::FromListing(
    const std::string& directory, const std::string& hostName) {
  const Listing* listing = Current(directory);
  if (!listing) return std::nullopt;
  return Listed{RealName(*listing, hostName).value_or(std::string()),
                {listing->stamp.device, listing->stamp.inode}};
}

std::optional<std::string> HostDirectoryCache::RealName(const Listing& listing,
                                                        const std::string& hostName) {
  const auto [first, last] = listing.names.equal_range(UpperCased(hostName));
  if (first == last) return std::nullopt;
  // Equal keys have no fixed order in the multimap, so the minimum keeps the answer independent of
  // the order read: "README" wins over "Readme", as 'E' sorts before 'e'.
  return std::min_element(first, last,
                          [](const auto& a, const auto& b) { return a.second < b.second; })
      ->second;
}

// Called for its effect alone: it settles an earlier change of ours before the next one overwrites
// `ownChange` with a later time, which would also cover what others did in between.
void HostDirectoryCache::BeforeChange(const std::string& directory) { Current(directory); }

void HostDirectoryCache::Added(const std::string& directory, const std::string& hostName) {
  const auto it = listings_.find(directory);
  if (it == listings_.end()) return;
  std::string folded = UpperCased(hostName);
  const auto [first, last] = it->second.names.equal_range(folded);
  // A file written over is already listed; a second node for it would survive Removed, which
  // erases just one.
  if (std::none_of(first, last, [&](const auto& entry) { return entry.second == hostName; })) {
    it->second.names.emplace(std::move(folded), hostName);
  }
  OwnChange(it);
}

void HostDirectoryCache::Removed(const std::string& directory, const std::string& hostName) {
  const auto it = listings_.find(directory);
  if (it == listings_.end()) return;
  const auto [first, last] = it->second.names.equal_range(UpperCased(hostName));
  const auto real =
      std::find_if(first, last, [&](const auto& entry) { return entry.second == hostName; });
  // Only the exact spelling goes; others under the same key stay.
  if (real != last) it->second.names.erase(real);
  OwnChange(it);
}

void HostDirectoryCache::Touched(const std::string& directory) {
  const auto it = listings_.find(directory);
  if (it != listings_.end()) OwnChange(it);
}

void HostDirectoryCache::OwnChange(Listings::iterator it) {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
    // With no time to bound our change, the listing is dropped and the next Lookup reads the
    // directory again.
    listings_.erase(it);
    return;
  }
  it->second.ownChange = now;
}

}  // namespace qinstall
