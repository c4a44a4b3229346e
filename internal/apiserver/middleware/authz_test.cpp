#include "internal/apiserver/middleware/authz.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <set>

#include "pkg/base/metadata.h"
#include "pkg/http/client.h"
#include "pkg/http/server.h"
#include "pkg/rpc/call.h"
#include "pkg/rpc/http_router.h"

namespace orvane::apiserver::middleware {
namespace {

constexpr std::string_view kV1 = "/apis/orvane.io/v1alpha1/";

// The platform permissions of a caller travel in the token itself here:
// "Bearer orvane.user.get,orvane.group.*". The stub grants what the list
// holds, wildcards as the authorizer matches them, and refuses any other
// header. Every check's metadata is kept.
class StubAuthorizer {
 public:
  VerifyFunc Func() {
    return [this](const Context& ctx, const types::Permission& required) -> Result<bool> {
      const Metadata& md = rpc::IncomingMetadataOf(ctx);
      {
        std::lock_guard lock(mu_);
        seen_.push_back(md.map());
        asked_.push_back(required.String());
        deadlines_.push_back(ctx.Deadline());
      }
      // A check whose time is up fails, as a look-up of the token's keys would.
      if (ctx.Done()) return Fail(ctx.Err());
      const auto& values = md.Get("authorization");
      if (values.size() != 1 || !values[0].starts_with("Bearer ")) return Fail("bearer token not found or bad format");
      std::string list = values[0].substr(7);
      if (list == "broken") return Fail("jwt token cannot be verified");
      size_t from = 0;
      while (from <= list.size()) {
        size_t comma = list.find(',', from);
        std::string held = list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        if (!held.empty() && types::PermissionMatches(held, required)) return true;
        if (comma == std::string::npos) break;
        from = comma + 1;
      }
      return false;
    };
  }
  std::vector<Metadata::Map> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  std::vector<std::optional<Context::Clock::time_point>> deadlines() {
    std::lock_guard lock(mu_);
    return deadlines_;
  }
  void reset() {
    std::lock_guard lock(mu_);
    seen_.clear();
    asked_.clear();
    deadlines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::optional<Context::Clock::time_point>> deadlines_;
  std::vector<Metadata::Map> seen_;
  std::vector<std::string> asked_;
};

// The API server's router in small: failure guard, Authz, then /healthz and
// the three API prefixes, which answer "reached".
class AuthzMiddlewareTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stub_ = new StubAuthorizer();
    router_ = new rpc::Router();
    router_->Use(rpc::FailureGuard());
    router_->Use(Authz(stub_->Func(), [](const http::Request& r) {
      std::string_view p = rpc::PathOf(r);
      if (p == "/healthz") return r.method == "GET";
      for (std::string_view prefix : {"/apis/orvane.io/v1alpha1/", "/apis/orvane.io/v1alpha2/", "/apis/orvane.io/v1alpha3/"}) {
        if (p.starts_with(prefix)) return true;
      }
      return false;
    }));
    auto reached = [](const http::Request&, http::ResponseWriter& w) { w.Reply(200, "text/plain", "reached"); };
    router_->Handle("GET", "/healthz", reached);
    for (const char* prefix : {"/apis/orvane.io/v1alpha1/", "/apis/orvane.io/v1alpha2/", "/apis/orvane.io/v1alpha3/"}) {
      router_->HandlePrefix("", prefix, reached);
    }
    server_ = new http::Server(router_->AsHandler());
    ASSERT_TRUE(server_->Listen("127.0.0.1", 0));
    server_->Start();
  }
  static void TearDownTestSuite() {
    server_->Shutdown(std::chrono::milliseconds(1000));
    delete server_;
    delete router_;
    delete stub_;
  }
  void SetUp() override { stub_->reset(); }

  // `path` without a leading "/" is below the v1alpha1 prefix; `token`
  // empty: no Authorization header.
  static http::ClientResponse Send(const std::string& method, const std::string& path, const std::string& token = "") {
    http::Client client;
    http::ClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(server_->port()) +
              (path.starts_with('/') ? path : std::string(kV1) + path);
    if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
    if (method == "POST" || method == "PUT" || method == "PATCH") req.body = "{}";
    auto r = client.Do(Context::Background(), req);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : http::ClientResponse{};
  }

