// Case-blind lookups in host directories without rescanning them per file.
//
// The host's names are case-sensitive; the program's are not (A-Z only). To
// find the real name behind "VELONIX.QAR" the resolver first tries the name
// as it is, then asks this cache, which keeps, per directory, the folded
// names of its entries. A listing stays valid while the directory's identity
// and change times are those recorded after the last scan or after one of
// this program's own changes; any other change (another process, or a caller
// renaming through the host path) shows as a different stamp and the
// directory is read again. Unpacking many files into one directory thus
// reads it once, not once per file.
//
// After one of our own changes the new stamp is not read at once: the next
// look at the directory takes it, as ours, when the directory's times are no
// later than the moment our change was done. So a file unpacked costs one
// look at its directory, not three; a later change by another shows as
// newer times and the directory is read again.
//
// Limits, accepted: a change by another process that lands in the same clock
// tick as a stamp we recorded or as one of our own changes, or between the
// look that a new name was checked with and our giving it, looks like no
// change. (Hosts with
// fine-grained change times after a query, as Linux has since 6.13, close
// the first gap.) A stale listing is trusted only to say that no other
// spelling of a name exists: a real name it gives is checked on the host
// before use. So the worst outcome is a second entry differing only in case,
// the same race that any lookup-then-create has against a concurrent
// writer; it never leads to acting on another file.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qinstall {

// The code page 437 form of a host (UTF-8) name when it has an exact one, that
// is, when the name converts and converts back unchanged; other entries are
// invisible to the program.
std::optional<std::string> VisibleName(std::string_view hostName);

class HostDirectoryCache {
 public:
  // The real name of the entry of `directory` whose name equals `hostName`
  // ignoring the case of A-Z, or an empty string when there is none; nothing
  // when the directory cannot be read (errno tells why). Of several such
  // entries the smallest in byte order wins.
  std::optional<std::string> Lookup(const std::string& directory, const std::string& hostName);

  // What a current listing tells of a name.
  struct Listed {
    std::string realName;  // empty when no entry has the name in any case
    // The device and inode of the directory listed, as the look that found
    // the listing current saw them.
    std::pair<dev_t, ino_t> directory;
  };

  // Like Lookup, but only from a current listing, never by reading the
  // directory: no value when there is none.
  std::optional<Listed> FromListing(const std::string& directory, const std::string& hostName);

  // Call right before this program changes `directory`: a listing that is
  // already stale is dropped, so the change below does not hide another's.
  void BeforeChange(const std::string& directory);
  // Call after this program added or removed an entry (or only touched the
  // directory): the listing follows and takes the directory's new stamp.
  void Added(const std::string& directory, const std::string& hostName);
  void Removed(const std::string& directory, const std::string& hostName);
  void Touched(const std::string& directory);

 private:
  struct Stamp {
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{};
    timespec changed{};
    bool operator==(const Stamp& other) const;
  };
  struct Listing {
    Stamp stamp;
    // Set by our own change: the moment it was done, up to which the
    // directory's next times are taken as ours.
    std::optional<timespec> ownChange;
    // Folded name -> a real name that folds to it, once for each: one node
    // a name, as names mostly have one spelling.
    std::unordered_multimap<std::string, std::string> names;
  };

  using Listings = std::unordered_map<std::string, Listing>;

  static std::optional<Stamp> StampOf(const std::string& directory);
  // Whether `stamp` is what our own change left on `listing`'s directory.
  static bool FromOwnChange(const Listing& listing, const Stamp& stamp);
  static std::optional<Listing> Scan(const std::string& directory);
  // The real name in `listing` for `hostName` in any case, if it has one.
  static std::optional<std::string> RealName(const Listing& listing, const std::string& hostName);
  // The listing of `directory` if it is current.
  Listing* Current(const std::string& directory);
  // Records our change to `it`'s directory by the clock that the host stamps
  // files with, read after the change, so that the change's own times are
  // no later.
  void OwnChange(Listings::iterator it);

  Listings listings_;
};

}  // namespace qinstall
