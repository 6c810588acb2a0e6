// CheckSum: the release checksum list and the entry of one platform.
#pragma once

#include <ctime>
#include <istream>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kedo::release {

// Where release files lie below the release server's base URL.
inline constexpr const char* kReleasePath = "softwares/kedo";

// The release server's base URL: `setting` (KEDO_RELEASE_URL) when not empty, else the
// build's default; without trailing slashes.
std::string BaseUrl(std::string_view setting);

// The URL of release file `name`: "<base>/softwares/kedo/<name>".
std::string ReleaseUrl(std::string_view base, std::string_view name);

// One line of the checksum list: "<sha256 hex> <app>_<version>_<os>_<arch>.<format>".
struct CheckSum {
  std::string Name;  // the archive's file name
  std::string Hash;  // hexadecimal SHA-256 of the archive
  std::string App;
  std::string Version;  // without one leading "v"
  std::string Os;
  std::string Arch;
  std::string Format;    // e.g. "tar.gz"
  std::time_t Time = 0;  // Last-Modified of the list
};

// Reads the list line by line and returns the first entry for `os` and `arch`; later lines are
// not read. Every line before it must have exactly two fields and a name of four "_" parts
// whose last one holds a "." ("checksum failed [<fields or parts>]"; an empty line is named by
// its number, with the expected form and the platform's archive). A line may be at most 64 KiB
// long. The matching entry's name must be a plain file name of letters, digits and "._+-~"
// ("invalid archive name <quoted>"), as it becomes a local path and part of a URL. Without a match:
// "not support platform <os>_<arch>". A read failure of `reader` is returned.
Result<CheckSum> getCheckSum(std::istream& reader, std::string_view os, std::string_view arch);

// Parses an HTTP date in any of its three forms: "Sun, 06 Nov 1994 08:49:37 GMT",
// "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994". Fails with
// `parsing time "<text>": not an HTTP date`.
Result<std::time_t> ParseHttpDate(std::string_view text);

}  // namespace kedo::release
