// Signs Kestrum upload and removal parameters with OpenSSL's libcrypto.
// Build: g++ -std=c++17 -O2 sign.cpp -o sign -lcrypto
// Run:   KESTRUM_TOKEN=... ./sign APPKEY FILE_PATH [SECONDS_VALID]   prints the signed query string
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>

// HMAC-SHA1, keyed with the token, over the base64 of appkey + filePath + date, in lowercase hex.
std::string sign(const std::string& token, const std::string& appkey, const std::string& filePath,
                 long long date) {
    const std::string message = appkey + filePath + std::to_string(date);
    std::string encoded(4 * ((message.size() + 2) / 3) + 1, '\0');
    const int encodedLength = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                              reinterpret_cast<const unsigned char*>(message.data()),
                                              static_cast<int>(message.size()));
    encoded.resize(static_cast<std::size_t>(encodedLength));

    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLength = 0;
    HMAC(EVP_sha1(), token.data(), static_cast<int>(token.size()),
         reinterpret_cast<const unsigned char*>(encoded.data()), encoded.size(), mac, &macLength);
    std::string hex;
    char digits[3];
    for (unsigned int i = 0; i < macLength; ++i) {
        std::snprintf(digits, sizeof digits, "%02x", mac[i]);
        hex += digits;
    }
    return hex;
}

// Percent-encodes every byte but the unreserved ones, so "+", "&" and "/" reach the service unchanged.
std::string percentEncode(const std::string& text) {
    std::string out;
    char escaped[4];
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        }
    }
    return out;
}

int main(int argc, char** argv) {
    const char* token = std::getenv("KESTRUM_TOKEN");
    if (token == nullptr || *token == '\0') {
        std::cerr << "set KESTRUM_TOKEN to the service token\n";
        return 3;
    }
    if (argc != 3 && argc != 4) {
        std::cerr << "usage: " << argv[0] << " APPKEY FILE_PATH [SECONDS_VALID]\n";
        return 2;
    }
    const std::string appkey = argv[1];
    const std::string filePath = argv[2];
    const long long date =
        static_cast<long long>(std::time(nullptr)) + (argc == 4 ? std::atoll(argv[3]) : 600);
    std::cout << "appkey=" << percentEncode(appkey) << "&date=" << date
              << "&file_path=" << percentEncode(filePath) << "&sign=" << sign(token, appkey, filePath, date)
              << "\n";
    return 0;
}
