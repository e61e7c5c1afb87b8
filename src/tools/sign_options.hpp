#pragma once
// The command line of kestrum-sign and the texts it prints. Header-only, so that kestrum_core stays the
// service's code and the unit test sees the same functions as the tool.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/sso.hpp"

namespace kestrum::cli {

enum class SignOperation { None, Upload, Remove };

struct SignRequest {
    std::string appkey;
    std::string path;
    std::int64_t date = 0;
    std::optional<std::string> tokenFile;
    std::string urlBase;  // without trailing slashes; empty unless --url was given
    SignOperation operation = SignOperation::None;
    bool curl = false;
    std::string curlFile;  // the file a curl upload sends
};

struct SignArguments {
    enum class Kind { Sign, Help, UsageError };
    Kind kind = Kind::Sign;
    SignRequest request;
    std::string error;  // for UsageError: one line, no newline
};

inline constexpr std::string_view kDefaultExpiry = "1h";

// A duration with one of the units s, m, h, d counts from now; plain digits are an absolute Unix time.
// Anything else, and a result beyond the signed 64-bit range, is no expiry.
inline std::optional<std::int64_t> parseExpiry(std::string_view text, std::int64_t now) {
    if (text.empty()) return std::nullopt;
    std::int64_t unit = 0;
    switch (text.back()) {
        case 's':
            unit = 1;
            break;
        case 'm':
            unit = 60;
            break;
        case 'h':
            unit = 3600;
            break;
        case 'd':
            unit = 86400;
            break;
        default:
            break;
    }
    std::string_view digits = unit == 0 ? text : text.substr(0, text.size() - 1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    std::int64_t number = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (unit == 0) return number;
    std::int64_t seconds = 0;
    std::int64_t date = 0;
    if (__builtin_mul_overflow(number, unit, &seconds) || __builtin_add_overflow(now, seconds, &date))
        return std::nullopt;
    return date;
}

inline constexpr std::string_view kTokenNeverAnArgument =
    "the token is never an argument (ps shows arguments): set KESTRUM_TOKEN or use --token-file PATH";

// Reads the arguments after the program's name; relative expiries count from now.
inline SignArguments parseSignArguments(const std::vector<std::string>& args, std::int64_t now) {
    SignArguments out;
    auto fail = [&out](std::string message) {
        out.kind = SignArguments::Kind::UsageError;
        out.error = std::move(message);
        return out;
    };
    std::optional<std::string> appkey, path, expires, tokenFile, url, curlFile;
    bool upload = false, remove = false, curl = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            out.kind = SignArguments::Kind::Help;
            return out;
        }
        if (arg == "-t") return fail(std::string(kTokenNeverAnArgument));
        if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) return fail("unexpected argument: " + arg);
        const std::size_t equals = arg.find('=');
        const std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        std::optional<std::string> inlineValue;
        if (equals != std::string::npos) inlineValue = arg.substr(equals + 1);

        if (name == "token") return fail(std::string(kTokenNeverAnArgument));
        if (name == "upload" || name == "remove") {
            if (inlineValue) return fail("--" + name + " takes no value");
            (name == "upload" ? upload : remove) = true;
            continue;
        }
        if (name == "curl") {
            // The file is optional, since a removal sends none: it is the next argument unless that is an
            // option.
            curl = true;
            if (inlineValue)
                curlFile = *inlineValue;
            else if (i + 1 < args.size() && args[i + 1].compare(0, 2, "--") != 0)
                curlFile = args[++i];
            continue;
        }
        std::optional<std::string>* target = name == "appkey"       ? &appkey
                                             : name == "path"       ? &path
                                             : name == "expires"    ? &expires
                                             : name == "token-file" ? &tokenFile
                                             : name == "url"        ? &url
                                                                    : nullptr;
        if (target == nullptr) return fail("unknown option: --" + name);
        if (inlineValue)
            *target = *inlineValue;
        else if (i + 1 < args.size())
            *target = args[++i];
        else
            return fail("--" + name + " needs a value");
    }

    if (!appkey) return fail("--appkey is required (it may be empty: --appkey '')");
    if (!path) return fail("--path is required");
    const std::string expiry = expires.value_or(std::string(kDefaultExpiry));
    const std::optional<std::int64_t> date = parseExpiry(expiry, now);
    if (!date)
        return fail("--expires " + expiry +
                    ": expected a duration such as 90s, 15m, 1h, 2d or an absolute Unix time");
    if (tokenFile && tokenFile->empty()) return fail("--token-file needs a path");
    if (upload && remove) return fail("--upload and --remove exclude each other");
    if (curl && remove && curlFile)
        return fail("--curl takes no FILE with --remove: a removal sends no content");
    if (curl && !remove) {
        if (!curlFile || curlFile->empty()) return fail("--curl needs the FILE to upload (or --remove)");
        upload = true;
    }
    if ((upload || remove) && !url) return fail("--upload, --remove and --curl need --url BASE");
    if (url && !upload && !remove) return fail("--url needs --upload or --remove");

    SignRequest& request = out.request;
    if (url) {
        request.urlBase = *url;
        while (!request.urlBase.empty() && request.urlBase.back() == '/') request.urlBase.pop_back();
        if (request.urlBase.empty()) return fail("--url needs a base such as http://127.0.0.1:8001");
    }
    request.appkey = *appkey;
    request.path = *path;
    request.date = *date;
    request.tokenFile = tokenFile;
    request.operation = upload ? SignOperation::Upload : remove ? SignOperation::Remove : SignOperation::None;
    request.curl = curl;
    request.curlFile = curlFile.value_or("");
    return out;
}

// Percent-encoding of everything but the unreserved characters, so "+", "&", "=" and "/" survive a query
// decoder unchanged.
inline std::string percentEncode(std::string_view text) {
    constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0x0F];
        }
    }
    return out;
}

// The four request parameters in the order the service documents them.
inline std::string signedQuery(const auth::SSO& record) {
    return "appkey=" + percentEncode(record.Appkey) + "&date=" + std::to_string(record.Date) +
           "&file_path=" + percentEncode(record.FilePath) + "&sign=" + percentEncode(record.Sign);
}

// One word for a POSIX shell, whatever it holds.
inline std::string shellQuote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// curl's -F value for a file: the name in double quotes, so that ";" and "," in it are not read as curl's
// own field separators.
inline std::string curlFileField(std::string_view file) {
    std::string out = "file=@\"";
    for (char c : file) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// What the tool prints for a request once it is signed: the query string, the URL, or a curl command.
inline std::string signOutput(const SignRequest& request, const std::string& sign) {
    const auth::SSO record{request.appkey, request.date, request.path, sign};
    const std::string query = signedQuery(record);
    if (request.operation == SignOperation::None) return query;
    const std::string url = request.urlBase +
                            (request.operation == SignOperation::Upload ? "/api_upload?" : "/api_remove?") +
                            query;
    if (!request.curl) return url;
    if (request.operation == SignOperation::Upload)
        return "curl -sS -F " + shellQuote(curlFileField(request.curlFile)) + " " + shellQuote(url);
    return "curl -sS -X DELETE " + shellQuote(url);
}

// A token file's content as $(cat FILE) gives it to the service: trailing newlines are not part of it.
inline std::string tokenFromFileContent(std::string content) {
    while (!content.empty() && content.back() == '\n') content.pop_back();
    return content;
}

}  // namespace kestrum::cli
