#pragma once
// The byte form of the reply envelope: {"code":N,"msg":"..."}.
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrum::frame {

// No whitespace, no trailing newline; "code" before "msg"; HTML-safe string escapes and raw UTF-8, with
// every byte outside a valid UTF-8 sequence written as \ufffd.
std::string encodeEnvelope(std::int64_t code, std::string_view msg);

}  // namespace kestrum::frame
