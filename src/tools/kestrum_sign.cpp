// kestrum-sign: signs upload and removal parameters with the service token, for back ends and scripts.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/signature.hpp"
#include "auth/sso.hpp"
#include "tools/sign_options.hpp"

namespace {

// Exit status for any argument the parser refuses, as the help text lists it; main returns it
// through usageError.
constexpr int kUsageError = 2;
// Exit status when readToken finds no token, kept apart from a usage error so a script can tell a
// missing secret from a bad command line.
constexpr int kNoToken = 3;

// Printed unchanged on --help with exit status 0; the exit statuses it lists must stay in step
// with kUsageError, kNoToken and main's final return.
constexpr std::string_view kHelp =
    R"(Usage: kestrum-sign --appkey KEY --path FILE_PATH [--expires WHEN] [output]

Signs the parameters of a Kestrum upload or removal with the service token and prints them.

The token is read from the file given with --token-file PATH (trailing newlines are
dropped, as $(cat PATH) does), or else from the environment variable KESTRUM_TOKEN.
It is never taken as an argument: every user of the machine can read arguments.

Options:
  --appkey KEY        the application key (required; may be empty)
  --path FILE_PATH    the storage path, e.g. uploads/2024/a.png (required)
  --expires WHEN      until when an upload stays valid: a duration from now with
                      a unit s, m, h or d (90s, 15m, 1h, 2d), or an absolute Unix
                      time in seconds (default: 1h)
  --token-file PATH   read the token from PATH instead of KESTRUM_TOKEN
  -h, --help          print this help and exit

Output (one line on standard output; values are URL-encoded):
  (default)                    the query string appkey=..&date=..&file_path=..&sign=..
  --url BASE --upload          the full URL BASE/api_upload?...
  --url BASE --remove          the full URL BASE/api_remove?...
  --url BASE --curl FILE       a curl command that uploads FILE (implies --upload)
  --url BASE --remove --curl   a curl -X DELETE command for the removal

Examples:
  KESTRUM_TOKEN=secret kestrum-sign --appkey app --path uploads/a.png --expires 15m
  kestrum-sign --token-file /etc/kestrum/token --appkey app --path uploads/a.png \
      --url http://127.0.0.1:8001 --curl ./a.png | sh

Exit status: 0 printed (or help), 1 output not written, 2 usage error, 3 no token
(KESTRUM_TOKEN unset or empty, token file unreadable or empty).
)";

// Writes the parser's one-line message and a pointer to --help on standard error, and gives back
// the status main exits with.
int usageError(const std::string& message) {
    std::cerr << "kestrum-sign: " << message << "\nTry 'kestrum-sign --help'.\n";
    return kUsageError;
}

// The token and, when there is none, why.
struct TokenLookup {
    std::string token;
    std::string problem;
};

// A given token file wins over KESTRUM_TOKEN, and the environment is not read even when the file
// fails. On failure token is empty and problem holds the line to print, so main only has to test
// token.empty().
TokenLookup readToken(const std::optional<std::string>& tokenFile) {
    if (tokenFile) {
        std::ifstream in(*tokenFile, std::ios::binary);
        // The text after the file name comes from the errno the failed open left behind.
        if (!in) return {"", "cannot read the token file " + *tokenFile + ": " + std::strerror(errno)};
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // bad() catches a read error during the copy. An empty file reads without error and is
        // refused below after trailing newlines are dropped, so a file holding only "\n\n" also
        // counts as empty.
        if (in.bad()) return {"", "cannot read the token file " + *tokenFile + ": " + std::strerror(errno)};
        std::string token = kestrum::cli::tokenFromFileContent(std::move(content));
        if (token.empty()) return {"", "the token file " + *tokenFile + " is empty"};
        return {std::move(token), ""};
    }
    const char* fromEnvironment = std::getenv("KESTRUM_TOKEN");
    // An empty variable counts as unset, so KESTRUM_TOKEN= still ends with kNoToken.
    if (fromEnvironment == nullptr || *fromEnvironment == '\0')
        return {"", "no token: set KESTRUM_TOKEN or use --token-file PATH"};
    return {fromEnvironment, ""};
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kestrum;
    // argv[0] is skipped: the parser sees only the arguments after the program name.
    const std::vector<std::string> args(argv + 1, argv + argc);
    // The current time is passed in so that a relative expiry becomes an absolute Unix time: with
    // now 1000, --expires 15m gives date 1900.
    const cli::SignArguments parsed = cli::parseSignArguments(args, auth::nowSeconds());
    if (parsed.kind == cli::SignArguments::Kind::Help) {
        std::cout << kHelp;
        return 0;
    }
    if (parsed.kind == cli::SignArguments::Kind::UsageError) return usageError(parsed.error);

    const cli::SignRequest& request = parsed.request;
    // Help and usage errors have already returned, so a missing token never hides a bad command
    // line.
    const TokenLookup lookup = readToken(request.tokenFile);
    if (lookup.token.empty()) {
        std::cerr << "kestrum-sign: " << lookup.problem << "\n";
        return kNoToken;
    }
    // Signed with an empty Sign field; signOutput builds the record again with the signature
    // filled in.
    const auth::SSO record{request.appkey, request.date, request.path, ""};
    std::cout << cli::signOutput(request, record.GetSignature(lookup.token)) << "\n";
    // A failed write to standard output, such as a full disk or closed pipe, may only show at
    // flush, and then the exit status is 1.
    return std::cout.flush() ? 0 : 1;
}
