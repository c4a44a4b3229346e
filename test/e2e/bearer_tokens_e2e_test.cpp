// Only a bearer of the right kind and lifetime opens a route, and a group's
// rights last exactly as long as the membership. Against the running API
// server and the identity stand-in: refresh tokens and realm-signed tokens
// of other kinds or without an expiry are refused with a reason (401 over
// REST, Unauthenticated over gRPC), as is the token of a disabled or deleted
// account (the OIDC facade's user info too); a member removed from a group,
// through the API or in the identity server itself, loses the group's
// platform and folder rights with the token it already holds; a subgroup
// that carries a top-level group's name holds nothing of it.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <thread>

#include "pkg/http/client.h"
#include "pkg/jwt/base64url.h"
#include "test/e2e/system_fixture.h"

namespace orvane::e2e {
namespace bearer_tokens_e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kMirrorBound = 30s;
// How soon a removal, made anywhere, must end the group's rights.
constexpr auto kRightsEndBound = 5s;

// Every method of the current user's account and its REST route (an empty
// request each: the token is refused before the request is looked at).
struct AccountRoute {
  const char* method;  // of v1alpha1.currentuser.Account
  const char* verb;
  const char* path;  // below current-user
};
const AccountRoute kAccountRoutes[] = {
    {"UpdateEmail", "PUT", "/email"},
    {"UpdatePassword", "PUT", "/password"},
    {"UpdateLanguage", "PUT", "/language"},
    {"GetUser", "GET", ""},
    {"ListAccessTokens", "GET", "/accesstokens"},
    {"CreateAccessToken", "POST", "/accesstoken"},
    {"DeleteAccessToken", "DELETE", "/accesstokens/00000000-0000-4000-8000-000000000000"},
    {"GetGlobalPermissions", "GET", "/global-permissions"},
    {"PasswordDescription", "GET", "/password-description"},
    {"SetCurrentUserPassword", "PUT", "/set-password"},
    {"CreateSSHKey", "POST", "/sshkeys"},
    {"UpdateSSHKey", "PUT", "/sshkeys/1"},
    {"DeleteSSHKey", "DELETE", "/sshkeys/1"},
    {"ListSSHKeys", "GET", "/sshkeys"},
    {"GetCertifyInfo", "GET", "/certify"},
    {"CertifyInit", "POST", "/certify"},
    {"CertifyCheck", "POST", "/certify/check"},
    {"UpdatePhone", "PUT", "/phone"},
};

class BearerTokensE2E : public SystemFixture {
 protected:
  void SetUp() override {
    SystemFixture::SetUp();
    // Only the checks of each request count here, not the periodic
    // comparison with the identity server.
    api_env_["ORVANE_MEMBER_SYNC_INTERVAL_SECONDS"] = "3600";
  }

  Reply IdentityAdmin(const std::string& method, const std::string& path, const std::string& body = "") {
    return Send(method, Identity("/auth/admin/realms/orvane/" + path), body, MasterToken());
  }
  static std::string IdOfLocation(const Reply& created) {
    auto it = created.headers.find("location");
    const std::string location = it == created.headers.end() ? "" : it->second;
    return location.substr(location.find_last_of('/') + 1);
  }
  // A password sign-in of the console through the product client: the token
  // endpoint's whole answer (ID, access and refresh tokens).
  Json SignIn(const std::string& name, const std::string& password = kE2EUserPassword) {
    Reply clients = IdentityAdmin("GET", "clients?clientId=orvane");
    const Json list = clients.json();
    if (!list.is_array() || list.empty()) return Json::object();
    Reply secret = IdentityAdmin("GET", "clients/" + list[0].value("id", "") + "/client-secret");
    Reply token = Send("POST", Identity("/auth/realms/orvane/protocol/openid-connect/token"),
                       "grant_type=password&client_id=orvane&client_secret=" +
                           http::QueryEscape(secret.json().value("value", "")) + "&username=" + http::QueryEscape(name) +
                           "&password=" + http::QueryEscape(password),
                       "", "application/x-www-form-urlencoded");
    EXPECT_EQ(token.status, 200) << token.body;
    return token.json();
  }
  // The claims signed with the product realm's key, as the realm would.
  std::string RealmSigned(const Json& claims) {
    Reply made = Send("POST", Identity("/_standin/sign"), Json{{"realm", "orvane"}, {"claims", claims}}.dump(),
                      MasterToken());
    EXPECT_EQ(made.status, 200) << made.body;
    return made.json().value("token", "");
  }
  static Json Claims(const std::string& token) {
    const size_t first = token.find('.'), second = token.find('.', first + 1);
    auto payload = jwt::Base64UrlDecode(token.substr(first + 1, second - first - 1));
    return payload ? Json::parse(*payload, nullptr, false) : Json();
  }

