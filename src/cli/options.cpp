/*
 * Reads the command line into a Config. Flags take one or two dashes and must name an entry of the
 * four-entry table; text and integer values come inline after "=" or from the next argument, while
 * the boolean takes its value only inline. The walk ends at the first argument that is not a flag,
 * or after "--". An error returns exit status 2 with the message and the usage listing, and "help"
 * returns the listing alone. hideSecretArgument runs the same walk again to overwrite token values
 * in argv.
 */
#include "cli/options.hpp"

#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "frame/quote.hpp"

namespace kestrum::cli {

namespace {

enum class OptionType { Text, Integer, Boolean };

struct OptionDeclaration {
    std::string_view name;
    OptionType type;
    std::string_view usage;
    std::string_view defaultText;  // empty: the type's zero value, which the listing leaves unmentioned
};

// In name order, the order of the usage listing.
constexpr OptionDeclaration kOptions[] = {
    {"d", OptionType::Boolean, "是否开启debug模式 示例: -d true ", ""},
    {"h", OptionType::Text, "输入监听主机地址 示例: -h 127.0.0.1", "0.0.0.0"},
    {"p", OptionType::Integer, "输入监听端口 示例:-p 8001", "8001"},
    {"t", OptionType::Text, "输入token 示例:-t xxxxx", ""},
};

// A linear scan. "help" is not in the table, so it comes back null and the caller handles it.
const OptionDeclaration* findOption(std::string_view name) {
    for (const auto& option : kOptions) {
        if (option.name == name) return &option;
    }
    return nullptr;
}

// Only these twelve spellings count; "yes" or "tRUE" give nullopt, which the caller reports as a
// parse error.
std::optional<bool> parseBoolean(std::string_view text) {
    for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
        if (text == yes) return true;
    }
    for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
        if (text == no) return false;
    }
    return std::nullopt;
}

enum class IntegerError { None, Syntax, Range };

struct ParsedInteger {
    std::int64_t value = 0;
    IntegerError error = IntegerError::None;
};

// ORing in 0x20 lowercases ASCII letters. Other bytes change too, but only letters land in
// 'a'..'z', which is the only range the callers test.
char lower(char c) {
    return static_cast<char>(c | 0x20);
}

// "_" may only separate digits, or follow a base prefix; never lead, trail or double up.
bool underscoresWellPlaced(std::string_view digits) {
    char saw = '^';  // '^' start, '0' digit or base prefix, '_' underscore, '!' anything else
    std::size_t i = 0;
    bool hex = false;
    // A base prefix counts as a digit, so "0x_ff" passes while "_12" fails at its first character.
    if (digits.size() >= 2 && digits[0] == '0' &&
        (lower(digits[1]) == 'b' || lower(digits[1]) == 'o' || lower(digits[1]) == 'x')) {
        i = 2;
        saw = '0';
        hex = lower(digits[1]) == 'x';
    }
    for (; i < digits.size(); ++i) {
        const char c = digits[i];
        if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        if (saw == '_') return false;
        saw = '!';
    }
    // A trailing underscore, as in "12_", fails here; "1__2" has already failed at its second
    // underscore.
    return saw != '_';
}

// Hand-written: the port grammar (sign, base prefixes, digit separators) is wider than std::from_chars.
// The checks run in this order on purpose: a run of digits that overflows is "out of range" even when a
// bad character follows it.
ParsedInteger parseInteger(std::string_view text) {
    if (text.empty()) return {0, IntegerError::Syntax};
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return {0, IntegerError::Syntax};
    const std::string_view unsignedText = text;
    unsigned base = 10;
    // After "0", a b, o or x picks the base only if at least one character follows it. Otherwise
    // the 0 means octal, so "010" is 8 and "0x" fails on the octal digit "x".
    if (text[0] == '0') {
        if (text.size() >= 3 && lower(text[1]) == 'b') {
            base = 2, text.remove_prefix(2);
        } else if (text.size() >= 3 && lower(text[1]) == 'o') {
            base = 8, text.remove_prefix(2);
        } else if (text.size() >= 3 && lower(text[1]) == 'x') {
            base = 16, text.remove_prefix(2);
        } else {
            base = 8, text.remove_prefix(1);
        }
    }
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Any n at or above cutoff would overflow when multiplied by the base; in base 10 the cutoff
    // is 1844674407370955162.
    const std::uint64_t cutoff = kMax / base + 1;
    std::uint64_t n = 0;
    bool underscores = false;
    for (const char c : text) {
        unsigned digit;
        if (c == '_') {
            underscores = true;
            continue;
        } else if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (lower(c) >= 'a' && lower(c) <= 'z') {
            digit = static_cast<unsigned>(lower(c) - 'a' + 10);
        } else {
            return {0, IntegerError::Syntax};
        }
        if (digit >= base) return {0, IntegerError::Syntax};
        if (n >= cutoff) return {0, IntegerError::Range};
        n *= base;
        const std::uint64_t next = n + digit;
        // Adding the digit can still wrap: 1844674407370955161 times 10 is 18446744073709551610,
        // and any digit above 5 pushes past 2^64-1.
        if (next < n) return {0, IntegerError::Range};
        n = next;
    }
    // Underscores were skipped while reading, so "1__2" accumulates 12 before its placement is
    // refused here.
    if (underscores && !underscoresWellPlaced(unsignedText)) return {0, IntegerError::Syntax};
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
    // Positive values stop at 2^63-1, while negative ones may reach 2^63 in magnitude, so
    // "-9223372036854775808" is accepted.
    if (!negative && n >= kLimit) return {0, IntegerError::Range};
    if (negative && n > kLimit) return {0, IntegerError::Range};
    // 0 - n wraps in unsigned arithmetic, and the conversion to int64 is modular, so 2^63 becomes
    // the minimum int64.
    if (negative) return {static_cast<std::int64_t>(0 - n), IntegerError::None};
    return {static_cast<std::int64_t>(n), IntegerError::None};
}

