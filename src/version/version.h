// Build values of the release: the tag and the commit the executable was built from.
#pragma once

#include <string>

namespace kedo::version {

// The release tag: KEDO_VERSION of a release build, else `git describe --tags` at build time;
// "0.0.4" when there is no tag.
extern const char* const GitDescribe;
// The short commit identifier of the build (KEDO_COMMIT of a release build); empty outside a
// git checkout.
extern const char* const GitCommit;

// Operating system and processor architecture names of the build ("linux", "amd64").
const char* OsName();
const char* ArchName();
// The compiler the build was made with, e.g. "gcc12.2.0".
std::string Runtime();

}  // namespace kedo::version
