#include "frame/system_error_text.hpp"

#include <cctype>
#include <cstring>

namespace kestrum::frame {

std::string describeErrno(int error) {
    char buffer[256];
    std::string text = ::strerror_r(error, buffer, sizeof buffer);
    // The C library capitalises its texts; our log lines read "open ./a: permission denied".
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

}  // namespace kestrum::frame
