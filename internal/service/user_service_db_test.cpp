// The user service over the real stores where they exist: accounts in the
// identity-server stand-in (in process), platform and folder bindings in
// PostgreSQL and MariaDB. In-memory stand-ins take the place of the message,
// user-info and access-token stores and of the authorization cache (its
// change triggers and permission answers), each of which can be made to fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/infra/errs/code_error.h"
#include "internal/infra/keycloak/keycloak.h"
#include "internal/infra/keycloak/testing/transports.h"
#include "internal/infra/log/capture_stderr.h"
#include "internal/infra/utils/token_verifier.h"
#include "internal/repository/distributed_lock_db.h"
#include "internal/repository/folder_authz_db.h"
#include "internal/repository/members_roles_db.h"
#include "internal/repository/message_db.h"
#include "internal/repository/role_db.h"
#include "internal/repository/user_keycloak.h"
#include "internal/service/distributed_lock.h"
#include "internal/service/account_groups.h"
#include "internal/service/init_admin.h"
#include "internal/service/user_service.h"
#include "pkg/base/metadata.h"
#include "pkg/jwt/rsa_key.h"
#include "test/support/service_db_test_support.h"

namespace orvane::service {
namespace {

namespace kv = keycloak::kelvoro;
using Json = nlohmann::json;
using Strings = std::vector<std::string>;

Error Unused() { return Error("not used by the user service"); }

// Only DeleteMessagesByUserID does real work. It logs the user ids in call order in `deleted`,
// which lets a test see whether the message step of a user deletion ran at all and for which
// account.
class FakeMessages : public domain::IMessageRepository {
 public:
  Result<void> CreateMessage(const Context&, const std::string&, const std::string&, const std::string&,
                             const std::string&, const std::string&) override {
    return Fail(Unused());
  }
  Result<void> DeleteMessages(const Context&, const std::vector<int32_t>&, const std::string&) override {
    return Fail(Unused());
  }
  Result<domain::Message> GetMessage(const Context&, int32_t, const std::string&) override { return Fail(Unused()); }
  Result<domain::MessageCounts> GetMessagesCount(const Context&, const std::string&) override {
    return Fail(Unused());
  }
  Result<domain::MessagePage> ListMessages(const Context&, bool, const std::string&, const std::string&, int32_t,
                                           int64_t, int64_t) override {
    return Fail(Unused());
  }
  Result<void> SetReadMessages(const Context&, const std::vector<int32_t>&, bool, const std::string&) override {
    return Fail(Unused());
  }
  Result<std::optional<domain::Message>> ToggleUnreadMessage(const Context&, const std::string&, int32_t,
                                                             bool) override {
    return Fail(Unused());
  }
  // The empty id is checked before `fail`, so it gets its own error even while a failure is set.
  // Neither refusal adds to `deleted`, so an unchanged list means that no messages were deleted.
  Result<void> DeleteMessagesByUserID(const Context&, const std::string& userId) override {
    if (userId.empty()) return Fail(errs::New("MS003", "user_id not found"));
    if (fail) return Fail(*fail);
    deleted.push_back(userId);
    return Ok();
  }
  Strings deleted;
  // Stays in force for every later deletion until it is reset. A test that goes on to a successful
  // deletion has to clear it first.
  std::optional<Error> fail;
};

// user_infos as the store keeps it: one row per id, update else insert.
class FakeUserInfos : public domain::IUserInfoRepository {
 public:
  // try_emplace keeps a row that is already there: a second create for the same id returns the
  // stored row and drops the new one.
  Result<domain::UserInfo> CreateUserInfo(const Context&, const domain::UserInfo& record) override {
    return rows.try_emplace(record.ID, record).first->second;
  }
  // A set `failGet` wins over any stored row. Without it, a missing row is an error and not an
  // empty record, and the service logs that error text when it reads an account.
  Result<domain::UserInfo> GetUserInfo(const Context&, const std::string& id) override {
    if (failGet) return Fail(*failGet);
    auto it = rows.find(id);
    if (it == rows.end()) return Fail("record not found");
    return it->second;
  }
  // On an existing row only the language changes and the other fields keep their values. A missing
  // row is inserted whole through CreateUserInfo, so two updates for one id leave one row.
  Result<void> UpdateUserInfo(const Context& ctx, const domain::UserInfo& record) override {
    if (auto it = rows.find(record.ID); it != rows.end()) {
      it->second.Locale = record.Locale;
      return Ok();
    }
    if (auto r = CreateUserInfo(ctx, record); !r) return Fail(r.error());
    return Ok();
  }
  std::map<std::string, domain::UserInfo> rows;
  std::optional<Error> failGet;
};

// Rows stay in insertion order, so rows.back() is the record of the latest successful create.
// Nothing here checks for duplicate names or ids; a test that needs such a refusal sets
// `failCreate`.
class FakeAccessTokens : public domain::IAccessTokenRepository {
 public:
  Result<void> CreateUserAccessTokenInfo(const Context&, const std::string& id, const std::string& userId,
                                         const std::string& name, int64_t expiredAt, bool enabled) override {
    if (failCreate) return Fail(*failCreate);
    domain::AccessTokenInfo row;
    row.Id = id;
    row.UserId = userId;
    row.Name = name;
    row.Enabled = enabled;
    // Zero means no expiry and leaves the field empty. Any other value is stored as a time in
    // milliseconds.
    if (expiredAt != 0) row.ExpiredAt = types::Time::NewTimeMS(expiredAt);
    rows.push_back(row);
    return Ok();
  }
  // Both the owner and the token id must match. A pair that matches no row still succeeds, so
  // callers cannot tell from the result whether anything was deleted.
  Result<void> DeleteUserAccessTokenInfo(const Context&, const std::string& userId, const std::string& id) override {
    std::erase_if(rows, [&](const auto& r) { return r.UserId == userId && r.Id == id; });
    return Ok();
  }
  Result<void> DeleteUserAccessTokenInfos(const Context&, const std::string& userId) override {
    std::erase_if(rows, [&](const auto& r) { return r.UserId == userId; });
    return Ok();
  }
  Result<domain::AccessTokenInfo> GetAccessTokenInfo(const Context&, const std::string&) override {
    return Fail(Unused());
  }
  Result<std::vector<domain::AccessTokenInfo>> ListUserAccessTokenInfos(const Context&,
                                                                        const std::string& userId) override {
    std::vector<domain::AccessTokenInfo> out;
    for (const auto& r : rows) {
      if (r.UserId == userId) out.push_back(r);
    }
    return out;
  }
  // Changes the rows that exist now. A token created later carries the flag it was created with.
  Result<void> UpdateUserAccessTokenInfos(const Context&, const std::string& userId, bool enabled) override {
    for (auto& r : rows) {
      if (r.UserId == userId) r.Enabled = enabled;
    }
    return Ok();
  }
  std::vector<domain::AccessTokenInfo> rows;
  std::optional<Error> failCreate;
};

// Answers the two permission questions from tables keyed by account id or
// "group:<group id>"; records the triggers (see TriggerRecorder).
class FakeAuthzCache : public testsupport::TriggerRecorder {
 public:
  // Platform permissions granted per member.
  std::map<std::string, std::set<std::string>> platform;
  // Members whose roles on any node grant one of the operation permissions.
  std::set<std::string> operations;
  // What the operation check was last asked.
  types::Permissions askedOperations;
  // Both asked fields are overwritten by each call, so they have to be read right after the
  // service call under test.
  types::VerifyMode askedMode;

