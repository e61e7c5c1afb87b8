#pragma once
// The service token: the key of every request signature. Set once at start-up, read-only afterwards.
#include <string>

namespace kestrum::auth {

void setServiceToken(std::string token);
const std::string& serviceToken();

}  // namespace kestrum::auth
