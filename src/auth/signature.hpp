#pragma once
// Checking a request's signature and its expiry date.
#include <cstdint>
#include <string>

#include "auth/sso.hpp"

namespace kestrum::auth {

// The recomputed signature equals `Sign` byte for byte; compared in constant time so a forger learns
// nothing from the timing.
bool signatureMatches(const SSO& record, const std::string& token);

// The date lies before the given second; the current second itself is still valid.
bool expired(const SSO& record, std::int64_t nowSeconds);

// The system clock in whole seconds since the Unix epoch.
std::int64_t nowSeconds();

}  // namespace kestrum::auth