  static StubAuthorizer* stub_;
  static rpc::Router* router_;
  static http::Server* server_;
};
StubAuthorizer* AuthzMiddlewareTest::stub_ = nullptr;
rpc::Router* AuthzMiddlewareTest::router_ = nullptr;
http::Server* AuthzMiddlewareTest::server_ = nullptr;

struct Case {
  std::string method;
  std::string path;
  std::string token;  // the caller's permissions; empty: no header
  int status;         // 200 reached the route, 403 refused
};

void RunCases(const std::vector<Case>& cases, const std::function<http::ClientResponse(const Case&)>& send) {
  for (const auto& c : cases) {
    auto r = send(c);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " as [" << c.token << "]: " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body, "reached") << c.method << " " << c.path;
    }
  }
}

TEST_F(AuthzMiddlewareTest, PublicPathsPassWithoutAToken) {
  RunCases(
      {
          {"GET", "/healthz", "", 200},
          {"GET", "workspaces", "", 200},
          {"POST", "workspaces", "", 200},
          {"GET", "workspaces/12", "", 200},
          {"DELETE", "workspaces/12", "", 200},
          {"DELETE", "workspaces/12/users/ann", "", 200},
          {"GET", "workspaces/3/sharedresource/gpu-pool/quota-types", "", 200},
          {"GET", "securitypolicy/sessionlimit/user", "", 200},
          {"GET", "themes/footer-theme", "", 200},  // also under orvane.appearance.get: public first
          {"GET", "messages/count", "", 200},
          {"GET", "messages/42", "", 200},
          {"GET", "users/check/ann", "", 200},
          {"GET", "roles/Admin", "", 200},
          {"GET", "folders/7", "", 200},
          {"PUT", "folders/7", "", 200},
          {"POST", "folders/7/authorize", "", 200},
          {"GET", ".well-known/openid-configuration", "", 200},
          {"GET", "/apis/orvane.io/audits/export", "", 404},  // public, but the router has no such route
          {"GET", "themes/theme%2Ecss", "", 200},            // escapes are decoded
          {"get", "workspaces", "", 200},                    // methods compare without regard to case
      },
      [](const Case& c) { return Send(c.method, c.path, c.token); });
  EXPECT_TRUE(stub_->asked().empty()) << "public paths ask nothing";
}

TEST_F(AuthzMiddlewareTest, PermissionPathsNeedOneOfTheirPlatformPermissions) {
  RunCases(
      {
          {"GET", "users", "", 403},
          {"GET", "users", "orvane.group.get", 403},
          {"GET", "users", "orvane.user.get", 200},
          {"GET", "users", "broken", 403},  // a token that fails verification is no token
          {"PUT", "securitypolicy/sessionlimit/user", "", 403},
          {"PUT", "securitypolicy/sessionlimit/system", "orvane.securitypolicy.get", 403},
          {"PUT", "securitypolicy/sessionlimit/time", "orvane.securitypolicy.update", 200},
          {"POST", "themes/footer-theme", "orvane.appearance.get", 403},
          {"POST", "themes/footer-theme", "orvane.appearance.update", 200},
          // Two permissions list the same key: either suffices.
          {"GET", "roles/check-role-name/ops", "orvane.role.update", 200},
          {"GET", "roles/check-role-name/ops", "orvane.role.create", 200},
          {"GET", "roles/check-role-name/ops", "orvane.role.get", 403},
          // "*" is one segment: users/* cannot reach users/u-1/mfa.
          {"DELETE", "users/u-1", "orvane.user.delete", 200},
          {"DELETE", "users/u-1/mfa", "orvane.user.delete", 200},
          {"PUT", "users/u-1/mfa", "orvane.user.update", 200},
          {"PUT", "users/u-1/mfa", "orvane.user.delete", 403},
          {"DELETE", "users/u-1/accesstokens/t-9", "orvane.user.delete", 200},
          // An exact key that lists the method decides; the wildcards are not asked.
          {"PUT", "users/certify", "orvane.user.update", 403},
          {"PUT", "users/certify", "orvane.certify.update", 200},
          {"GET", "users/certify", "orvane.user.get", 200},  // the exact key lists only PUT
          // An escaped "/" separates segments, as the gateway sees it.
          {"PUT", "users/u-1%2Fmfa", "orvane.user.delete", 403},
          {"DELETE", "users/u-1%2Fmfa", "orvane.user.delete", 200},
          // Other API versions, written in full in the table.
          {"GET", "/apis/orvane.io/v1alpha2/ldaps/corp/group/eng/sync", "orvane.idp.create", 200},
          {"PUT", "/apis/orvane.io/v1alpha3/audits/set-auto-clear/kube", "orvane.audit.put", 200},
          {"POST", "/apis/orvane.io/v1alpha3/audits/kube/clear", "orvane.audit.get", 403},
          // A wildcard permission of a role covers every permission of its shape.
          {"GET", "users/u-1/groups", "orvane.*.get", 200},
          {"GET", "groups/g-1/members", "orvane.*.get", 200},
          {"PUT", "groups/g-1", "orvane.*.get", 403},
      },
      [](const Case& c) { return Send(c.method, c.path, c.token); });
}

