#pragma once
// The storage root is the working directory; a storage path is "./" followed by the client's FilePath,
// handed to the file system unchanged once it has passed the lexical confinement rule.
#include <string>
#include <string_view>

namespace kestrum::storage {

std::string storagePathOf(std::string_view filePath);

// False when the path climbs above the storage root (decided lexically, without the file system).
bool confinedToRoot(std::string_view filePath);

// The directory of a storage path: up to its last "/", cleaned lexically; "." when nothing is left.
std::string directoryOf(std::string_view storagePath);

// A path holding a NUL byte cannot reach the file system as it stands: C would cut it at the NUL and
// name another file, so it is refused as an invalid argument.
inline bool holdsNul(std::string_view path) {
    return path.find('\0') != std::string_view::npos;
}

}  // namespace kestrum::storage
