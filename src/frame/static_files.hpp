#pragma once
// The download of stored files: GET and HEAD under a URL prefix, served from a directory, with the
// canonical redirects, conditional and partial replies, and no directory listings.
#include <string>
#include <string_view>

#include "frame/context.hpp"

namespace kestrum::frame {

// The operation for urlPrefix + "/*filepath"; the router puts the catch-all into ctx.param() first.
Handler makeDownloadHandler(std::string urlPrefix, std::string directory);

// Lexical cleaning of a served path: rooted, no repeated slashes, no "." or "..", no final slash.
std::string cleanServedPath(std::string_view path);
void appendCleanServedPath(std::string& out, std::string_view path);

// The last element of a URL path ("/" for the root, "." for nothing).
std::string_view lastPathElement(std::string_view path);

}  // namespace kestrum::frame