// The two public user checks open only themselves: a path that a user
// sub-resource route serves (the gateway reads users/check/roles as the role
// list of a user "check") keeps that route's permission.
TEST_F(AuthzMiddlewareTest, PublicUserChecksDoNotOpenTheUserSubResources) {
  RunCases(
      {
          {"GET", "users/check/ann", "", 200},
          {"GET", "users/check-user-email/ann@example.com", "", 200},
          {"GET", "users/check/roles", "", 403},
          {"GET", "users/check/roles", "orvane.user.get", 403},
          {"GET", "users/check/roles", "orvane.role.get", 200},
          {"GET", "users/check/groups", "", 403},
          {"GET", "users/check/subjects", "", 403},
          {"GET", "users/check/accesstokens", "", 403},
          {"GET", "users/check-user-email/roles", "", 403},
          {"GET", "users/check-user-email/accesstokens", "", 403},
          {"GET", "users/check-user-email/groups", "orvane.user.get", 200},
          {"GET", "users/check%2Froles", "", 403},  // decoded before the tables are asked
          {"GET", "users/check/roles/x", "", 403},
      },
      [](const Case& c) { return Send(c.method, c.path, c.token); });
}

TEST_F(AuthzMiddlewareTest, UnlistedMethodsAndPathsAreRefusedForEveryCaller) {
  const std::string everything = "orvane.*.*,orvane.user.get,orvane.user.update";
  RunCases(
      {
          {"POST", "messages/count", everything, 403},  // exact and wildcard keys list only GET
          {"PATCH", "users/u-1", everything, 403},
          {"HEAD", "users", everything, 403},
          {"OPTIONS", "workspaces", everything, 403},
          {"GET", "brand-new-route", everything, 403},
          {"GET", "users/u-1/extra/deep", everything, 403},
          {"GET", "/apis/orvane.io/v1alpha2/x", everything, 403},
      },
      [](const Case& c) { return Send(c.method, c.path, c.token); });
}

TEST_F(AuthzMiddlewareTest, RefusalIsTheExactJsonBodyAndStopsTheChain) {
  auto r = Send("GET", "users");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"code":7,"message":"permission denied"})");
  EXPECT_EQ(r.headers.First("Content-Type"), "application/json");
  EXPECT_NE(r.body, "reached");
}

TEST_F(AuthzMiddlewareTest, RequestsWithoutARouteKeepTheRoutersNotFound) {
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/nowhere"}, {"POST", "/healthz"}, {"GET", "/apis/orvane.io/v1alpha1"}}) {
    auto r = Send(method, path, "orvane.user.get");
    EXPECT_EQ(r.status, 404) << method << " " << path;
    EXPECT_EQ(r.body, "404 page not found") << method << " " << path;
  }
  EXPECT_TRUE(stub_->asked().empty());
}

TEST_F(AuthzMiddlewareTest, EachCheckCarriesOnlyTheAuthorizationHeaderAndStopsAtTheFirstGrant) {
  http::Client client;
  http::ClientRequest req;
  req.method = "GET";
  req.url = "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(kV1) + "roles/check-role-name/x";
  req.headers.Set("Authorization", "Bearer orvane.role.update,orvane.role.create");
  req.headers.Set("X-Other", "1");
  req.headers.Set("Grpc-Metadata-Foo", "bar");
  auto r = client.Do(Context::Background(), req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto seen = stub_->seen();
  ASSERT_EQ(seen.size(), 1u) << "the first candidate granted; no second check";
  EXPECT_EQ(seen[0], (Metadata::Map{{"authorization", {"Bearer orvane.role.update,orvane.role.create"}}}));

  stub_->reset();
  EXPECT_EQ(Send("GET", "roles/check-role-name/x").status, 403);
  seen = stub_->seen();
  ASSERT_EQ(seen.size(), 2u) << "every candidate is tried before refusing";
  for (const auto& md : seen) EXPECT_EQ(md, (Metadata::Map{{"authorization", {""}}}));
  auto asked = stub_->asked();
  EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()),
            (std::set<std::string>{"orvane.role.update", "orvane.role.create"}));
}

