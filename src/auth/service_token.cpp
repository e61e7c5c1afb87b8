/*
 * One file-local string holds the token, and the getter returns a reference to it.
 */
#include "auth/service_token.hpp"

namespace kestrum::auth {

namespace {
std::string token;
}

void setServiceToken(std::string value) {
    token = std::move(value);
}
const std::string& serviceToken() {
    return token;
}

}  // namespace kestrum::auth