  // A call of an Account method with an empty request.
  grpc::Status AccountCall(const std::string& token, const std::string& method) {
    grpc::GenericStub stub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(apiPort()), grpc::InsecureChannelCredentials()));
    grpc::ClientContext c;
    if (!token.empty()) c.AddMetadata("authorization", "Bearer " + token);
    c.set_deadline(std::chrono::system_clock::now() + 10s);
    grpc::Slice nothing(std::string{});  // the wire form of an empty message
    grpc::ByteBuffer in(&nothing, 1), out;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&c, "/v1alpha1.currentuser.Account/" + method, grpc::StubOptions(), &in, &out,
                   [&done](grpc::Status st) { done.set_value(std::move(st)); });
    return done.get_future().get();
  }
  // Every current-user route and method refuses `token`, saying `why`.
  void ExpectAccountRefuses(const std::string& token, const std::string& why, const std::string& when) {
    for (const auto& r : kAccountRoutes) {
      const std::string body = std::string(r.verb) == "POST" || std::string(r.verb) == "PUT" ? "{}" : "";
      Reply rest = Send(r.verb, Api(std::string("current-user") + r.path), body, token);
      EXPECT_EQ(rest.status, 401) << when << " REST " << r.verb << " current-user" << r.path << ": " << rest.body;
      EXPECT_EQ(rest.json().value("message", ""), why) << when << " REST " << r.path;
      grpc::Status st = AccountCall(token, r.method);
      EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED)
          << when << " gRPC " << r.method << ": " << st.error_message();
      EXPECT_EQ(st.error_message(), why) << when << " gRPC " << r.method;
    }
  }

  std::string NewFolder(const std::string& admin, const std::string& alias) {
    Reply f = Send("POST", Api("folders"), Json{{"alias", alias}, {"parentFolderId", 1}}.dump(), admin);
    EXPECT_EQ(f.status, 200) << f.body;
    return std::to_string(f.json().value("folderId", 0));
  }
  // The group is IAM Owner of the platform and Folder Admin of the folder.
  void GrantGroup(const std::string& admin, const std::string& folder, const std::string& name,
                  const std::string& id) {
    EXPECT_EQ(Send("PUT", Api("groups/" + id + "/roles"), R"({"addRoles":["IAM Owner"]})", admin).status, 200);
    Reply r = Send("POST", Api("folders/" + folder + "/authorize"),
                   Json{{"memberName", name}, {"memberType", "group"}, {"memberId", id}, {"roleNames", {"Folder Admin"}}}
                       .dump(),
                   admin);
    EXPECT_EQ(r.status, 200) << r.body;
  }
  // The statuses of a platform route (reading another user) and a folder
  // route (reading the folder) for the token.
  std::pair<int, int> Doors(const std::string& token, const std::string& someUser, const std::string& folder) {
    return {Send("GET", Api("users/" + someUser), "", token).status,
            Send("GET", Api("folders/" + folder), "", token).status};
  }
  std::string StartAndWaitForAdmin() {
    StartSystem();
    if (HasFatalFailure()) return "";
    const std::string admin = AdminToken();
    EXPECT_TRUE(Eventually([&] { return Send("GET", Api("users?page=1&pageSize=1"), "", admin).status == 200; },
                           kMirrorBound))
        << api_.Log();
    return admin;
  }
};

const std::pair<int, int> kBothOpen{200, 200}, kBothRefused{403, 403};