  // The answer follows the order of the permissions asked for, not the sorted order of the table's
  // sets. Asked for user.get and then role.get, it returns them in that order although the set
  // holds role.get first. Tests that expect catalogue order depend on this.
  Result<types::Permissions> VerifyAndFilterGlobalRoles(const std::string& username, const Strings& groups,
                                                        const types::Permissions& permissions) override {
    types::Permissions out;
    for (const auto& p : permissions) {
      if (holds(platform, username, groups, p.String())) out.push_back(p);
    }
    return out;
  }
  // The question is recorded before the answer is worked out, so it can be checked for callers who
  // hold nothing too. The permissions and the mode do not influence the answer: membership of the
  // account id or of one "group:" key in `operations` decides it.
  Result<bool> VerifyMemberRoleFolderAndWorkspacePermissions(const std::string& username, const Strings& groups,
                                                             const types::Permissions& permissions,
                                                             const types::VerifyMode& mode) override {
    askedOperations = permissions;
    askedMode = mode;
    if (operations.contains(username)) return true;
    for (const auto& g : groups) {
      if (operations.contains("group:" + g)) return true;
    }
    return false;
  }

 private:
  // Looks at the account's own key first and then at each group under the "group:" prefix, which
  // keeps an account and a group with equal ids apart. A key missing from the table grants
  // nothing; find is used because operator[] would insert and does not work on a const map.
  static bool holds(const std::map<std::string, std::set<std::string>>& table, const std::string& username,
                    const Strings& groups, const std::string& p) {
    auto has = [&](const std::string& key) {
      auto it = table.find(key);
      return it != table.end() && it->second.contains(p);
    };
    if (has(username)) return true;
    return std::any_of(groups.begin(), groups.end(), [&](const auto& g) { return has("group:" + g); });
  }
};

// Generated once, on the first call, and shared by all tests in the process, since making an RSA
// key is slow. The service signs with it and the token verifier checks with it, so both must take
// it from here.
std::shared_ptr<const openapi::SigningKey> OpenApiKey() {
  static const auto key = *openapi::SigningKey::FromPem(jwt::RsaPrivateKey::Generate(2048)->ToPkcs1Pem());
  return key;
}

// The caller tokens below are open-API tokens; their records count as live,
// and their users are in the groups the tokens name.
class LiveTokenRecords : public utils::IOpenApiTokenRecords {
 public:
  // Builds the record from the token itself, so each token that gets this far has one with the
  // same subject and groups. The tests can therefore use caller tokens that were never stored.
  Result<std::optional<utils::OpenApiTokenRecord>> Find(const Context&, const openapi::AccessToken& token) override {
    return std::optional<utils::OpenApiTokenRecord>(
        utils::OpenApiTokenRecord{token.subject, true, std::nullopt, token.groups});
  }
};

// A request context carrying a verified bearer token of the caller.
Context CallerContext(const std::string& username, const Strings& groups) {
  // The subject and the user name differ on purpose: the name "ann" gives the subject "uid-ann". A
  // check that looked up rights by name instead of by id would then find the wrong entry or none.
  auto token = OpenApiKey()->GenOpenApiUserToken("uid-" + username, username, "tok", groups, 0).value();
  IncomingMetadata md;
  // The service finds the caller through this metadata entry. A context without the metadata, such
  // as the fixture's plain ctx_, is refused with "metadata does not exist".
  md.md.Append("authorization", "Bearer " + token);
  return Context::Background().WithValue(std::move(md));
}

class UserServiceTest : public testsupport::ServiceDbTest {
 protected:
  void SetUp() override {
    ServiceDbTest::SetUp();
    // A failed ASSERT in the base set-up only returns from that function. Without this check the
    // lines below would go on with a database handle that may not be there; the check after the
    // identity server's start has the same reason.
    if (HasFatalFailure()) return;
    identity_.Start();
    if (HasFatalFailure()) return;
    kc_ = identity_.client();

    roles_ = std::make_shared<repository::RoleDBRepository>(db_);
    platform_ = std::make_shared<repository::MembersRolesDBRepository>(db_);
    folders_ = std::make_shared<repository::FolderAuthzDBRepository>(db_);
    messages_ = std::make_shared<FakeMessages>();
    infos_ = std::make_shared<FakeUserInfos>();
    tokens_ = std::make_shared<FakeAccessTokens>();
    cache_ = std::make_shared<FakeAuthzCache>();
    svc_ = NewUserService(std::make_shared<repository::UserKeycloak>(kc_, testsupport::ProductKeycloakConfig()), messages_, platform_,
                          folders_, cache_, tokens_, nullptr, nullptr, infos_, nullptr, testsupport::ProductKeycloakConfig(), OpenApiKey());
    // The verifier takes the same key that the service signs with, and the record look-up that
    // accepts any verified token. Without it the bearer tokens made by CallerContext could not be
    // checked.
    utils::SetTokenVerifier(std::make_shared<utils::TokenVerifier>(OpenApiKey(), nullptr, utils::TokenVerifier::Clock{},
                                                                   std::make_shared<LiveTokenRecords>()));

    // Each entry is name, type and scope. Three roles have platform scope, which is the total that
    // the role listing test expects; "Folder Admin" is there for BindFolder.
    SeedRoles({{"Admin", "internal", "platform"},
               {"IAM Owner", "internal", "platform"},
               {"auditor", "custom", "platform"},
               {"Folder Admin", "internal", "folder"}});
  }
  void TearDown() override {
    // The verifier is held outside the fixture, so without this it would stay installed after the
    // test that set it.
    utils::SetTokenVerifier(nullptr);
    identity_.Close();
  }

  // Creates the account directly on the identity server, past the service. `extra` may add any
  // field, but its user name is overwritten; "enabled" defaults to true unless `extra` sets it, as
  // the disabled token owner does.
  std::string NewUser(const std::string& name, const Json& extra = Json::object()) {
    Json rep = extra;
    rep["username"] = name;
    if (!rep.contains("enabled")) rep["enabled"] = true;
    return kc_->CreateUser(ctx_, kv::User(rep)).value();
  }
  std::string NewGroup(const std::string& name) {
    return kc_->CreateGroup(ctx_, kv::Group(Json{{"name", name}})).value();
  }
  // The source attribute the identity-provider set-up writes.
  static Json Source(const std::string& source) { return {{"attributes", {{"ORVANE_SOURCE", {source}}}}}; }
  // The provider is created before the link because the link refers to it by alias. The outcome of
  // that creation is discarded; only the link is asserted. A failed ASSERT here ends this helper
  // and not the calling test, which runs on with the failure recorded.
  void Link(const std::string& uid, const std::string& alias) {
    kv::IdentityProviderRepresentation idp(Json{{"alias", alias}, {"providerId", "oidc"}, {"enabled", true}});
    (void)kc_->CreateIdentityProvider(ctx_, idp);
    kv::FederatedIdentityRepresentation link(Json{{"userId", "ext-" + uid}, {"userName", uid}});
    ASSERT_TRUE(kc_->CreateUserFederatedIdentity(ctx_, uid, alias, link));
  }
  void Fault(const std::string& method, const std::string& path, int status) {
    http::Request r;
    r.method = "POST";
    r.path = "/_standin/faults";
    r.headers.Set("Content-Type", "application/json");
    r.body = Json{{"method", method}, {"path", path}, {"status", status}, {"times", 1}}.dump();
    identity_.server().Handle(r);
  }
  // Platform bindings of a member as "role", sorted.
  Strings PlatformRoles(const std::string& memberName, const std::string& memberType) {
    Strings out;
    // Held in a local before the loop. In a range-for over the whole call chain, the temporary
    // result could be destroyed before the first pass under the rules before C++23.
    const auto rows = platform_->GetMemberGlobalRoles(ctx_, memberName, memberType).value();
    for (const auto& r : rows) {
      out.push_back(r.Role->Name);
    }
    // Makes the result independent of the engine's row order. Expected lists must be written in
    // the same byte order, in which capitals come before small letters: "Admin", "IAM Owner",
    // "auditor".
    std::sort(out.begin(), out.end());
    return out;
  }
  int64_t FolderBindings(const std::string& memberName, const std::string& memberType) {
    int64_t n = 0;
    const auto bindings = folders_->ListFolderAuthzByFolderId(ctx_, 1).value();
    for (const auto& b : bindings) {
      // Each comparison adds 0 or 1. Name and type must both match, so a user and a group of the
      // same name are counted apart. Only folder 1 is read, the one BindFolder writes to.
      n += b.MemberName == memberName && b.MemberType == memberType;
    }
    return n;
  }
  // Goes straight to the store, so it leaves no entry in the cache's trigger log. Tests count on
  // that when they expect the log to be empty after their set-up.
  void BindFolder(const std::string& id, const std::string& name, const std::string& type) {
    auto r = folders_->Authorize(ctx_, {id, name, type, 1, {"Folder Admin"}});
    ASSERT_TRUE(r) << r.error().text();
  }
  // The configured administrator's account in the product realm.
  std::string AdminId() {
    // The results are compared with the exact name before one is taken, so an account that merely
    // resembles "admin" is never used. The account is created only when none matches, which makes
    // repeated calls within a test return the same id.
    const auto users = kc_->GetUsersByUsername(ctx_, "admin").value();
    for (const auto& u : users) {
      if (u.Username() == "admin") return u.ID().value();
    }
    return NewUser("admin");
  }
  // Any failed read counts as absent, not just a 404.
  bool Exists(const std::string& id) { return static_cast<bool>(kc_->GetUserByID(ctx_, id)); }

