#pragma once
// Streaming quoted-printable decoding (RFC 2045): escapes and soft line breaks split across chunks are
// carried over to the next chunk.
#include <cstddef>
#include <string>
#include <string_view>

namespace kestrum::frame {

class QuotedPrintableDecoder {
  public:
    // Appends the decoded form of input to out.
    void decode(std::string_view input, std::string& out);
    // End of the text: settles whatever was held back.
    void finish(std::string& out);

  private:
    enum class State { Text, Equals, EqualsHex, EqualsSpace, EqualsCr };
    bool step(char c, std::string& out);  // false: c was not used and must be looked at again

    State state_ = State::Text;
    // In Text: white space (perhaps ending in CR) that is dropped if the line ends right after it.
    // Otherwise: the escape seen so far, written out as it stands if it turns out not to be one.
    std::string held_;
};

}  // namespace kestrum::frame
