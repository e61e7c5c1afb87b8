#pragma once
// Creates a directory with its missing parents, parents first, each with bits 0755 less the umask.
#include <string>
#include <system_error>

namespace kestrum::storage {

// The directory is clean (no "." or ".." elements, no doubled slashes). An existing directory (also one
// reached through a symbolic link) is used unchanged, and one that another request creates at the same
// moment counts as created. A path holding a NUL byte fails as an invalid argument where the NUL begins.
std::error_code makeDirectories(const std::string& directory);

}  // namespace kestrum::storage