  const Context ctx_ = Context::Background();
  std::shared_ptr<keycloak::KeycloakClient> kc_;
  std::shared_ptr<repository::RoleDBRepository> roles_;
  std::shared_ptr<repository::MembersRolesDBRepository> platform_;
  std::shared_ptr<repository::FolderAuthzDBRepository> folders_;
  std::shared_ptr<FakeMessages> messages_;
  std::shared_ptr<FakeUserInfos> infos_;
  std::shared_ptr<FakeAccessTokens> tokens_;
  std::shared_ptr<FakeAuthzCache> cache_;
  std::shared_ptr<UserService> svc_;
};

// ---- reading accounts ----

TEST_P(UserServiceTest, GetUserRefinesProviderSourcesAndPrefersTheConsoleLanguage) {
  // "ann" carries no source attribute. "oli" and "wen" have both a source and a provider link,
  // "oscar" and "wu" a source alone, and "lara" a source that the service does not refine.
  const std::string local = NewUser("ann", {{"attributes", {{"locale", {"en-US"}}}}});
  const std::string oidcLinked = NewUser("oli", Source("OIDC"));
  Link(oidcLinked, "corp-sso");
  const std::string oidcAlone = NewUser("oscar", Source("OIDC"));
  const std::string wxLinked = NewUser("wen", Source("WeChatWork"));
  Link(wxLinked, "wecom");
  const std::string wxAlone = NewUser("wu", Source("WeChatWork"));
  const std::string other = NewUser("lara", Source("SAML"));
  infos_->rows[oidcLinked] = {oidcLinked, "zh-CN", {}, {}};
  infos_->rows[wxLinked] = {wxLinked, "", {}, {}};  // an empty stored language counts as none

  // The two provider kinds differ when there is no link: OIDC keeps its dash and gives "OIDC-",
  // while WeChatWork stays without a suffix. For the language, the stored "zh-CN" of "oli" is
  // used, and "ann", who has no row, falls back to the account attribute "en-US".
  struct Case {
    std::string id, source, locale;
  } cases[] = {
      {local, "local", "en-US"},   {oidcLinked, "OIDC-corp-sso", "zh-CN"},
      {oidcAlone, "OIDC-", ""},    {wxLinked, "WeChatWork-wecom", ""},
      {wxAlone, "WeChatWork", ""}, {other, "SAML", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    // A new capture for each case, restored before the assertions, so the text holds only what
    // this one GetUser call wrote and no warning carries over from an earlier case.
    log::testing::CaptureStderr capture;
    auto u = svc_->GetUser(ctx_, c.id);
    capture.Restore();
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(u->Source, c.source);
    EXPECT_EQ(u->Locale, c.locale);
    // No user_infos row is a warning, not a failure.
    EXPECT_EQ(capture.Text().find("Get user local info failed: record not found") != std::string::npos,
              !infos_->rows.contains(c.id))
        << capture.Text();
  }

  // The plain lookups give the source as stored.
  EXPECT_EQ(svc_->GetUserByUsername(ctx_, "oli")->Source, "OIDC");
  auto byAttr = svc_->GetUserByAttributes(ctx_, {{"ORVANE_SOURCE", "WeChatWork"}}).value();
  ASSERT_TRUE(byAttr.has_value());
  EXPECT_EQ(byAttr->Source, "WeChatWork");
  // No match is a successful, empty answer here. The look-up by user name below treats the same
  // situation as an error.
  EXPECT_FALSE(svc_->GetUserByAttributes(ctx_, {{"ORVANE_SOURCE", "LDAP"}}).value().has_value());
  // "ol" is the beginning of "oli", so this also shows that a partial name does not find the
  // account.
  EXPECT_EQ(svc_->GetUserByUsername(ctx_, "ol").error().text(), "user does not exist. username: ol");

  // The listing refines every user but reads no language.
  auto page = svc_->ListUsers(ctx_, "", 0, -1, {}).value();
  std::map<std::string, std::string> sources;
  for (const auto& u : page.Users) {
    sources[u.Name] = u.Source;
    // Says something about "oli" alone: its language exists only in the user_infos row, so an
    // empty value shows that the listing does not read that store.
    EXPECT_TRUE(u.Name != "oli" || u.Locale.empty());
  }
  EXPECT_EQ(sources["oli"], "OIDC-corp-sso");
  EXPECT_EQ(sources["oscar"], "OIDC-");
  EXPECT_EQ(sources["wen"], "WeChatWork-wecom");
  EXPECT_EQ(sources["wu"], "WeChatWork");
  EXPECT_EQ(sources["ann"], "local");
  // Two accounts match, "oli" and "oscar". With offset 1 and limit 1 the total still counts both
  // while the page holds one. Which of them comes second is left open, so only the common "OIDC-"
  // prefix is compared.
  auto filtered = svc_->ListUsers(ctx_, "", 1, 1, {{"ORVANE_SOURCE", "OIDC"}}).value();
  EXPECT_EQ(filtered.Total, 2);
  ASSERT_EQ(filtered.Users.size(), 1u);
  EXPECT_EQ(filtered.Users[0].Source.substr(0, 5), "OIDC-");
}

TEST_P(UserServiceTest, GetUserSurvivesFailingSideReadsButNotAFailingAccountRead) {
  const std::string id = NewUser("oli", Source("OIDC"));
  Link(id, "corp-sso");
  // The language store and the listing of provider links both fail during the same call, while the
  // account read still works. GetUser has to get past both and log each of them.
  infos_->failGet = Error("connection refused");
  Fault("GET", "/auth/admin/realms/orvane/users/" + id + "/federated-identity", 403);
  log::testing::CaptureStderr capture;
  auto u = svc_->GetUser(ctx_, id);
  capture.Restore();
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_EQ(u->Source, "OIDC-");  // the alias counts as empty
  EXPECT_NE(capture.Text().find("403 Forbidden"), std::string::npos) << capture.Text();
  EXPECT_NE(capture.Text().find("Get user local info failed: connection refused"), std::string::npos) << capture.Text();

  EXPECT_EQ(svc_->GetUser(ctx_, "ghost").error().text(), "404 Not Found: User not found");
  // The empty id gets its own message, not the identity server's 404.
  EXPECT_EQ(svc_->GetUser(ctx_, "").error().text(), "uid cannot be empty");
}

// ---- writing accounts ----

TEST_P(UserServiceTest, AccountChangesReachTheIdentityServer) {
  auto id = svc_->CreateUser(ctx_, "ann", "s3cret-Pass", "the lead", false, {{"company", "ACME"}});
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_TRUE(svc_->CheckUserName(ctx_, "ann").value());
  // "an" is a prefix of "ann": only the whole name counts as taken.
  EXPECT_FALSE(svc_->CheckUserName(ctx_, "an").value());
  EXPECT_TRUE(svc_->PasswordExist(ctx_, *id).value());
  // This account starts without a password, so PasswordExist has both answers to give: false now,
  // and true once SetUserPassword has run.
  auto bare = svc_->CreateUserWithoutPassword(ctx_, "bob").value();
  EXPECT_FALSE(svc_->PasswordExist(ctx_, bare).value());
  ASSERT_TRUE(svc_->SetUserPassword(ctx_, bare, "An0ther-Pass"));
  EXPECT_TRUE(svc_->PasswordExist(ctx_, bare).value());

  // The account exists at this point but has no email yet, so the false is about the email and not
  // about the name.
  EXPECT_FALSE(svc_->CheckUserEmailByNameOrEmail(ctx_, "ann").value());
  ASSERT_TRUE(svc_->UpdateUserEmail(ctx_, *id, "ann@example.org"));
  EXPECT_TRUE(svc_->CheckUserEmailByNameOrEmail(ctx_, "ann@example.org").value());
  // The address already belongs to "ann". The identity server refuses the duplicate, and its 409
  // reaches the caller.
  auto taken = svc_->UpdateUserEmail(ctx_, bare, "ann@example.org");
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().text().find("409 Conflict:"), std::string::npos) << taken.error().text();

  // An empty optional leaves its field as it is. Only the description, the first name and the
  // enabled flag are given here, and the read below still finds the email that was set before.
  ASSERT_TRUE(
      svc_->UpdateUser(ctx_, *id, std::nullopt, std::string("ops lead"), std::string("Ann"), std::nullopt, true));
  // Attributes are merged and not replaced: the company given at creation is still there after the
  // phone number and the login time have been written one after the other.
  ASSERT_TRUE(svc_->UpdateUserAttributes(ctx_, *id, {{"phoneNumber", "13800000000"}}));
  ASSERT_TRUE(svc_->UpdateUserLastLoginTime(ctx_, *id, 1700000000123));
  auto u = svc_->GetUser(ctx_, *id).value();
  EXPECT_EQ(u.Description, "ops lead");
  EXPECT_EQ(u.FirstName, "Ann");
  EXPECT_EQ(u.Email, "ann@example.org");
  EXPECT_EQ(u.Company, "ACME");
  EXPECT_EQ(u.PhoneNumber, "13800000000");
  EXPECT_EQ(u.LastLoginAt, "1700000000123");
  EXPECT_TRUE(u.Enabled);

  const std::string admin = AdminId();
  EXPECT_EQ(svc_->UpdateUser(ctx_, admin, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false).error().text(),
            "super administrator cannot be disabled");
  // For the administrator a missing enabled flag is refused just like an explicit false, even
  // though only the description would change.
  EXPECT_EQ(svc_->UpdateUser(ctx_, admin, std::nullopt, std::string("x"), std::nullopt, std::nullopt, std::nullopt)
                .error()
                .text(),
            "super administrator cannot be disabled");
}

TEST_P(UserServiceTest, UpdateUserLanguageKeepsOneRowAndLeavesTheIdentityServerAlone) {
  const std::string id = NewUser("ann", {{"attributes", {{"locale", {"en-US"}}}}});
  ASSERT_TRUE(svc_->UpdateUserLanguage(ctx_, id, "zh-CN"));
  // The first call inserts the row and the second finds it and updates it, so both ways through
  // the store run and must end in a single row.
  ASSERT_TRUE(svc_->UpdateUserLanguage(ctx_, id, "zh-CN"));
  EXPECT_EQ(infos_->rows.size(), 1u);
  EXPECT_EQ(svc_->GetUser(ctx_, id)->Locale, "zh-CN");
  // The account attribute still says "en-US" while GetUser reports "zh-CN": the new language is
  // kept in user_infos only.
  EXPECT_EQ(kc_->GetUserByID(ctx_, id).value().json()["attributes"]["locale"], Json({"en-US"}));
  // A row for nobody is not written.
  EXPECT_EQ(svc_->UpdateUserLanguage(ctx_, "", "zh-CN").error().text(), "uid cannot be empty");
  EXPECT_EQ(infos_->rows.size(), 1u);
}

// ---- deletion cascade ----

TEST_P(UserServiceTest, DeleteUserRemovesMessagesAndBindingsBeforeTheAccountAndAnnouncesOnlyWhatWentAway) {
  struct Case {
    const char* name;
    bool platform, folder;
    Strings triggers;
  } cases[] = {
      {"no bindings", false, false, {}},
      {"platform only", true, false, {"members-roles u1 user"}},
      {"folder only", false, true, {"folders-authz 1"}},
      {"both", true, true, {"members-roles u3 user", "folders-authz 1"}},
  };
  // The names u0 to u3 follow the order of the table, so "platform only" runs as u1 and "both" as
  // u3. The expected trigger texts contain these names; moving or inserting a case means changing
  // them.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "u" + std::to_string(n++);
    const std::string id = NewUser(name);
    // A group of the same name is another member: its bindings stay.
    ASSERT_TRUE(platform_->UpdateGroupGlobalRoles(ctx_, "g-" + name, name, {"auditor"}, {}));
    BindFolder("g-" + name, name, "group");
    if (c.platform) {
      ASSERT_TRUE(platform_->UpdateUserGlobalRoles(ctx_, id, name, {"Admin", "auditor"}, {}));
    }
    if (c.folder) BindFolder(id, name, "user");
    // The trigger log grows over all cases. Remembering its length lets the comparison below look
    // at this deletion's entries only.
    const auto before = cache_->Calls().size();

    ASSERT_TRUE(svc_->DeleteUser(ctx_, id, name));
    auto calls = cache_->Calls();
    // The order counts as well: with both kinds of binding the platform trigger comes before the
    // folder one. A kind with nothing to delete fires none.
    EXPECT_EQ(Strings(calls.begin() + before, calls.end()), c.triggers);
    EXPECT_EQ(messages_->deleted.back(), id);
    EXPECT_TRUE(PlatformRoles(name, "user").empty());
    EXPECT_EQ(FolderBindings(name, "user"), 0);
    EXPECT_EQ(PlatformRoles(name, "group"), Strings{"auditor"});
    EXPECT_EQ(FolderBindings(name, "group"), 1);
    EXPECT_FALSE(Exists(id));
  }
}

// With the real message store: the deleted user's inbox goes, nobody else's.
TEST_P(UserServiceTest, DeleteUserEmptiesTheUsersInboxOnly) {
  auto store = std::make_shared<repository::MessageDBRepository>(db_);
  // A second service that differs from svc_ only in its message store; the accounts, bindings and
  // cache are shared with the fixture.
  auto svc = NewUserService(std::make_shared<repository::UserKeycloak>(kc_, testsupport::ProductKeycloakConfig()),
                            store, platform_, folders_, cache_, tokens_, nullptr, nullptr, infos_, nullptr,
                            testsupport::ProductKeycloakConfig(), OpenApiKey());
  const std::string ann = NewUser("ann");
  const std::string bob = NewUser("bob");
  for (const char* uid : {"m1", "m2"}) ASSERT_TRUE(store->CreateMessage(ctx_, ann, "t", uid, "s", "m"));
  // "bob" gets a message with the same "m1" as one of Ann's. A deletion that selected by this
  // value and not by the owner would take his as well.
  ASSERT_TRUE(store->CreateMessage(ctx_, bob, "t", "m1", "s", "m"));

  ASSERT_TRUE(svc->DeleteUser(ctx_, ann, "ann"));
  EXPECT_EQ(store->GetMessagesCount(ctx_, ann)->Total, 0);
  EXPECT_EQ(store->GetMessagesCount(ctx_, bob)->Total, 1);
  EXPECT_FALSE(Exists(ann));
}

TEST_P(UserServiceTest, DeleteUserStopsAtTheFirstFailureAndSurvivesFailingTriggers) {
  const std::string id = NewUser("ann");
  ASSERT_TRUE(platform_->UpdateUserGlobalRoles(ctx_, id, "ann", {"Admin"}, {}));
  BindFolder(id, "ann", "user");

  // A failing message deletion leaves everything else untouched.
  messages_->fail = Error("messages table is locked");
  // The store's error comes back unchanged. The checks after it show that the messages are dealt
  // with before the bindings and the account, since all of those are still in place.
  EXPECT_EQ(svc_->DeleteUser(ctx_, id, "ann").error().text(), "messages table is locked");
  EXPECT_EQ(PlatformRoles("ann", "user"), Strings{"Admin"});
  EXPECT_EQ(FolderBindings("ann", "user"), 1);
  EXPECT_TRUE(Exists(id));
  EXPECT_TRUE(cache_->Calls().empty());
  // An empty id is refused before anything changes.
  messages_->fail.reset();
  auto empty = svc_->DeleteUser(ctx_, "", "ann");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "uid cannot be empty");
  EXPECT_EQ(PlatformRoles("ann", "user"), Strings{"Admin"});
  EXPECT_TRUE(messages_->deleted.empty());

