#pragma once
// Copies a received file part into the stored file, from both their first bytes.
#include <optional>
#include <string>

#include "frame/asio.hpp"
#include "frame/multipart.hpp"

namespace kestrum::storage {

// Returns the text of the log line when the copy fails ("write ./a.txt: no space left on device").
asio::awaitable<std::optional<std::string>> storeContent(const frame::FilePart& part, int storedFd,
                                                         const std::string& storagePath);

}  // namespace kestrum::storage
