#include "auth/signature.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>

#include "frame/fault.hpp"

namespace kestrum::auth {
namespace {

// Standard alphabet with "=" padding, one line. EVP_EncodeBlock takes an int length, so a long message
// goes through in pieces whose size is a multiple of 3, which keeps the padding at the very end.
std::string base64(std::string_view bytes) {
    constexpr std::size_t pieceSize = 3 * (std::size_t{1} << 28);
    std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    std::size_t written = 0;
    for (std::size_t offset = 0; offset < bytes.size(); offset += pieceSize) {
        const std::size_t length = std::min(pieceSize, bytes.size() - offset);
        written += static_cast<std::size_t>(EVP_EncodeBlock(
            reinterpret_cast<unsigned char*>(encoded.data() + written),
            reinterpret_cast<const unsigned char*>(bytes.data() + offset), static_cast<int>(length)));
    }
    encoded.resize(written);
    return encoded;
}

std::string lowercaseHex(const unsigned char* bytes, std::size_t length) {
    constexpr char digits[] = "0123456789abcdef";
    std::string hex(2 * length, '\0');
    for (std::size_t i = 0; i < length; ++i) {
        hex[2 * i] = digits[bytes[i] >> 4];
        hex[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    return hex;
}

}  // namespace

std::string SSO::GetSignature(const std::string& token) const {
    const std::string message = Appkey + FilePath + std::to_string(Date);
    const std::string encoded = base64(message);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLength = 0;
    // The token is the key byte for byte; HMAC itself hashes one longer than the block and pads a shorter
    // one.
    if (HMAC(EVP_sha1(), token.data(), static_cast<int>(token.size()),
             reinterpret_cast<const unsigned char*>(encoded.data()), encoded.size(), mac,
             &macLength) == nullptr)
        throw frame::InternalFault("HMAC-SHA1 failed");
    return lowercaseHex(mac, macLength);
}

bool signatureMatches(const SSO& record, const std::string& token) {
    const std::string expected = record.GetSignature(token);
    return expected.size() == record.Sign.size() &&
           CRYPTO_memcmp(expected.data(), record.Sign.data(), expected.size()) == 0;
}

bool expired(const SSO& record, std::int64_t nowSeconds) {
    return record.Date < nowSeconds;
}

std::int64_t nowSeconds() {
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::floor<std::chrono::seconds>(sinceEpoch).count();
}

}  // namespace kestrum::auth
