// The removal's body readers on arbitrary bytes: the first byte picks the reader, the rest is the body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "auth/body_readers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    using Reader = bool (*)(std::string_view, kestrum::auth::SSO&);
    constexpr Reader kReaders[] = {&kestrum::auth::fillFromJson, &kestrum::auth::fillFromXml,
                                   &kestrum::auth::fillFromYaml, &kestrum::auth::fillFromMsgpack};
    const Reader reader = kReaders[data[0] % 4];
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    kestrum::auth::SSO record;
    reader(body, record);
    return 0;
}
