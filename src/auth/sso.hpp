#pragma once
// `SSO`: the four signed request parameters, in the order the form-value fill visits them.
#include <cstdint>
#include <string>

namespace kestrum::auth {

struct SSO {
    std::string Appkey;
    std::int64_t Date = 0;
    std::string FilePath;
    std::string Sign;

    // The signature over Appkey, FilePath and Date keyed with the service token (auth/signature.cpp).
    std::string GetSignature(const std::string& token) const;

    bool operator==(const SSO&) const = default;
};

}  // namespace kestrum::auth