OptionsOutcome failure(const char* programName, const std::string& message) {
    OptionsOutcome outcome;
    outcome.kind = OptionsOutcome::Kind::Error;
    outcome.diagnostics = message + "\n" + usageListing(programName);
    outcome.exitStatus = 2;
    return outcome;
}

// Reads the options; when tokenValues is given, collects the argv bytes of every token value taken.
OptionsOutcome walkOptions(int argc, char** argv, std::vector<std::span<char>>* tokenValues) {
    // argv[0] may be missing or null; the listing then names an empty program.
    const char* programName = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    OptionsOutcome outcome;
    Config& config = outcome.config;
    int next = 1;
    while (next < argc) {
        char* const argument = argv[next];
        const std::string_view arg(argument);
        // A lone "-", an empty argument, or one without a leading dash ends the walk without being
        // consumed.
        if (arg.size() < 2 || arg[0] != '-') break;
        std::size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) break;  // "--" ends the options and is consumed
        }
        std::string_view name = arg.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return failure(programName, "bad flag syntax: " + std::string(arg));
        }
        ++next;
        std::optional<std::string_view> value;
        char* valueBytes = nullptr;
        if (const auto equals = name.find('='); equals != std::string_view::npos) {
            value = name.substr(equals + 1);
            // valueBytes points into argv itself so that hideSecretArgument can overwrite the
            // value; for "--t=abc" it is argument + 4.
            valueBytes = argument + dashes + equals + 1;
            name = name.substr(0, equals);
        }
        const OptionDeclaration* option = findOption(name);
        if (option == nullptr) {
            if (name == "help") {
                OptionsOutcome help;
                help.kind = OptionsOutcome::Kind::Help;
                help.diagnostics = usageListing(programName);
                return help;
            }
            return failure(programName, "flag provided but not defined: -" + std::string(name));
        }
        // Each -d overwrites debugMode, so "-d -d=false" ends with debug off.
        if (option->type == OptionType::Boolean) {
            // A boolean takes its value only inline: "-d true" leaves "true" as a plain argument.
            bool on = true;
            if (value) {
                const auto parsed = parseBoolean(*value);
                if (!parsed) {
                    return failure(programName, "invalid boolean value " + frame::quoteText(*value) +
                                                    " for -" + std::string(name) + ": parse error");
                }
                on = *parsed;
            }
            config.debugMode = on;
            continue;
        }
        // A flag with no inline value takes the next argument whatever it is, so "-t -p" makes
        // "-p" the token.
        if (!value) {
            if (next >= argc) return failure(programName, "flag needs an argument: -" + std::string(name));
            valueBytes = argv[next];
            value = std::string_view(argv[next]);
            ++next;
        }
        if (option->name == "p") {
            const ParsedInteger port = parseInteger(*value);
            if (port.error != IntegerError::None) {
                const char* reason = port.error == IntegerError::Range ? "value out of range" : "parse error";
                return failure(programName, "invalid value " + frame::quoteText(*value) + " for flag -" +
                                                std::string(name) + ": " + reason);
            }
            config.listenPort = port.value;
        } else if (option->name == "h") {
            config.listenHost = std::string(*value);
        } else {
            config.serviceToken = std::string(*value);
            if (tokenValues != nullptr) tokenValues->emplace_back(valueBytes, value->size());
        }
    }
    return outcome;
}

}  // namespace

std::string usageListing(const std::string& programName) {
    std::string listing = "Usage of " + programName + ":\n";
    for (const auto& option : kOptions) {
        std::string entry = "  -" + std::string(option.name);
        if (option.type == OptionType::Text) entry += " string";
        if (option.type == OptionType::Integer) entry += " int";
        // "  -d" is four characters long and gets a tab; a head with a type word, such as "  -p
        // int", puts the usage on the next line.
        entry += entry.size() <= 4 ? "\t" : "\n    \t";
        for (const char c : option.usage) {
            entry += c;
            // A newline inside a usage text is followed by the same indent, which keeps
            // continuation lines aligned.
            if (c == '\n') entry += "    \t";
        }
        if (!option.defaultText.empty()) {
            entry += " (default ";
            // Text defaults go through quoteText, while the port default is printed as it stands.
            entry += option.type == OptionType::Text ? frame::quoteText(option.defaultText)
                                                     : std::string(option.defaultText);
            entry += ")";
        }
        listing += entry + "\n";
    }
    return listing;
}

OptionsOutcome readOptions(int argc, char** argv) {
    return walkOptions(argc, argv, nullptr);
}

// The parse result is thrown away. If the walk stops on an error, only the token values collected
// before it are overwritten, each byte replaced by 'x', so the argument keeps its length.
void hideSecretArgument(int argc, char** argv) {
    std::vector<std::span<char>> tokenValues;
    walkOptions(argc, argv, &tokenValues);
    for (const auto bytes : tokenValues) {
        for (char& byte : bytes) byte = 'x';
    }
}

}  // namespace kestrum::cli
