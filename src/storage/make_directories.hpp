#pragma once
// Creates a directory with its missing parents, parents first, each with bits 0755 less the umask.
#include <string>
#include <system_error>

namespace kestrum::storage {

// An existing directory (also one reached through a symbolic link) is used unchanged, and one that another
// request creates at the same moment counts as created.
std::error_code makeDirectories(const std::string& directory);

}  // namespace kestrum::storage
