#pragma once
// The command line: the four options, their syntax, the messages and the usage listing.
#include <cstdint>
#include <string>

namespace kestrum::cli {

struct Config {
    std::string listenHost = "0.0.0.0";
    std::int64_t listenPort = 8001;
    std::string serviceToken;
    bool debugMode = false;
};

struct OptionsOutcome {
    enum class Kind { Run, Help, Error };
    Kind kind = Kind::Run;
    Config config;
    // Exact bytes for standard error: the message, a newline and the usage listing after an error; the usage
    // listing alone for help; empty for Run.
    std::string diagnostics;
    int exitStatus = 0;  // 0 for Run and Help, 2 for Error
};

// Reads argv[1..argc) left to right; argv[0] names the program in the usage listing.
OptionsOutcome readOptions(int argc, char** argv);

// The usage listing for a program invoked as programName.
std::string usageListing(const std::string& programName);

// Overwrites, in place, every byte of every token value the option reader takes from argv with 'x', so that
// /proc/PID/cmdline and ps no longer show the token. The arguments keep their lengths and their separating
// NUL bytes (zeroing would split one argument into several empty ones); only the token's length stays
// visible. Call it after readOptions, which copies the token.
void hideSecretArgument(int argc, char** argv);

}  // namespace kestrum::cli