  // Failing triggers are logged; the cascade goes on to the account.
  cache_->FailTriggers(true);
  log::testing::CaptureStderr capture;
  // The two refused attempts left both bindings in place, so this call has both kinds to delete
  // and reaches both triggers. Without those bindings neither log line below would appear.
  auto r = svc_->DeleteUser(ctx_, id, "ann");
  capture.Restore();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_NE(capture.Text().find("Trigger members roles change failed: kube api unreachable"), std::string::npos)
      << capture.Text();
  EXPECT_NE(capture.Text().find("Trigger folders authz change failed: kube api unreachable"), std::string::npos)
      << capture.Text();
  EXPECT_FALSE(Exists(id));

  // The account already gone: nobody can say the name was its, so bindings
  // left under the name stay, and the identity server's answer is passed on.
  cache_->FailTriggers(false);
  ASSERT_TRUE(platform_->UpdateUserGlobalRoles(ctx_, id, "ann", {"IAM Owner"}, {}));
  // The count must not move in the next call: the account is read before any message is deleted,
  // so an unknown account ends the cascade at its very start.
  const auto deletedMessages = messages_->deleted.size();
  EXPECT_EQ(svc_->DeleteUser(ctx_, id, "ann").error().text(), "404 Not Found: User not found");
  EXPECT_EQ(PlatformRoles("ann", "user"), Strings{"IAM Owner"});
  EXPECT_EQ(messages_->deleted.size(), deletedMessages);
}

