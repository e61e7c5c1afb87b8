// Start-up: options, banners, token test, output mode, frame, routes, started line, serving.
#include <csignal>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "auth/service_token.hpp"
#include "base.hpp"
#include "cli/options.hpp"
#include "frame/debug.hpp"
#include "frame/log.hpp"
#include "frame/recovery.hpp"
#include "frame/request_log.hpp"
#include "frame/request_log_format.hpp"
#include "frame/router.hpp"
#include "frame/server.hpp"

namespace {

// Reads the options and either writes their diagnostics and returns their exit status, or runs the
// service. It logs the version and credit lines and calls logFatal when no service token was
// given. It then installs the token, turns on debug mode as configured, and builds a router with
// the request log and recovery stages. It adds the upload, remove and download routes, then serves
// until frame::serve returns.
constexpr std::string_view kVersion = KESTRUM_VERSION;
constexpr std::string_view kCredit =
    "Kestrum 由 Kestrum 项目开发维护，项目主页与内容管理产品 Kestrum CMS: https://kestrum.example/";
constexpr std::string_view kMissingToken = "当前并未配置token，请使用-t 跟上您的秘钥 使用 --help可以获取帮助";

}  // namespace

int main(int argc, char** argv) {
    using namespace kestrum;
    auto options = cli::readOptions(argc, argv);
    // Any outcome other than Run writes the diagnostics straight to standard error and returns
    // before any banner is logged or the token is touched.
    if (options.kind != cli::OptionsOutcome::Kind::Run) {
        [[maybe_unused]] auto written =
            ::write(STDERR_FILENO, options.diagnostics.data(), options.diagnostics.size());
        return options.exitStatus;
    }
    // The token is a secret: once read, it no longer shows in ps or /proc/PID/cmdline.
    cli::hideSecretArgument(argc, argv);
    const cli::Config& config = options.config;

    frame::logLine("欢迎使用Kestrum存储，当前版本:" + std::string(kVersion));
    frame::logLine(kCredit);
    if (config.serviceToken.empty()) frame::logFatal(kMissingToken);
    auth::setServiceToken(config.serviceToken);
    std::signal(SIGPIPE, SIG_IGN);  // a client that goes away must never end the process

    frame::setDebugMode(config.debugMode);
    frame::debugLine(
        "[WARNING] The service is built with the request log and the fault recovery attached.\n\n");
    frame::debugLine(
        "[WARNING] Running in debug mode: the frame prints its own lines. Start without -d in "
        "production.\n\n");
    frame::requestLogColours();  // decided once, as the frame is built
    frame::Router router({frame::requestLogStage, frame::recoveryStage});
    // Static, so the capture-free lambdas below can reach it and it outlives every request served.
    static const Base base;
    router.add(
        "POST", "/api_upload", [](frame::Context& ctx) { return base.upload(ctx); }, "kestrum::Base::upload");
    router.add(
        "DELETE", "/api_remove", [](frame::Context& ctx) { return base.Remove(ctx); },
        "kestrum::Base::Remove");
    // The download directory is relative to the working directory, which is also the storage root.
    router.addDownload("/uploads", "./uploads");

    std::string port = std::to_string(config.listenPort);
    frame::logLine("系统启动成功,监听主机:" + config.listenHost + " 监听端口:" + port);
    // An empty string means serve ended without a failure; the process returns 0 whether or not a
    // failure was reported.
    std::string failure = frame::serve(config.listenHost + ":" + port, router);
    if (!failure.empty()) frame::debugErrorLine("[ERROR] " + failure);
    return 0;
}