TEST_F(BearerTokensE2E, ARefreshTokenOpensNoCurrentUserRouteBeforeOrAfterLogout) {
  const std::string admin = StartAndWaitForAdmin();
  ASSERT_FALSE(HasFailure());
  CreateUser("bearer-rita");
  const Json tokens = SignIn("bearer-rita");
  const std::string id = tokens.value("id_token", ""), refresh = tokens.value("refresh_token", "");
  ASSERT_EQ(Claims(refresh).value("typ", ""), "Refresh");
  ASSERT_EQ(Send("GET", Api("current-user"), "", id).status, 200);

  ExpectAccountRefuses(refresh, "not a bearer token", "signed in:");
  // An administrator's refresh token opens no permission route either.
  const std::string adminRefresh =
      SignIn(values_.admin_username, values_.admin_password).value("refresh_token", "");
  Reply users = Send("GET", Api("users?page=1&pageSize=1"), "", adminRefresh);
  EXPECT_EQ(users.status, 401) << users.body;
  EXPECT_EQ(users.json().value("message", ""), "not a bearer token");
  // Nothing was done with it.
  Reply minted = Send("GET", Api("current-user/accesstokens"), "", id);
  ASSERT_EQ(minted.status, 200) << minted.body;
  EXPECT_TRUE(minted.json().value("items", Json::array()).empty()) << minted.body;

  ASSERT_EQ(Send("DELETE", Api("logout"), "", id).status, 200);
  ExpectAccountRefuses(refresh, "not a bearer token", "signed out:");
}

TEST_F(BearerTokensE2E, RealmSignedTokensOfAnotherKindOrWithoutALifetimeOpenNothing) {
  StartSystem();
  ASSERT_FALSE(HasFailure());
  const std::string uid = CreateUser("bearer-kim");
  const Json issued = Claims(SignIn("bearer-kim").value("id_token", ""));
  ASSERT_EQ(issued.value("typ", ""), "ID");
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  struct Case {
    const char* name;
    Json claims;  // merged over the ID token the realm issued
    std::vector<std::string> drop;
    int status;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"as issued", Json::object(), {}, 200, ""},
      {"an access token of the product client", {{"typ", "Bearer"}}, {}, 200, ""},
      {"expiring in a hundred years", {{"exp", now + 100LL * 365 * 86400}}, {}, 200, ""},
      {"no expiry", Json::object(), {"exp"}, 401, "the token has no expiry"},
      {"expiry zero", {{"exp", 0}}, {}, 401, "the token has expired"},
      {"negative expiry", {{"exp", -1}}, {}, 401, "the token has expired"},
      {"expired a second ago", {{"exp", now - 1}}, {}, 401, "the token has expired"},
      {"no issue time", Json::object(), {"iat"}, 401, "the token has no issue time"},
      {"no kind", Json::object(), {"typ"}, 401, "not a bearer token"},
      {"a refresh token", {{"typ", "Refresh"}}, {}, 401, "not a bearer token"},
      {"an offline token", {{"typ", "Offline"}}, {}, 401, "not a bearer token"},
      {"a logout token", {{"typ", "Logout"}}, {}, 401, "not a bearer token"},
      {"ID in another case", {{"typ", "id"}}, {}, 401, "not a bearer token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json claims = issued;
    claims.merge_patch(c.claims);
    for (const auto& d : c.drop) claims.erase(d);
    const std::string token = RealmSigned(claims);
    Reply rest = Send("GET", Api("current-user"), "", token);
    EXPECT_EQ(rest.status, c.status) << rest.body;
    grpc::Status st = AccountCall(token, "GetUser");
    if (c.status == 200) {
      EXPECT_EQ(rest.json().value("uid", ""), uid);
      EXPECT_TRUE(st.ok()) << st.error_message();
      continue;
    }
    EXPECT_EQ(rest.json().value("message", ""), c.why);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(st.error_message(), c.why);
  }
}