TEST_P(UserServiceTest, DeleteUserRefusesANameThatIsNotTheAccounts) {
  const std::string ann = NewUser("ann");
  const std::string bob = NewUser("bob");
  // Spelling out the pair in the first element gives the list its element type, from which the
  // second pair's plain braces are then built.
  for (const auto& [id, name] : {std::pair{ann, "ann"}, {bob, "bob"}}) {
    ASSERT_TRUE(platform_->UpdateUserGlobalRoles(ctx_, id, name, {"auditor"}, {}));
    BindFolder(id, name, "user");
  }

  // Ann's id with Bob's name, and an unknown id with Bob's name: nothing of
  // either goes, no message, no binding, no account.
  struct Case {
    std::string id, name, error;
  } refused[] = {
      {ann, "bob", "user " + ann + " is not named bob: nothing deleted"},
      {"ghost", "bob", "404 Not Found: User not found"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.id);
    // The identity server's own answer is passed on for the unknown id, while the mismatch of id
    // and name gets a text that says nothing was deleted.
    EXPECT_EQ(svc_->DeleteUser(ctx_, c.id, c.name).error().text(), c.error);
    EXPECT_TRUE(messages_->deleted.empty());
    EXPECT_EQ(PlatformRoles("bob", "user"), Strings{"auditor"});
    EXPECT_EQ(FolderBindings("bob", "user"), 1);
    EXPECT_EQ(PlatformRoles("ann", "user"), Strings{"auditor"});
    EXPECT_TRUE(Exists(ann));
    EXPECT_TRUE(cache_->Calls().empty());
  }

  // The name in another letter case is still the account's; the bindings
  // under the account's own spelling go.
  ASSERT_TRUE(svc_->DeleteUser(ctx_, ann, "ANN"));
  EXPECT_TRUE(PlatformRoles("ann", "user").empty());
  EXPECT_EQ(FolderBindings("ann", "user"), 0);
  EXPECT_FALSE(Exists(ann));
  EXPECT_EQ(PlatformRoles("bob", "user"), Strings{"auditor"});
  EXPECT_TRUE(Exists(bob));
}

// ---- platform roles ----

