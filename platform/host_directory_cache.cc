/*
 * Finds the real host name behind a name given in any letter case, using one remembered listing
 * per directory, keyed by upper-cased name. A listing is served only while the directory's stat
 * stamp still equals the stored one; otherwise Lookup scans again. Code that changes a directory
 * itself calls BeforeChange, makes the change, then calls Added or Removed, which edit the listing
 * and restamp it, sparing a rescan.
 */
#include "platform/host_directory_cache.h"

#include <dirent.h>

#include <algorithm>
#include <cstring>

#include "platform/cp437.h"
#include "platform/host_compat.h"
#include "platform/fixed_string.h"

namespace qinstall {

std::optional<std::string> VisibleName(std::string_view hostName) {
  std::optional<std::string> name = Utf8ToCp437(hostName);
  // A name counts only if it survives the trip to code page 437 and back byte for byte, so no two
  // host names share one converted form.
  if (!name || Cp437ToUtf8(*name) != hostName) return std::nullopt;
  return name;
}

bool HostDirectoryCache::Stamp::operator==(const Stamp& other) const {
  // Device and inode tell a different directory put at the same path; the two times tell changes
  // within the same one.
  return device == other.device && inode == other.inode &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
         changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

std::optional<HostDirectoryCache::Stamp> HostDirectoryCache::StampOf(const std::string& directory) {
  struct stat info;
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
  Listing listing{*stamp, {}};
  while (const dirent* entry = readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || !VisibleName(name)) continue;
    // Names differing only in case share a key: Readme and README both go under README.
    listing.names[UpperCased(name)].emplace_back(name);
  }
  closedir(stream);
  return listing;
}

HostDirectoryCache::Listing* HostDirectoryCache::Current(const std::string& directory) {
  const auto it = listings_.find(directory);
  if (it == listings_.end()) return nullptr;
  const std::optional<Stamp> stamp = StampOf(directory);
  if (!stamp || !(*stamp == it->second.stamp)) {
    listings_.erase(it);
    return nullptr;
  }
  return &it->second;
}

std::optional<std::string> HostDirectoryCache::Lookup(const std::string& directory,
                                                      const std::string& hostName) {
  Listing* listing = Current(directory);
  if (!listing) {
    std::optional<Listing> scanned = Scan(directory);
    if (!scanned) return std::nullopt;
    listing = &(listings_[directory] = std::move(*scanned));
  }
  const auto it = listing->names.find(UpperCased(hostName));
  if (it == listing->names.end() || it->second.empty()) return std::nullopt;
  // The smallest in byte order wins, whatever order readdir gave: README before Readme, as 'E'
  // sorts below 'e'.
  return *std::min_element(it->second.begin(), it->second.end());
}

// Called for its side effect: a listing already stale is dropped here, since restamping it after
// our change would hide someone else's.
void HostDirectoryCache::BeforeChange(const std::string& directory) { Current(directory); }

void HostDirectoryCache::Added(const std::string& directory, const std::string& hostName) {
  const auto it = listings_.find(directory);
  if (it == listings_.end()) return;
  std::vector<std::string>& reals = it->second.names[UpperCased(hostName)];
  if (std::find(reals.begin(), reals.end(), hostName) == reals.end()) reals.push_back(hostName);
  Touched(directory);
}

void HostDirectoryCache::Removed(const std::string& directory, const std::string& hostName) {
  const auto it = listings_.find(directory);
  if (it == listings_.end()) return;
  const auto names = it->second.names.find(UpperCased(hostName));
  if (names != it->second.names.end()) {
    std::erase(names->second, hostName);
    if (names->second.empty()) it->second.names.erase(names);
  }
  Touched(directory);
}

void HostDirectoryCache::Touched(const std::string& directory) {
  const auto it = listings_.find(directory);
  if (it == listings_.end()) return;
  // Without a new stamp the listing could not be checked later, so it is dropped.
  const std::optional<Stamp> stamp = StampOf(directory);
  if (stamp) {
    it->second.stamp = *stamp;
  } else {
    listings_.erase(it);
  }
}

}  // namespace qinstall