TEST_F(BearerTokensE2E, ADisabledOrDeletedAccountsTokenIsToldSoEverywhere) {
  StartSystem();
  ASSERT_FALSE(HasFailure());
  const std::string uid = CreateUser("bearer-dora");
  const Json tokens = SignIn("bearer-dora");
  const std::string id = tokens.value("id_token", ""), access = tokens.value("access_token", "");
  ASSERT_EQ(Send("GET", Api("current-user"), "", id).status, 200);
  ASSERT_EQ(Send("GET", Api("oidc/userinfo"), "", access).status, 200);
  ASSERT_EQ(Send("GET", Api("users?page=1&pageSize=1"), "", id).status, 403) << "no permission of its own";
  // The account's personal access token is told the same as its ID token.
  Reply minted = Send("POST", Api("current-user/accesstoken"), R"({"name":"dora-cli"})", id);
  ASSERT_EQ(minted.status, 200) << minted.body;
  const std::string pat = minted.json().value("token", "");
  ASSERT_EQ(Send("GET", Api("current-user"), "", pat).status, 200);

  const std::string why = "the account is disabled";
  const auto toldSo = [&](const std::string& token) {
    Reply me = Send("GET", Api("current-user"), "", token);
    Reply users = Send("GET", Api("users?page=1&pageSize=1"), "", token);
    grpc::Status st = AccountCall(token, "GetUser");
    return me.status == 401 && me.json().value("message", "") == why && users.status == 401 &&
           users.json().value("message", "") == why && st.error_code() == grpc::StatusCode::UNAUTHENTICATED &&
           st.error_message() == why;
  };
  const auto refusedEverywhere = [&] {
    Reply info = Send("GET", Api("oidc/userinfo"), "", access);
    return toldSo(id) && toldSo(pat) && info.status == 401 && info.json().value("message", "") == why;
  };
  // Disabled in the identity server itself: told within the account-state
  // interval.
  Json disabled = IdentityAdmin("GET", "users/" + uid).json();
  disabled["enabled"] = false;
  ASSERT_EQ(IdentityAdmin("PUT", "users/" + uid, disabled.dump()).status, 204);
  EXPECT_TRUE(Eventually(refusedEverywhere, 10s)) << Send("GET", Api("current-user"), "", id).body << " / "
                                                  << Send("GET", Api("current-user"), "", pat).body << " / "
                                                  << Send("GET", Api("oidc/userinfo"), "", access).body;
  // Deleted: the same answers, the facade's user info included, whatever
  // the identity server makes of the token of an account it no longer has.
  ASSERT_EQ(IdentityAdmin("DELETE", "users/" + uid).status, 204);
  EXPECT_TRUE(Eventually(refusedEverywhere, 10s)) << Send("GET", Api("oidc/userinfo"), "", access).body << " / "
                                                  << Send("GET", Api("current-user"), "", pat).body;
}

// Disabled and deleted through the API, whose clean-up withdraws the
// account's access tokens: the token is still told why, not that it is
// missing.
TEST_F(BearerTokensE2E, AnAccessTokenOfAnAccountTheApiDisabledOrDeletedIsToldSo) {
  const std::string admin = StartAndWaitForAdmin();
  ASSERT_FALSE(HasFailure());
  const std::string uid = CreateUser("bearer-pia");
  const std::string id = SignIn("bearer-pia").value("id_token", "");
  Reply minted = Send("POST", Api("current-user/accesstoken"), R"({"name":"pia-cli"})", id);
  ASSERT_EQ(minted.status, 200) << minted.body;
  const std::string pat = minted.json().value("token", "");
  ASSERT_EQ(Send("GET", Api("current-user/accesstokens"), "", pat).status, 200);
  const std::string why = "the account is disabled";
  const auto toldSo = [&] {
    for (const char* path : {"current-user", "current-user/accesstokens", "users?page=1&pageSize=1"}) {
      Reply r = Send("GET", Api(path), "", pat);
      if (r.status != 401 || r.json().value("message", "") != why) return false;
    }
    grpc::Status st = AccountCall(pat, "ListAccessTokens");
    return st.error_code() == grpc::StatusCode::UNAUTHENTICATED && st.error_message() == why;
  };
  Reply off = Send("PUT", Api("users/" + uid), R"({"enabled":false})", admin);
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_TRUE(Eventually(toldSo, 10s)) << Send("GET", Api("current-user"), "", pat).body;
  ASSERT_EQ(Send("DELETE", Api("users/" + uid), "", admin).status, 200);
  EXPECT_TRUE(Eventually(toldSo, 10s)) << Send("GET", Api("current-user"), "", pat).body;
}

