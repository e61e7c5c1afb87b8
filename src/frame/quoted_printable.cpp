/*
 * Decodes quoted-printable text one chunk at a time, keeping any unfinished escape or trailing
 * white space in held_ between calls. decode copies runs of plain bytes straight to the output. It
 * hands every other byte to step, a small state machine that writes decoded bytes to out and
 * reports whether it used the byte. finish must be called after the last chunk to write out or
 * drop whatever is still held.
 */
#include "frame/quoted_printable.hpp"

namespace kestrum::frame {
namespace {

// Transport may pad lines with white space; a hostile run of it is let through past this length.
constexpr std::size_t kMaxHeldBytes = 1024;

// Value of a hex digit, or -1 for any other byte.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;  // not canonical, but sent by some encoders
    return -1;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// Bytes that need no state machine when the state is Text and nothing is held.
bool isPlain(char c) {
    return c != '=' && c != ' ' && c != '\t' && c != '\r' && c != '\n';
}

}  // namespace

bool QuotedPrintableDecoder::step(char c, std::string& out) {
    switch (state_) {
        case State::Text:
            // A CR was held. CRLF ends the line and drops the white space before it; any other
            // byte shows that the blanks and the CR were literal.
            if (!held_.empty() && held_.back() == '\r') {
                if (c == '\n') {
                    held_.clear();
                    out += "\r\n";
                    return true;
                }
                out += held_;
                held_.clear();
            }
            if (isBlank(c) || c == '\r') {
                held_ += c;
                // Past the limit, blanks are written out as they are so held_ stays bounded. A CR
                // is still held so that a following LF is recognised.
                if (held_.size() > kMaxHeldBytes && c != '\r') {
                    out += held_;
                    held_.clear();
                }
            } else if (c == '\n') {
                // A bare LF also ends the line and drops the trailing blanks.
                held_.clear();
                out += '\n';
            } else {
                out += held_;
                held_.clear();
                if (c == '=') {
                    held_ += '=';  // held_ is empty here
                    state_ = State::Equals;
                } else {
                    out += c;
                }
            }
            return true;
        case State::Equals:
            // First hex digit: held_ becomes, for example, "=4".
            if (hexValue(c) >= 0) {
                held_ += c;
                state_ = State::EqualsHex;
                return true;
            }
            if (isBlank(c)) {
                held_ += c;
                state_ = State::EqualsSpace;
                return true;
            }
            break;
        case State::EqualsHex:
            if (hexValue(c) >= 0) {
                // held_[1] is the first digit, so "=4" followed by '1' gives 0x41, 'A'.
                out += static_cast<char>(hexValue(held_[1]) * 16 + hexValue(c));
                held_.clear();
                state_ = State::Text;
                return true;
            }
            break;
        case State::EqualsSpace:
            // Blanks between '=' and the line end. At the limit the escape gives up and is written
            // out literally.
            if (isBlank(c) && held_.size() < kMaxHeldBytes) {
                held_ += c;
                return true;
            }
            break;
        case State::EqualsCr:
            if (c == '\n') {
                held_.clear();
                state_ = State::Text;
                return true;
            }
            break;
    }
    // Inside an escape: a line end makes it a soft line break, anything else shows it was a literal "=".
    if (state_ != State::EqualsHex && state_ != State::EqualsCr) {
        if (c == '\r') {
            held_ += c;
            state_ = State::EqualsCr;
            return true;
        }
        if (c == '\n') {
            held_.clear();
            state_ = State::Text;
            return true;
        }
    }
    // Not an escape: what was held is written literally, and false makes the caller feed c again
    // in Text state. For "=4G", "=4" is written and then 'G'.
    out += held_;
    held_.clear();
    state_ = State::Text;
    return false;
}

void QuotedPrintableDecoder::decode(std::string_view input, std::string& out) {
    std::size_t i = 0;
    while (i < input.size()) {
        // The fast path applies only when nothing is pending; otherwise each byte goes through
        // step.
        if (state_ == State::Text && held_.empty()) {
            std::size_t end = i;
            while (end < input.size() && isPlain(input[end])) ++end;
            out.append(input.data() + i, end - i);
            i = end;
            if (i == input.size()) break;
        }
        // When step returns false, i stays put and the same byte is fed again, now in Text state.
        if (step(input[i], out)) ++i;
    }
}

void QuotedPrintableDecoder::finish(std::string& out) {
    // Trailing white space and an unfinished soft line break at the end of the text are dropped.
    if (state_ == State::EqualsHex) out += held_;
    held_.clear();
    state_ = State::Text;
}

}  // namespace kestrum::frame
