/*
 * Runs requests through a router with a failure guard and a counting middleware, using a writer
 * that keeps the status, the body and the number of replies started. One test covers the choice of
 * route, the 404 and exceptions thrown before and after a reply has begun.
 */
#include "pkg/rpc/http_router.h"

#include <gtest/gtest.h>

namespace orvane::rpc::http_router_test {
namespace {

class RecordingWriter : public http::ResponseWriter {
 public:
  void Reply(int s, std::string_view, std::string b) override {
    ++replies;
    status = s;
    body = std::move(b);
  }
  void Reply(http::Response r) override { Reply(r.status, "", std::move(r.body)); }
  bool WriteHeader(int s, const http::Headers&) override {
    // A header counts as a reply, so a 500 written after it would show as a second one.
    ++replies;
    status = s;
    return true;
  }
  bool Write(std::string_view) override { return true; }
  bool Stopping() const override { return false; }
  int replies = 0;
  int status = 0;
  std::string body;
};

RecordingWriter Serve(const Router& router, std::string method, std::string path) {
  http::Request req;
  req.method = std::move(method);
  // Both fields are set, though routing reads the path first and the target only when the path is
  // empty.
  req.target = req.path = std::move(path);
  RecordingWriter w;
  router.Serve(req, w);
  return w;
}

TEST(Router, RoutesMiddlewareOrderAndFailureGuard) {
  Router router;
  std::vector<std::string> order;
  // Added first and so outermost: it also covers the middleware below and the handlers.
  router.Use(FailureGuard());
  router.Use([&order](const http::Request& r, http::ResponseWriter& w, const http::Handler& next) {
    order.push_back("mw");
    next(r, w);
  });
  auto reply = [](std::string text) {
    return [text](const http::Request&, http::ResponseWriter& w) { w.Reply(200, "text/plain", text); };
  };
  router.Handle("GET", "/healthz", reply("health"));
  router.HandlePrefix("", "/apis/", reply("apis"));
  router.HandlePrefix("", "/apis/special/", reply("special"));
  router.Handle("GET", "/boom", [](const http::Request&, http::ResponseWriter&) { throw std::runtime_error("x"); });
  router.Handle("GET", "/late-boom", [](const http::Request&, http::ResponseWriter& w) {
    w.WriteHeader(200, {});
    throw std::runtime_error("after the header");
  });

  EXPECT_EQ(Serve(router, "GET", "/healthz").body, "health");
  // The path exists for GET only.
  EXPECT_EQ(Serve(router, "POST", "/healthz").status, 404);
  EXPECT_EQ(Serve(router, "DELETE", "/apis/x").body, "apis");
  EXPECT_EQ(Serve(router, "GET", "/apis/special/y").body, "special");
  auto missing = Serve(router, "GET", "/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found");
  auto boom = Serve(router, "GET", "/boom");
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.body, "");
  // A reply already started is not written twice.
  auto late = Serve(router, "GET", "/late-boom");
  // A second reply would make this 2 and change the status to 500.
  EXPECT_EQ(late.replies, 1);
  EXPECT_EQ(late.status, 200);
  // One entry for each of the seven requests, as the middleware runs before the route is chosen:
  // the two 404s and the two that throw are included.
  EXPECT_EQ(order.size(), 7u);
}

}  // namespace
}  // namespace orvane::rpc::http_router_test