// The checks run under the request's own time limit (Grpc-Timeout, which
// the gateway also gives the call), not under a context without one.
TEST_F(AuthzMiddlewareTest, ChecksRunUnderTheRequestsTimeLimit) {
  struct {
    const char* timeout;  // Grpc-Timeout; empty: no header
    int status;
    bool deadline;
  } cases[] = {
      {"", 200, false},
      {"30S", 200, true},
      {"1n", 403, true},  // over before the check runs
  };
  for (const auto& c : cases) {
    stub_->reset();
    http::Client client;
    http::ClientRequest req;
    req.method = "GET";
    req.url = "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(kV1) + "users";
    req.headers.Set("Authorization", "Bearer orvane.user.get");
    if (*c.timeout) req.headers.Set("Grpc-Timeout", c.timeout);
    const auto sent = Context::Clock::now();
    auto r = client.Do(Context::Background(), req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.timeout;
    auto deadlines = stub_->deadlines();
    ASSERT_EQ(deadlines.size(), 1u) << c.timeout;
    EXPECT_EQ(deadlines[0].has_value(), c.deadline) << c.timeout;
    if (deadlines[0] && std::string_view(c.timeout) == "30S") {
      EXPECT_LE(*deadlines[0], Context::Clock::now() + std::chrono::seconds(30));
      EXPECT_GT(*deadlines[0], sent);
    }
  }
}

TEST(AuthzTables, HoldEveryKeyAndEntry) {
  TableSizes sizes = CompiledTableSizesForTest();
  EXPECT_EQ(sizes.publicKeys, 101u);
  // The list itself: 33 permissions, 148 (permission, method, key) entries
  // (the discovery import under orvane.idp.create included; the product
  // client's settings are in neither table, so REST refuses them to all).
  EXPECT_EQ(sizes.permissionEntries, 148u);
}

// A wildcard key opens the paths of its own literal text only: paths that
// differ from it in one byte, anywhere before the "*", or that are shorter
// than its text, are not its paths.
TEST(AuthzTables, WildcardKeysMatchOnlyTheirOwnLiteralText) {
  const std::string v1(kV1);
  const struct {
    std::string path;
    const char* method;
    bool open;
  } publics[] = {
      {v1 + "workspaces/12", "GET", true},
      {v1 + "workspacez/12", "GET", false},
      {v1 + "Workspaces/12", "GET", false},
      {v1 + "folders/7/users", "GET", true},
      {v1 + "folders/7/userz", "GET", false},
      {v1 + "users/check/ann", "GET", true},
      {v1 + "users/chock/ann", "GET", false},
      {v1 + "users/check-user-email/a@b.c", "GET", true},
      {v1 + "users/check-user-emaik/a@b.c", "GET", false},
      {"/apis/orvane.io/v1alpha2/workspaces/12", "GET", false},
      {"/apis/orvane.io/v1alpha1/w", "GET", false},
      {"/w/12", "GET", false},
  };
  for (const auto& c : publics) EXPECT_EQ(IsPublicPath(c.path, c.method), c.open) << c.method << " " << c.path;
  EXPECT_EQ(PathPermissions(v1 + "users/12", "GET"), std::vector<std::string>{"orvane.user.get"});
  EXPECT_EQ(PathPermissions(v1 + "userz/12", "GET"), std::vector<std::string>{});
  EXPECT_EQ(PathPermissions(v1 + "groups/9/members/ann", "DELETE"), std::vector<std::string>{"orvane.group.userupdate"});
  EXPECT_EQ(PathPermissions(v1 + "groups/9/memberz/ann", "DELETE"), std::vector<std::string>{});
}

TEST(AuthzTables, DecodedPathDecodesEscapedSlashes) {
  EXPECT_EQ(DecodedPath("/a%20b/c%2Fd%2fe"), "/a b/c/d/e");
  EXPECT_EQ(DecodedPath("/bad%zz"), "/bad%zz");
  EXPECT_EQ(DecodedPath("/cut%2"), "/cut%2");
  EXPECT_EQ(DecodedPath("/no/escape/at/all"), "/no/escape/at/all");
}

}  // namespace
}  // namespace orvane::apiserver::middleware
