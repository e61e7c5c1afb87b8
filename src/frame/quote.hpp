#pragma once
// Double-quoted text with backslash escapes, as the option reader's messages and the request log print it.
#include <string>
#include <string_view>

namespace kestrum::frame {

// Quotes text: a backslash before '"' and '\', \a \b \f \n \r \t \v for those controls, \xNN for other
// control bytes, DEL and bytes that are not valid UTF-8, \uNNNN or \UNNNNNNNN for other non-printable
// characters; printable characters, ASCII or not, are kept as they are.
std::string quoteText(std::string_view text);

// Whether a Unicode scalar value counts as printable: letters, marks, numbers, punctuation, symbols and
// the ASCII blank. Control, format, separator (other than the blank), private-use and non-character code
// points do not.
bool isPrintableRune(char32_t rune);

// Decodes one UTF-8 sequence at the front of bytes. Returns its length and the rune, or length 1 with
// valid=false when the front byte starts no well-formed sequence (overlong forms and surrogates included).
struct DecodedRune {
    char32_t rune;
    std::size_t length;
    bool valid;
};
DecodedRune decodeRune(std::string_view bytes);

}  // namespace kestrum::frame
