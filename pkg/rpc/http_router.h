// The HTTP router in front of the gateway: a middleware chain, then exact
// routes and prefix routes, else a plain 404. Routes and middleware are added
// before serving and read without locks afterwards.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/http/server.h"

namespace orvane::rpc {

using Middleware = std::function<void(const http::Request&, http::ResponseWriter&, const http::Handler& next)>;

class Router {
 public:
  // Middleware run in the order added, the first outermost.
  void Use(Middleware middleware);
  // `method` empty: any method. Exact routes win over prefix routes; among
  // prefix routes the longest prefix wins.
  void Handle(std::string method, std::string path, http::Handler handler);
  void HandlePrefix(std::string method, std::string prefix, http::Handler handler);

  void Serve(const http::Request& request, http::ResponseWriter& writer) const;
  // A handler for http::Server that serves through this router (which must outlive it).
  http::Handler AsHandler() const;

 private:
  struct Route {
    std::string method;
    std::string path;
    bool prefix;
    http::Handler handler;
  };
  void Dispatch(const http::Request& request, http::ResponseWriter& writer) const;

  std::vector<Middleware> middleware_;
  std::vector<Route> routes_;
};

// The failure guard: an exception escaping a later step is reported (with
// `report`, if given) and answered with HTTP 500 and an empty body when no
// reply was started yet.
Middleware FailureGuard(std::function<void(std::string_view)> report = nullptr);

// The request path without its query, percent-decoding left alone.
std::string_view PathOf(const http::Request& request);

}  // namespace orvane::rpc
