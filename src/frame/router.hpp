#pragma once
// The route table: exact routes and the catch-all download routes, the trailing-slash redirects and the
// not-found reply. Fixed before serving begins and read without locks afterwards.
#include <string>
#include <vector>

#include "frame/context.hpp"

namespace kestrum::frame {

inline constexpr std::string_view kNotFoundBody = "404 page not found";

class Router {
  public:
    // The global stages run, in this order, before every route's operation and before the not-found reply.
    explicit Router(std::vector<Handler> globalStages);

    void add(std::string method, std::string path, Handler operation, std::string operationName);
    // GET then HEAD on urlPrefix + "/*filepath", served from directory.
    void addDownload(const std::string& urlPrefix, const std::string& directory);

    asio::awaitable<void> dispatch(Context& ctx) const;

  private:
    struct Route {
        std::string method;
        std::string path;  // exact path, or the prefix before "/*filepath"
        bool catchAll = false;
        std::vector<Handler> chain;  // global stages, then the operation
    };
    const Route* match(std::string_view method, std::string_view path) const;
    asio::awaitable<bool> redirectTrailingSlash(Context& ctx) const;
    asio::awaitable<void> notFound(Context& ctx) const;

    std::vector<Handler> globalStages_;
    std::vector<Route> routes_;
};

}  // namespace kestrum::frame
