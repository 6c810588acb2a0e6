// Unpacking of gzip-compressed tar archives (libarchive, loaded on first use).
#pragma once

#include <cstdint>
#include <istream>
#include <string>

#include "base/error.h"

namespace kedo::release {

// Unpacks the gzip-compressed tar stream `reader` below the directory `to` (created when
// missing). The stream must be seekable: it is read twice from the start, first to check every
// entry, then to write. The whole archive is refused, before anything is written, when it is
// corrupt or truncated or when any entry has an absolute name, a name that climbs out of `to`
// with "..", a symbolic or hard link whose target lies outside `to`, or a type other than file,
// directory or link. While writing, no path component inside `to` is followed through a
// symbolic link, so a link (from this or an earlier archive) cannot redirect a write outside.
// Files and directories keep the entry's permission bits (rwx for user, group and others);
// an existing file is replaced, not written through. Every handle is closed on every path.
// With `maxBytes` above 0, an archive whose entries hold more than that many bytes in all is
// refused in the checking pass ("unpacked size exceeds the limit of <n> bytes").
Error Untar(std::istream& reader, const std::string& to, int64_t maxBytes = 0);

}  // namespace kedo::release