TEST_F(BearerTokensE2E, AMemberRemovedAnywhereLosesTheGroupsRightsWithTheTokenItHolds) {
  const std::string admin = StartAndWaitForAdmin();
  ASSERT_FALSE(HasFailure());
  const std::string witness = CreateUser("bearer-witness");
  const std::string folder = NewFolder(admin, "bearer-crew-folder");
  const std::string moId = CreateUser("bearer-mo");
  Reply group = Send("POST", Api("groups"), R"({"name":"bearer-crew","description":"e2e"})", admin);
  ASSERT_EQ(group.status, 200) << group.body;
  const std::string crew = group.json().value("id", "");
  GrantGroup(admin, folder, "bearer-crew", crew);
  const auto join = [&] { return Send("POST", Api("groups/" + crew + "/members/" + moId), "", admin).status; };
  ASSERT_EQ(join(), 200);
  // The ID token the member holds all along, issued while a member.
  const std::string token = SignIn("bearer-mo").value("id_token", "");
  ASSERT_EQ(Claims(token)["groups"], Json::array({"bearer-crew"}));
  ASSERT_TRUE(Eventually([&] { return Doors(token, witness, folder) == kBothOpen; }, kMirrorBound)) << cm_.Log();

  struct Way {
    const char* name;
    std::function<int()> remove;
    std::vector<double> seconds;
  };
  std::vector<Way> ways = {
      {"DELETE groups/{g}/members/{u}",
       [&] { return Send("DELETE", Api("groups/" + crew + "/members/" + moId), "", admin).status; },
       {}},
      {"a removal in the identity server",
       [&] { return IdentityAdmin("DELETE", "users/" + moId + "/groups/" + crew).status; },
       {}},
  };
  for (int round = 1; round <= 5; ++round) {
    for (auto& way : ways) {
      SCOPED_TRACE(std::string(way.name) + ", round " + std::to_string(round));
      ASSERT_EQ(way.remove() / 100, 2);
      const auto removed = Clock::now();
      const bool ended = Eventually([&] { return Doors(token, witness, folder) == kBothRefused; }, kRightsEndBound);
      const double took = std::chrono::duration<double>(Clock::now() - removed).count();
      EXPECT_TRUE(ended) << "the rights outlived the membership by " << took << " s";
      way.seconds.push_back(took);
      ASSERT_EQ(join(), 200);
      ASSERT_TRUE(Eventually([&] { return Doors(token, witness, folder) == kBothOpen; }, 10s));
    }
  }
  for (const auto& way : ways) {
    std::printf("[ measured ] the group's rights ended after %s within:", way.name);
    for (double s : way.seconds) std::printf(" %.2f s", s);
    std::printf(" (at most %.2f s)\n", *std::max_element(way.seconds.begin(), way.seconds.end()));
  }
}

TEST_F(BearerTokensE2E, ASubgroupMemberHoldsNothingOfTheTopLevelGroupOfTheSameName) {
  const std::string admin = StartAndWaitForAdmin();
  ASSERT_FALSE(HasFailure());
  const std::string witness = CreateUser("bearer-witness");
  const std::string folder = NewFolder(admin, "bearer-ops-folder");
  Reply top = Send("POST", Api("groups"), R"({"name":"bearer-ops","description":"e2e"})", admin);
  ASSERT_EQ(top.status, 200) << top.body;
  const std::string ops = top.json().value("id", "");
  GrantGroup(admin, folder, "bearer-ops", ops);
  const std::string topId = CreateUser("bearer-top");
  ASSERT_EQ(Send("POST", Api("groups/" + ops + "/members/" + topId), "", admin).status, 200);

  // In the identity server: "/bearer-dev/bearer-ops", a subgroup of the
  // top-level group's name, with a member of its own.
  Reply dev = IdentityAdmin("POST", "groups", R"({"name":"bearer-dev"})");
  ASSERT_EQ(dev.status, 201) << dev.body;
  Reply sub = IdentityAdmin("POST", "groups/" + IdOfLocation(dev) + "/children", R"({"name":"bearer-ops"})");
  ASSERT_EQ(sub.status, 201) << sub.body;
  const std::string subId = IdOfLocation(sub);
  ASSERT_NE(subId, ops);
  EXPECT_EQ(IdentityAdmin("GET", "groups/" + subId).json().value("path", ""), "/bearer-dev/bearer-ops");
  const std::string subMember = CreateUser("bearer-sub");
  ASSERT_EQ(IdentityAdmin("PUT", "users/" + subMember + "/groups/" + subId).status / 100, 2);

  const std::string topToken = SignIn("bearer-top").value("id_token", "");
  const std::string subToken = SignIn("bearer-sub").value("id_token", "");
  // The tokens name the two groups alike.
  ASSERT_EQ(Claims(subToken)["groups"], Claims(topToken)["groups"]);
  ASSERT_TRUE(Eventually([&] { return Doors(topToken, witness, folder) == kBothOpen; }, kMirrorBound)) << cm_.Log();
  EXPECT_EQ(Doors(subToken, witness, folder), kBothRefused);
  Reply listed = Send("GET", Api("current-user/global-permissions"), "", subToken);
  Reply bare = Send("GET", Api("current-user/global-permissions"), "", SignIn("bearer-witness").value("id_token", ""));
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.json(), bare.json()) << "the subgroup's member holds no right of the top-level group";
}

}  // namespace bearer_tokens_e2e
}  // namespace orvane::e2e