TEST_P(UserServiceTest, UpdateUserRolesKeepsTheAdministratorsAdminRole) {
  const std::string admin = AdminId();
  // Bound directly in the store, so the trigger log is still empty when the refused calls are
  // checked.
  ASSERT_TRUE(platform_->UpdateUserGlobalRoles(ctx_, admin, "admin", {"Admin"}, {}));

  // Refused before any binding changes or any trigger fires, in any letter
  // case: MariaDB compares role names without regard to case, so removing
  // "admin" would take the "Admin" binding there.
  for (const Strings& remove : {Strings{"auditor", "Admin"}, Strings{"admin"}, Strings{"ADMIN"}}) {
    SCOPED_TRACE(remove.back());
    EXPECT_EQ(svc_->UpdateUserRoles(ctx_, admin, {"IAM Owner"}, remove).error().text(),
              "cannot remove the admin role from the admin user");
    // The call also asked to add "IAM Owner". That role is absent too, so a refused removal drops
    // the whole request and not just the part that removes.
    EXPECT_EQ(PlatformRoles("admin", "user"), Strings{"Admin"});
    EXPECT_TRUE(cache_->Calls().empty());
  }

  // The cases build on each other. The first leaves "Admin", "IAM Owner" and "auditor"; the second
  // takes "IAM Owner" away from that; the third finds "Admin" and "auditor" and keeps them. They
  // cannot be reordered without new expected lists.
  struct Case {
    const char* name;
    Strings add, remove, roles;
  } cases[] = {
      {"adding to the administrator", {"IAM Owner", "auditor"}, {}, {"Admin", "IAM Owner", "auditor"}},
      {"other roles", {}, {"IAM Owner"}, {"Admin", "auditor"}},
      {"nothing to change", {}, {}, {"Admin", "auditor"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = cache_->Calls().size();
    ASSERT_TRUE(svc_->UpdateUserRoles(ctx_, admin, c.add, c.remove));
    EXPECT_EQ(PlatformRoles("admin", "user"), c.roles);
    // Every accepted change is announced, the empty one too.
    EXPECT_EQ(cache_->Calls().size(), before + 1);
    EXPECT_EQ(cache_->Calls().back(), "members-roles admin user");
  }
}

TEST_P(UserServiceTest, TheAdministratorGuardIgnoresTheLetterCaseOfTheConfiguredName) {
  // The identity server keeps "admin"; the configuration may spell it
  // otherwise.
  const std::string admin = AdminId();
  ASSERT_TRUE(platform_->UpdateUserGlobalRoles(ctx_, admin, "admin", {"Admin"}, {}));
  for (const char* configured : {"Admin", "ADMIN"}) {
    SCOPED_TRACE(configured);
    auto conf = testsupport::ProductKeycloakConfig();
    // The changed spelling goes to the account repository and to the service alike, while the
    // account itself stays "admin". The comparison is therefore always between two different
    // spellings.
    conf.adminUsername = configured;
    auto svc = NewUserService(std::make_shared<repository::UserKeycloak>(kc_, conf), messages_, platform_, folders_,
                              cache_, tokens_, nullptr, nullptr, infos_, nullptr, conf, OpenApiKey());
    EXPECT_EQ(svc->UpdateUserRoles(ctx_, admin, {}, {"Admin"}).error().text(),
              "cannot remove the admin role from the admin user");
    EXPECT_EQ(PlatformRoles("admin", "user"), Strings{"Admin"});
    EXPECT_EQ(svc->UpdateUser(ctx_, admin, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false)
                  .error()
                  .text(),
              "super administrator cannot be disabled");
    EXPECT_TRUE(IsConfiguredAdmin(conf, "admin"));
    // The whole name has to match: a longer name that begins with the administrator's is not the
    // administrator.
    EXPECT_FALSE(IsConfiguredAdmin(conf, "admin2"));
  }
  // Read back from the identity server after both refused attempts. A missing flag would count as
  // disabled and fail the check.
  EXPECT_TRUE(kc_->GetUserByID(ctx_, admin)->Enabled().value_or(false));
  EXPECT_TRUE(cache_->Calls().empty());
}

TEST_P(UserServiceTest, UpdateUserRolesBindsUnderTheAccountsNameAndLogsAFailingTrigger) {
  const std::string id = NewUser("ann");
  ASSERT_TRUE(svc_->UpdateUserRoles(ctx_, id, {"Admin"}, {}));  // not the configured administrator
  // Adding and removing go through in one call, and the result holds only the added role.
  ASSERT_TRUE(svc_->UpdateUserRoles(ctx_, id, {"auditor"}, {"Admin"}));
  EXPECT_EQ(PlatformRoles("ann", "user"), Strings{"auditor"});

  cache_->FailTriggers(true);
  log::testing::CaptureStderr capture;
  auto r = svc_->UpdateUserRoles(ctx_, id, {"IAM Owner"}, {});
  capture.Restore();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_NE(capture.Text().find("failed to trigger members roles change, err: kube api unreachable"), std::string::npos)
      << capture.Text();
  // The new role is stored although its trigger failed: announcing the change is not a condition
  // for making it.
  EXPECT_EQ(PlatformRoles("ann", "user"), (Strings{"IAM Owner", "auditor"}));

  // An unknown account changes nothing and fires nothing.
  const auto calls = cache_->Calls().size();
  EXPECT_EQ(svc_->UpdateUserRoles(ctx_, "ghost", {"Admin"}, {}).error().text(), "404 Not Found: User not found");
  EXPECT_EQ(cache_->Calls().size(), calls);
}

TEST_P(UserServiceTest, ListUserRolesAndSubjects) {
  const std::string id = NewUser("ann");
  const std::string dev = NewGroup("dev"), ops = NewGroup("ops"), other = NewGroup("other");
  ASSERT_TRUE(kc_->AddUserToGroup(ctx_, dev, id));
  ASSERT_TRUE(kc_->AddUserToGroup(ctx_, ops, id));
  ASSERT_TRUE(svc_->UpdateUserRoles(ctx_, id, {"IAM Owner", "auditor"}, {}));
  ASSERT_TRUE(platform_->UpdateGroupGlobalRoles(ctx_, dev, "dev", {"Admin"}, {}));
  // "auditor" is held twice, by "ann" herself and by her group "ops", so the subject listing can
  // show that it counts bindings and not distinct roles.
  ASSERT_TRUE(platform_->UpdateGroupGlobalRoles(ctx_, ops, "ops", {"auditor"}, {}));
  ASSERT_TRUE(platform_->UpdateGroupGlobalRoles(ctx_, other, "other", {"IAM Owner"}, {}));

  // Marks each role with "+" when the user is authorized for it and "-" when not, so that one list
  // of strings covers both the roles returned and their state.
  auto names = [](const domain::CheckedGlobalRolePage& p) {
    Strings out;
    for (const auto& r : p.Roles) out.push_back((r.Authorized() ? "+" : "-") + r.Role->Name);
    return out;
  };
  auto all = svc_->ListUserRoles(ctx_, id, "", "custom", false, 1, -1).value();
  Strings allNames = names(all);
  std::sort(allNames.begin(), allNames.end());
  // "Admin" is marked as not held although Ann's group "dev" has it: this listing looks at the
  // user's own bindings and leaves those of her groups to ListUserSubjects.
  EXPECT_EQ(allNames, (Strings{"+IAM Owner", "+auditor", "-Admin"}));  // platform roles only
  EXPECT_EQ(all.Total, 3);
  EXPECT_EQ(all.Authed, 2);
  // With the flag set only the held roles come back, and the total shrinks with them, from 3 to 2.
  auto held = svc_->ListUserRoles(ctx_, id, "", "", true, 1, -1).value();
  Strings heldNames = names(held);
  std::sort(heldNames.begin(), heldNames.end());
  EXPECT_EQ(heldNames, (Strings{"+IAM Owner", "+auditor"}));
  EXPECT_EQ(held.Total, 2);
  EXPECT_EQ(held.Authed, 2);
  auto searched = svc_->ListUserRoles(ctx_, id, "Own", "", false, 1, -1).value();
  EXPECT_EQ(names(searched), Strings{"+IAM Owner"});

  // Subjects: the user's own bindings and those of its groups, not of
  // groups it is not in.
  auto subjects = svc_->ListUserSubjects(ctx_, id, "", 0, -1).value();
  Strings seen;
  for (const auto& s : subjects.Subjects)
    seen.push_back(s.SubjectType.value + ":" + s.SubjectName + ":" + s.Role->Name);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (Strings{"group:dev:Admin", "group:ops:auditor", "user:ann:IAM Owner", "user:ann:auditor"}));
  EXPECT_EQ(subjects.Total, 4);
  // Offset 3 leaves one of the four subjects for the page, however large the limit. The total is
  // taken before paging.
  auto page = svc_->ListUserSubjects(ctx_, id, "", 3, 10).value();
  EXPECT_EQ(page.Total, 4);
  EXPECT_EQ(page.Subjects.size(), 1u);
  // The search text is matched within the role name: "audit" finds the "auditor" bindings of "ann"
  // and of the group "ops", which makes 2.
  auto audit = svc_->ListUserSubjects(ctx_, id, "audit", 0, 10).value();
  EXPECT_EQ(audit.Total, 2);

  EXPECT_EQ(svc_->ListUserSubjects(ctx_, "", "", 0, 10).error().text(), "uid cannot be empty");
}

// ---- global permissions ----

TEST_P(UserServiceTest, ListUserGlobalPermissionsCombinesPlatformRolesBindingsAndOperations) {
  using P = types::Permissions;
  // The rights are held by ids: the callers' accounts are "uid-<name>", the
  // groups the identity server has the caller in "gid-<name>" ("gone" is
  // named by the token only).
  Strings memberOf;
  // Stands in for the identity server's answer about group membership. `memberOf` is captured by
  // reference, so each case can change what the next look-up returns.
  auto groups = std::make_shared<const AccountGroups>(
      [&memberOf](const Context&, const std::string&) -> Result<AccountGroups::Groups> {
        AccountGroups::Groups out;
        for (const auto& name : memberOf) {
          if (name != "gone") out.push_back({"gid-" + name, "/" + name});
        }
        return out;
      },
      std::chrono::seconds(2));
  svc_->Groups = groups;
  cache_->platform["uid-ann"] = {"orvane.role.get", "orvane.user.get"};
  cache_->platform["group:gid-dev"] = {"orvane.group.get", "orvane.workspace.get"};
  cache_->platform["uid-wsadmin"] = {"orvane.workspace.get"};
  // No case expects orvane.audit.get. It would turn up only if rights were looked up by user name,
  // or by a group that just the token names.
  cache_->platform["ann"] = {"orvane.audit.get"};  // a name, matching nobody
  cache_->platform["group:gone"] = {"orvane.audit.get"};
  cache_->operations = {"uid-bill", "group:gid-finance"};
  BindFolder("uid-wsadmin", "wsadmin", "user");  // also bound: still listed once
  BindFolder("uid-fol", "fol", "user");
  BindFolder("gid-ws", "ws", "group");
  BindFolder("uid-former", "newcomer", "user");  // a former member of the name
  BindFolder("gid-gone", "gone", "group");

  // The results of the separate sources are joined without duplicates. In the "fol" and "finance"
  // case, the folder binding of "uid-fol" gives orvane.workspace.get and "group:gid-finance" gives
  // the two operation permissions. "wsadmin" has the workspace permission from a platform role and
  // from a binding, and gets it once.
  struct Case {
    const char* name;
    std::string user;
    Strings groups;
    P want;
  } cases[] = {
      {"nothing", "nobody", {}, {}},
      {"platform roles in catalogue order", "ann", {}, {"orvane.user.get", "orvane.role.get"}},
      {"through a group",
       "ann",
       {"dev"},
       {"orvane.user.get", "orvane.group.get", "orvane.role.get", "orvane.workspace.get"}},
      {"platform and a binding", "wsadmin", {}, {"orvane.workspace.get"}},
      {"own folder binding", "fol", {}, {"orvane.workspace.get"}},
      {"a group's binding", "x", {"ws"}, {"orvane.workspace.get"}},
      {"operations", "bill", {}, {"orvane.accounting-billing.get", "orvane.report-management.get"}},
      {"operations through a group and a binding",
       "fol",
       {"finance"},
       {"orvane.workspace.get", "orvane.accounting-billing.get", "orvane.report-management.get"}},
      {"a newcomer with a former member's name", "newcomer", {}, {}},
      {"a group the identity server does not know", "x", {"gone"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    memberOf = c.groups;
    // Answers may be remembered for a while, and "ann", "fol" and "x" each appear in two cases
    // with different groups. Without dropping the entry, the second case could run with the groups
    // of the first.
    groups->Invalidate("uid-" + c.user);
    auto got = svc_->ListUserGlobalPermissions(CallerContext(c.user, c.groups));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(types::StringSlice(*got), types::StringSlice(c.want));
    // The operations check is asked about the same set of permissions in the same mode in each
    // case, including for callers who hold nothing.
    EXPECT_EQ(cache_->askedOperations, types::TovrelaPermissions());
    EXPECT_EQ(cache_->askedMode, "oneOf");
  }

  EXPECT_EQ(svc_->ListUserGlobalPermissions(ctx_).error().text(), "metadata does not exist");
}

// ---- access tokens ----

TEST_P(UserServiceTest, CreateUserAccessTokenSignsForTheUserAndStoresTheRecordLast) {
  const std::string ann = NewUser("ann");
  const std::string dev = NewGroup("dev"), ops = NewGroup("ops");
  ASSERT_TRUE(kc_->AddUserToGroup(ctx_, dev, ann));
  ASSERT_TRUE(kc_->AddUserToGroup(ctx_, ops, ann));
  const std::string off = NewUser("off", {{"enabled", false}});

  // A large expiry is cut from milliseconds to whole seconds for the token: 1900000000999 becomes
  // 1900000000. The last case lies far in the past, so the branch below checks only that its token
  // no longer verifies; its `exp` is not compared with a claim.
  struct Case {
    const char* name;
    std::string uid, user;
    int64_t expiredAt, exp;
    Strings groups;
    bool enabled;
  } cases[] = {
      {"no expiry", ann, "ann", 0, 0, {"dev", "ops"}, true},
      {"milliseconds", ann, "ann", 1900000000999, 1900000000, {"dev", "ops"}, true},
      {"disabled owner", off, "off", 86400, 86400, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto issued = svc_->CreateUserAccessTokenInfo(ctx_, c.uid, c.name, c.expiredAt);
    ASSERT_TRUE(issued) << issued.error().text();
    const int64_t now = std::time(nullptr);
    auto claims = OpenApiKey()->Verify(issued->Token, now);
    // Zero is left out because it stands for no expiry. For the last case 86400 is below the
    // present time, so verification has to fail. Comparing with the clock, and not with the case's
    // name, keeps the test right once 1900000000 has passed too.
    if (c.exp != 0 && c.exp < now) {
      EXPECT_FALSE(claims);  // issued already expired
    } else {
      ASSERT_TRUE(claims) << claims.error().text();
      EXPECT_EQ(claims->subject, c.uid);
      EXPECT_EQ(claims->preferred_username, c.user);
      // The id in the token and the id of the stored row, compared below, are the same. That is
      // what ties a presented token to its record.
      EXPECT_EQ(claims->id, issued->Id);
      // The token carries the names of the groups, not their ids. A user without groups gives an
      // empty list.
      EXPECT_EQ(claims->groups, c.groups);
      EXPECT_EQ(claims->expires_at, c.exp);
    }
    ASSERT_FALSE(tokens_->rows.empty());
    const auto& row = tokens_->rows.back();
    EXPECT_EQ(row.Id, issued->Id);
    EXPECT_EQ(row.Id.size(), 36u);
    EXPECT_EQ(row.UserId, c.uid);
    EXPECT_EQ(row.Name, c.name);
    // The record takes over the state of the owner's account: a token issued for a disabled user
    // is stored as disabled.
    EXPECT_EQ(row.Enabled, c.enabled);
    EXPECT_EQ(row.ExpiredAt.has_value(), c.expiredAt != 0);
  }

  // An unknown user, or a refused insert, stores and returns nothing.
  const auto rows = tokens_->rows.size();
  EXPECT_EQ(svc_->CreateUserAccessTokenInfo(ctx_, "ghost", "t", 0).error().text(), "404 Not Found: User not found");
  tokens_->failCreate = errs::New("AT003", "name exited");
  EXPECT_EQ(svc_->CreateUserAccessTokenInfo(ctx_, ann, "no expiry", 0).error().text(),
            "Code: AT003, Message: , Detail: name exited");
  EXPECT_EQ(tokens_->rows.size(), rows);
}

TEST_P(UserServiceTest, AccessTokenRecordsFollowTheirOwner) {
  const std::string ann = NewUser("ann"), bob = NewUser("bob");
  const std::string a1 = svc_->CreateUserAccessTokenInfo(ctx_, ann, "a1", 0).value().Id;
  ASSERT_TRUE(svc_->CreateUserAccessTokenInfo(ctx_, ann, "a2", 0));
  const std::string b1 = svc_->CreateUserAccessTokenInfo(ctx_, bob, "b1", 0).value().Id;

  EXPECT_EQ(svc_->ListUserAccessTokenInfos(ctx_, ann)->size(), 2u);
  // Another user's token id deletes nothing.
  ASSERT_TRUE(svc_->DeleteUserAccessTokenInfo(ctx_, ann, b1));
  ASSERT_TRUE(svc_->DeleteUserAccessTokenInfo(ctx_, ann, a1));
  auto left = svc_->ListUserAccessTokenInfos(ctx_, ann).value();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Name, "a2");
  ASSERT_TRUE(svc_->UpdateUserAccessTokenInfos(ctx_, ann, false));
  EXPECT_FALSE(svc_->ListUserAccessTokenInfos(ctx_, ann)->at(0).Enabled);
  EXPECT_TRUE(svc_->ListUserAccessTokenInfos(ctx_, bob)->at(0).Enabled);

  // The user-bound operations read the account first; the bulk deletion runs
  // after the account is gone.
  ASSERT_TRUE(kc_->DeleteUser(ctx_, bob));
  for (auto r : {svc_->DeleteUserAccessTokenInfo(ctx_, bob, b1), svc_->UpdateUserAccessTokenInfos(ctx_, bob, false)}) {
    EXPECT_EQ(r.error().text(), "404 Not Found: User not found");
  }
  EXPECT_EQ(svc_->ListUserAccessTokenInfos(ctx_, bob).error().text(), "404 Not Found: User not found");
  // Read from the store itself, because the service refuses to list for a missing account. The
  // record is still there, so the two refused calls above changed nothing.
  EXPECT_EQ(tokens_->ListUserAccessTokenInfos(ctx_, bob)->size(), 1u);
  // This deletion must not depend on the account read that stops the other operations; otherwise
  // the records of a deleted user could no longer be cleared.
  ASSERT_TRUE(svc_->DeleteUserAccessTokenInfos(ctx_, bob));
  EXPECT_TRUE(tokens_->ListUserAccessTokenInfos(ctx_, bob)->empty());
  EXPECT_EQ(svc_->ListUserAccessTokenInfos(ctx_, ann)->size(), 1u);
}

// The start-up administrator: created once, with a permanent password and
// "Admin"; a later start changes nothing; an account whose name only
// contains the administrator's is left alone.
TEST_P(UserServiceTest, InitOrvaneAdminCreatesTheAdministratorOnceWithAdmin) {
  // Only the set-up function sees this changed copy. The service was built with the product
  // configuration, so its own administrator guard still refers to the name configured there.
  config::KeycloakConfig conf = testsupport::ProductKeycloakConfig();
  conf.adminUsername = "chief";
  conf.adminPassword = "Chief-Pass-1";
  NewUser("chief-deputy");
  ASSERT_TRUE(InitOrvaneAdmin(*svc_, conf));
  auto chief = svc_->GetUserByUsername(ctx_, "chief");
  ASSERT_TRUE(chief) << chief.error().text();
  EXPECT_EQ(PlatformRoles("chief", "user"), Strings{"Admin"});
  EXPECT_EQ(PlatformRoles("chief-deputy", "user"), Strings{});
  EXPECT_EQ(svc_->PasswordExist(ctx_, chief->ID).value(), true);

  // The second run must find the account of the first. An equal id shows that it was neither
  // deleted nor created again.
  ASSERT_TRUE(InitOrvaneAdmin(*svc_, conf));
  EXPECT_EQ(svc_->GetUserByUsername(ctx_, "chief")->ID, chief->ID);
  EXPECT_EQ(PlatformRoles("chief", "user"), Strings{"Admin"});
  // The search matches within names and finds "chief" and "chief-deputy". A second administrator
  // account would make it 3.
  EXPECT_EQ(svc_->ListUsers(ctx_, "chief", 0, -1, {})->Total, 2);
}

// "Admin" is found by its exact name: a held custom role whose name contains
// the word gives nothing of it, and the roles held stay.
TEST_P(UserServiceTest, InitOrvaneAdminMatchesTheAdminRoleByItsExactName) {
  domain::Role custom;
  custom.Name = "Audit Admin";
  custom.Type = "custom";
  custom.AuthScope = "platform";
  ASSERT_TRUE(roles_->CreateRole(ctx_, custom));
  // The account exists before the set-up runs, so this covers the path on which only the role is
  // missing and has to be added to those already held.
  const std::string boss = NewUser("boss");
  ASSERT_TRUE(svc_->UpdateUserRoles(ctx_, boss, {"Audit Admin"}, {}));
  config::KeycloakConfig conf = testsupport::ProductKeycloakConfig();
  conf.adminUsername = "boss";
  ASSERT_TRUE(InitOrvaneAdmin(*svc_, conf));
  EXPECT_EQ(PlatformRoles("boss", "user"), (Strings{"Admin", "Audit Admin"}));
}

// A failed look-up leaves everything as it is and lets the start go on.
TEST_P(UserServiceTest, InitOrvaneAdminLogsAFailedLookUpAndChangesNothing) {
  // Makes the set-up's first listing of users fail. The fault is used up by it, which leaves the
  // later check of the user name with a working server.
  Fault("GET", "/auth/admin/realms/orvane/users", 500);
  config::KeycloakConfig conf = testsupport::ProductKeycloakConfig();
  conf.adminUsername = "chief";
  log::testing::CaptureStderr capture;
  EXPECT_TRUE(InitOrvaneAdmin(*svc_, conf));
  capture.Restore();
  EXPECT_NE(capture.Text().find("get chief user failed: "), std::string::npos) << capture.Text();
  EXPECT_EQ(PlatformRoles("chief", "user"), Strings{});
  // The check itself succeeds here, so the false says that there really is no such account: a
  // failed look-up must not be taken for "not there" and lead to a creation.
  EXPECT_FALSE(*svc_->CheckUserName(ctx_, "chief"));
}

// Replicas starting together, each with its own database handle, run the
// set-up under the start-up lock: one account and one "Admin" binding.
TEST_P(UserServiceTest, ReplicasStartingTogetherMakeOneAdministrator) {
  config::KeycloakConfig conf = testsupport::ProductKeycloakConfig();
  conf.adminUsername = "crew";
  conf.adminPassword = "Crew-Pass-1";
  constexpr int kReplicas = 20;
  // Holds every thread back until all of them have opened their database handle, so that they
  // compete for the lock together instead of one after another.
  std::latch go(kReplicas);
  std::vector<std::thread> replicas;
  std::atomic<int> failed{0};
  for (int i = 0; i < kReplicas; ++i) {
    // Everything is captured by reference, which is sound because all threads are joined before
    // the configuration, the latch and the counter go out of scope.
    replicas.emplace_back([&] {
      auto handle = db::New(tdb_->Config(), false);
      if (!handle) {
        ++failed;
        // A thread that gives up must still be counted. Otherwise the latch would never reach
        // zero, and the others would wait at it forever.
        go.count_down();
        return;
      }
      DistributedLockService lock(std::make_shared<repository::DistributedLockDBRepository>(*handle),
                                  std::chrono::milliseconds(20));
      go.arrive_and_wait();
      // The whole set-up runs inside the lock, both the look-up and the creation. The first
      // replica to get it creates the account and the binding; the others then find both. Run side
      // by side, several replicas could see no account and each try to create one.
      auto r = lock.Transaction(Context::Background(), [&]() { return InitOrvaneAdmin(*svc_, conf); });
      if (!r) {
        ++failed;
        ADD_FAILURE() << r.error().text();
      }
      (*handle)->Close();
    });
  }
  // All threads have to be done before the counter, the account listing and the bindings are read.
  for (auto& t : replicas) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(svc_->ListUsers(ctx_, "crew", 0, -1, {})->Total, 1);
  EXPECT_EQ(PlatformRoles("crew", "user"), Strings{"Admin"});
}

// Runs each test once for every database engine, with the engine in the test's name, so behaviour
// that differs between them, such as the comparison of role names, is checked on each.
INSTANTIATE_TEST_SUITE_P(Engines, UserServiceTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<testsupport::Engine>>);

}  // namespace
}  // namespace orvane::service
