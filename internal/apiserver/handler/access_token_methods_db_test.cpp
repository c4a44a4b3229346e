// The access-token methods of both user APIs over the real user service:
// accounts in the identity-server stand-in (in process), records in
// PostgreSQL and MariaDB, tokens signed with a real key and checked by the
// verifier against their records.
#include "internal/apiserver/handler/access_token_methods.h"

#include <gtest/gtest.h>

#include "internal/infra/errs/code_error.h"
#include "internal/infra/keycloak/keycloak.h"
#include "internal/infra/log/capture_stderr.h"
#include "internal/infra/utils/token.h"
#include "internal/infra/utils/token_verifier.h"
#include "internal/repository/access_token_db.h"
#include "internal/repository/access_token_records.h"
#include "internal/repository/folder_authz_db.h"
#include "internal/repository/members_roles_db.h"
#include "internal/repository/message_db.h"
#include "internal/repository/user_info_db.h"
#include "internal/repository/user_keycloak.h"
#include "internal/service/user_service.h"
#include "pkg/base/metadata.h"
#include "pkg/jwt/base64url.h"
#include "pkg/jwt/jwt.h"
#include "pkg/jwt/rsa_key.h"
#include "pkg/rpc/status.h"
#include "test/support/service_db_test_support.h"

namespace orvane::apiserver::handler::access_tokens {
namespace {

namespace kv = keycloak::kelvoro;
using Json = nlohmann::json;

// Has the shape of a UUID but belongs to no account made here, so the refusal it draws is about a
// missing user, not a malformed id.
constexpr const char* kUnknownUser = "00000000-0000-4000-8000-000000000000";

// One key for the whole process: the service signs with it, and the verifier and Claims check with
// it, so they must agree. The static also means the slow RSA generation runs once.
std::shared_ptr<const openapi::SigningKey> MethodsSigningKey() {
  static const auto key = *openapi::SigningKey::FromPem(jwt::RsaPrivateKey::Generate(2048)->ToPkcs1Pem());
  return key;
}

// Places the token where the token helpers look for it: incoming metadata, key "authorization",
// with the "Bearer " prefix.
Context Bearer(const std::string& token) {
  IncomingMetadata md;
  md.md.Append("authorization", "Bearer " + token);
  return Context::Background().WithValue(std::move(md));
}

rpc::Status StatusOf(const Error& err) { return rpc::FromError(err); }

// Drops the value and keeps success or error, so that results with different response types fit
// into one table of cases.
template <class T>
Result<void> Outcome(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

// Well formed, but signed by nobody.
std::string UnsignedToken(const std::string& sub) {
  // The text ends in a dot with nothing after it: the third part, the signature, is empty.
  return jwt::Base64UrlEncode(R"({"alg":"none","typ":"JWT"})") + "." +
         jwt::Base64UrlEncode(R"({"iss":"orvane.io","id":"x","sub":")" + sub + R"("})") + ".";
}

class AccessTokenMethodsTest : public testsupport::ServiceDbTest {
 protected:
  void SetUp() override {
    ServiceDbTest::SetUp();
    // A fatal assertion leaves only the function it is in, so SetUp has to stop by itself before
    // it uses what the base class or identity_ failed to prepare.
    if (HasFatalFailure()) return;
    identity_.Start();
    if (HasFatalFailure()) return;
    kc_ = identity_.client();
    store_ = std::make_shared<repository::AccessTokenDBRepository>(db_);
    const auto kconfig = testsupport::ProductKeycloakConfig();
    users_ = service::NewUserService(std::make_shared<repository::UserKeycloak>(kc_, kconfig),
                                     std::make_shared<repository::MessageDBRepository>(db_),
                                     std::make_shared<repository::MembersRolesDBRepository>(db_),
                                     std::make_shared<repository::FolderAuthzDBRepository>(db_),
                                     std::make_shared<testsupport::TriggerRecorder>(), store_, nullptr, nullptr,
                                     std::make_shared<repository::UserInfoDBRepository>(db_), nullptr, kconfig,
                                     MethodsSigningKey());
    // The verifier is process-wide state. Given the records in store_, it asks for more than a
    // good signature: the token's record must exist and be enabled too.
    utils::SetTokenVerifier(std::make_shared<utils::TokenVerifier>(
        MethodsSigningKey(), nullptr, utils::TokenVerifier::Clock{},
        std::make_shared<repository::AccessTokenRecords>(store_)));
  }
  void TearDown() override {
    // Without this the global verifier would carry this test's store_ into the next test.
    utils::SetTokenVerifier(nullptr);
    identity_.Close();
  }

  // Returns the account's id. A found account is reused only if its whole name matches, and
  // enabled then has no effect, since it is applied just to a new account.
  std::string NewUser(const std::string& name, bool enabled = true) {
    // The administrator's account may exist already.
    for (const auto& u : kc_->GetUsersByUsername(ctx_, name).value()) {
      if (u.Username() == name) return u.ID().value();
    }
    return kc_->CreateUser(ctx_, kv::User(Json{{"username", name}, {"enabled", enabled}})).value();
  }
  // A caller's bearer context: a token issued for the user directly.
  Context CallerOf(const std::string& uid) {
    // The counter keeps session names distinct, because a second record of the same name for one
    // user is refused with AT003. The session is a real record, so it counts in later listings of
    // that user.
    auto issued = users_->CreateUserAccessTokenInfo(ctx_, uid, "session-" + std::to_string(++sessions_), 0);
    // The streamed text is built only when the expectation fails, so error() is not called on a
    // success. The test goes on after a failure, hence the empty token below.
    EXPECT_TRUE(issued) << issued.error().text();
    return Bearer(issued ? issued->Token : "");
  }
  // Asks the signing key alone and not the records, so it shows what was signed into the token
  // whatever has become of its record.
  static openapi::AccessToken Claims(const std::string& token) {
    auto claims = MethodsSigningKey()->Verify(token, jwt::UnixNow());
    EXPECT_TRUE(claims) << claims.error().text();
    return claims.value_or(openapi::AccessToken{});
  }

  const Context ctx_ = Context::Background();
  std::shared_ptr<keycloak::KeycloakClient> kc_;
  std::shared_ptr<repository::AccessTokenDBRepository> store_;
  std::shared_ptr<domain::IUserService> users_;
  int sessions_ = 0;
};

// Needs no database or account, so it is a plain TEST that runs once instead of once per engine.
TEST(AccessTokenExpiry, ParsesSignedDecimalMillisecondsOnly) {
  // "007" is 7 because the base is fixed at 10, with no octal reading. The two limits of int64_t
  // parse, and the value one above the upper limit does not. The last row holds non-ASCII digits,
  // whose UTF-8 bytes all lie outside '0' to '9', so the first byte already refuses it.
  struct Case {
    const char* text;
    std::optional<int64_t> want;  // none: AT002
  } cases[] = {
      {"", 0},
      {"0", 0},
      {"1900000000123", 1900000000123},
      {"-1", -1},
      {"+86400", 86400},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"12.5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {"١٢", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseExpiry(c.text);
    if (c.want) {
      // Must be fatal, as the next line reads the value.
      ASSERT_TRUE(got) << "'" << c.text << "'";
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << "'" << c.text << "'";
      EXPECT_EQ(got.error().text(), "Code: AT002, Message: , Detail: can not format expired time");
      // A null result means the error carries no status; turned into one by FromError it becomes
      // Unknown, which the refusal tests below expect.
      EXPECT_EQ(rpc::StatusOf(got.error()), nullptr) << "AT002 is returned as it is, not as a status";
    }
  }
}

TEST_P(AccessTokenMethodsTest, TheCallerIssuesListsAndDeletesOwnTokens) {
  const std::string ann = NewUser("ann"), bob = NewUser("bob");
  const std::string dev = kc_->CreateGroup(ctx_, kv::Group(Json{{"name", "dev"}})).value();
  // Has to come before the tokens are issued: the groups claim is part of the signed text and
  // cannot change afterwards.
  ASSERT_TRUE(kc_->AddUserToGroup(ctx_, dev, ann));
  const Context asAnn = CallerOf(ann);
  const Context asBob = CallerOf(bob);

  cupb::CreateAccessTokenRequest lasting;
  lasting.set_name("ci");
  cupb::CreateAccessTokenRequest dated;
  dated.set_name("deploy");
  dated.set_expired_at("1900000000123");
  // The capture spans just the two creations, and Restore ends it before the assertions.
  log::testing::CaptureStderr logs;
  auto a = CreateOwn(*users_, asAnn, lasting);
  auto b = CreateOwn(*users_, asAnn, dated);
  logs.Restore();
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(logs.Text().find(a->token()), std::string::npos) << "a token text never reaches the log";

  const auto claims = Claims(b->token());
  EXPECT_EQ(claims.subject, ann);
  EXPECT_EQ(claims.preferred_username, "ann");
  EXPECT_EQ(claims.groups, std::vector<std::string>{"dev"});
  EXPECT_EQ(claims.id, b->id());
  // The claim is in whole seconds, so 1900000000123 ms becomes 1900000000. The record keeps the
  // milliseconds, as the listing below shows.
  EXPECT_EQ(claims.expires_at, 1900000000);
  EXPECT_EQ(Claims(a->token()).expires_at, 0);

  // The token itself now identifies ann.
  EXPECT_EQ(*utils::GetUidByJwtToken(Bearer(a->token())), ann);

  auto listed = ListOwn(*users_, asAnn, {});
  ASSERT_TRUE(listed) << listed.error().text();
  // Keyed by name so that the checks do not depend on the order of the listing.
  std::map<std::string, cupb::AccessToken> byName;
  for (const auto& item : listed->items()) byName[item.name()] = item;
  ASSERT_EQ(byName.size(), 3u);  // with the session token of CallerOf
  EXPECT_EQ(byName["ci"].id(), a->id());
  EXPECT_EQ(byName["ci"].expired_at(), "");
  EXPECT_EQ(byName["deploy"].expired_at(), "1900000000123");
  EXPECT_EQ(byName["deploy"].created_at(), byName["deploy"].updated_at());
  EXPECT_NE(byName["deploy"].created_at(), "0");
  EXPECT_TRUE(ListOwn(*users_, asBob, {}).value().items_size() == 1);

  // The same name again is AT003; bob deleting ann's token deletes nothing.
  auto again = CreateOwn(*users_, asAnn, lasting);
  ASSERT_FALSE(again);
  EXPECT_EQ(StatusOf(again.error()).code, rpc::Code::kInvalidArgument);
  EXPECT_EQ(StatusOf(again.error()).message, "Code: AT003, Message: , Detail: name exited");
  cupb::DeleteAccessTokenRequest del;
  del.set_id(a->id());
  // Success here does not mean a record was removed; the next line shows that ann's token still
  // works.
  ASSERT_TRUE(DeleteOwn(*users_, asBob, del));
  EXPECT_TRUE(utils::GetUidByJwtToken(Bearer(a->token())));
  ASSERT_TRUE(DeleteOwn(*users_, asAnn, del));
  EXPECT_FALSE(utils::GetUidByJwtToken(Bearer(a->token()))) << "a deleted record withdraws its token";
  // Three records less "ci" leaves "deploy" and the session.
  EXPECT_EQ(ListOwn(*users_, asAnn, {}).value().items_size(), 2);
}

TEST_P(AccessTokenMethodsTest, RefusalsOfTheCurrentUserMethods) {
  const std::string ann = NewUser("ann");
  const Context asAnn = CallerOf(ann);
  cupb::CreateAccessTokenRequest bad_expiry;
  bad_expiry.set_name("x");
  bad_expiry.set_expired_at("1e3");
  cupb::CreateAccessTokenRequest empty_name;
  // With empty_name, whose name stays unset, this covers both ends of the allowed 1 to 125:
  // lengths 0 and 126.
  cupb::CreateAccessTokenRequest long_name;
  long_name.set_name(std::string(126, 'n'));
  cupb::DeleteAccessTokenRequest not_uuid;
  not_uuid.set_id("tok-1");

  // The calls run while the table is being built, so got already holds each outcome and the loop
  // only compares.
  struct Case {
    const char* name;
    Result<void> got;
    rpc::Code code;
    std::string message;  // a prefix
  } cases[] = {
      {"no token", Outcome(ListOwn(*users_, ctx_, {})), rpc::Code::kInvalidArgument,
       "metadata does not exist"},
      {"a token that does not verify", Outcome(ListOwn(*users_, Bearer(UnsignedToken(ann)), {})),
       rpc::Code::kInvalidArgument, "metadata does not have authorization"},
      // The expiry is checked before the caller: no token needed to get AT002.
      {"expiry not an integer", Outcome(CreateOwn(*users_, ctx_, bad_expiry)), rpc::Code::kUnknown,
       "Code: AT002, Message: , Detail: can not format expired time"},
      {"empty name", Outcome(CreateOwn(*users_, asAnn, empty_name)), rpc::Code::kInvalidArgument,
       "invalid CreateAccessTokenRequest.Name: value length must be between 1 and 125 runes"},
      {"name of 126", Outcome(CreateOwn(*users_, asAnn, long_name)), rpc::Code::kInvalidArgument,
       "invalid CreateAccessTokenRequest.Name: value length must be between 1 and 125 runes"},
      {"id not a UUID", Outcome(DeleteOwn(*users_, asAnn, not_uuid)), rpc::Code::kInvalidArgument,
       "invalid DeleteAccessTokenRequest.Id: value must be a valid UUID"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    rpc::Status st = StatusOf(c.got.error());
    EXPECT_EQ(st.code, c.code) << c.name;
    EXPECT_TRUE(st.message.starts_with(c.message)) << c.name << ": " << st.message;
  }
  // The one item is the session record made by CallerOf.
  EXPECT_EQ(ListOwn(*users_, asAnn, {}).value().items_size(), 1) << "nothing was stored";
}

TEST_P(AccessTokenMethodsTest, AdministratorsIssueTokensThatCarryOnlyTheUsersIdentity) {
  // The name "admin" matters: it has to equal the administrator's name in ProductKeycloakConfig
  // for the refusals below to apply.
  const std::string admin = NewUser("admin"), bob = NewUser("bob"), carl = NewUser("carl");
  const std::string ops = kc_->CreateGroup(ctx_, kv::Group(Json{{"name", "ops"}})).value();
  // bob, the issuer, is in ops while carl is in no group, so anything taken from the issuer would
  // show up in the claims.
  ASSERT_TRUE(kc_->AddUserToGroup(ctx_, ops, bob));
  const Context asAdmin = CallerOf(admin);
  const Context asBob = CallerOf(bob);

  userpb::CreateUserAccessTokenRequest forCarl;
  forCarl.set_id(carl);  // no name: the user API has no rule on it
  auto issued = CreateForUser(*users_, testsupport::ProductKeycloakConfig(), asBob, forCarl);
  ASSERT_TRUE(issued) << issued.error().text();
  const auto claims = Claims(issued->token());
  EXPECT_EQ(claims.subject, carl);
  EXPECT_EQ(claims.preferred_username, "carl");
  EXPECT_TRUE(claims.groups.empty()) << "the issuer's groups do not travel";
  EXPECT_EQ(*utils::GetUidByJwtToken(Bearer(issued->token())), carl);

  // The configured administrator's tokens come only from the administrator.
  userpb::CreateUserAccessTokenRequest forAdmin;
  forAdmin.set_id(admin);
  forAdmin.set_name("root");
  // The request is valid and the target exists; it is refused because the target's name is the
  // configured administrator's and bob's is not.
  auto refused = CreateForUser(*users_, testsupport::ProductKeycloakConfig(), asBob, forAdmin);
  ASSERT_FALSE(refused);
  EXPECT_EQ(StatusOf(refused.error()).code, rpc::Code::kPermissionDenied);
  EXPECT_EQ(StatusOf(refused.error()).message,
            "only the super administrator can issue access tokens for the super administrator");
  // ctx_ has no metadata, so no caller can be read from it.
  EXPECT_FALSE(CreateForUser(*users_, testsupport::ProductKeycloakConfig(), ctx_, forAdmin)) << "nor anonymously";
  // The same request now succeeds, so the refusals were due to the caller. It also shows that they
  // stored nothing, since a second "root" would be refused as a repeated name.
  EXPECT_TRUE(CreateForUser(*users_, testsupport::ProductKeycloakConfig(), asAdmin, forAdmin));

  userpb::ListUserAccessTokensRequest list;
  list.set_id(admin);
  EXPECT_EQ(ListForUser(*users_, asBob, list).value().items_size(), 2);  // session and "root"

  // Deleting under another user's id deletes nothing.
  userpb::DeleteUserAccessTokenRequest del;
  del.set_id(bob);
  del.set_aid(issued->id());
  ASSERT_TRUE(DeleteForUser(*users_, asAdmin, del));
  EXPECT_TRUE(utils::GetUidByJwtToken(Bearer(issued->token())));
  // Same record id, now under its owner, so this time the record goes and its token stops working.
  del.set_id(carl);
  ASSERT_TRUE(DeleteForUser(*users_, asAdmin, del));
  EXPECT_FALSE(utils::GetUidByJwtToken(Bearer(issued->token())));

  // The codes show which step refused. "12.5" fails in ParseExpiry and is Unknown.
  // 253402300800000, the first millisecond of the year 10000, fits an int64_t and gets through
  // ParseExpiry, so the InvalidArgument comes from a later step.
  struct Case {
    const char* name;
    std::string id;
    std::string expiry;
    rpc::Code code;
  } cases[] = {
      {"id not a UUID", "carl", "", rpc::Code::kInvalidArgument},
      {"unknown user", kUnknownUser, "", rpc::Code::kInvalidArgument},
      {"expiry not an integer", carl, "12.5", rpc::Code::kUnknown},
      {"expiry beyond the year 9999", carl, "253402300800000", rpc::Code::kInvalidArgument},
  };
  // Read from the store directly, so the comparison after the loop looks at the records themselves
  // and not at a method under test.
  const auto before = *store_->ListUserAccessTokenInfos(ctx_, carl);
  for (const auto& c : cases) {
    userpb::CreateUserAccessTokenRequest req;
    req.set_id(c.id);
    req.set_name(c.name);
    req.set_expired_at(c.expiry);
    auto r = CreateForUser(*users_, testsupport::ProductKeycloakConfig(), asAdmin, req);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(StatusOf(r.error()).code, c.code) << c.name << ": " << r.error().text();
  }
  EXPECT_EQ(store_->ListUserAccessTokenInfos(ctx_, carl)->size(), before.size()) << "nothing half-written";
  list.set_id(kUnknownUser);
  EXPECT_EQ(StatusOf(ListForUser(*users_, asAdmin, list).error()).code, rpc::Code::kInvalidArgument);
}

TEST_P(AccessTokenMethodsTest, TokensFollowTheirOwnersState) {
  // off is created disabled and gets no session, as a token of its own would not be accepted; ann
  // issues for it instead.
  const std::string off = NewUser("off", false), ann = NewUser("ann");
  userpb::CreateUserAccessTokenRequest forOff;
  forOff.set_id(off);
  forOff.set_name("t");
  const Context asAnn = CallerOf(ann);
  // Issuing does not depend on the owner being enabled; that is checked when the token is used.
  auto disabledFromTheStart = CreateForUser(*users_, testsupport::ProductKeycloakConfig(), asAnn, forOff);
  ASSERT_TRUE(disabledFromTheStart) << disabledFromTheStart.error().text();
  EXPECT_FALSE(utils::GetUidByJwtToken(Bearer(disabledFromTheStart->token()))) << "a disabled owner's token is refused";

  cupb::CreateAccessTokenRequest past;
  past.set_name("past");
  // One millisecond before the epoch, so expired under any current clock. 0 would not do, as it
  // means no expiry.
  past.set_expired_at("-1");
  auto expired = CreateOwn(*users_, asAnn, past);
  ASSERT_TRUE(expired) << "a past expiry is accepted and listed";
  EXPECT_FALSE(utils::GetUidByJwtToken(Bearer(expired->token())));

  cupb::CreateAccessTokenRequest live;
  live.set_name("live");
  auto token = CreateOwn(*users_, asAnn, live).value().token();
  ASSERT_TRUE(utils::GetUidByJwtToken(Bearer(token)));
  // Switches ann's records by owner, the session behind asAnn included, so asAnn is no caller to
  // rely on from here. The remaining steps go through users_, which takes the id directly.
  ASSERT_TRUE(users_->UpdateUserAccessTokenInfos(ctx_, ann, false));
  EXPECT_FALSE(utils::GetUidByJwtToken(Bearer(token))) << "disabling the owner's records withdraws the token";
  ASSERT_TRUE(users_->UpdateUserAccessTokenInfos(ctx_, ann, true));
  // The same token text works again, because the switch lives in the record and not in the token.
  EXPECT_TRUE(utils::GetUidByJwtToken(Bearer(token)));
  // Removes the records themselves, so here the token is refused for want of a record, not for a
  // disabled one.
  ASSERT_TRUE(users_->DeleteUserAccessTokenInfos(ctx_, ann));
  EXPECT_FALSE(utils::GetUidByJwtToken(Bearer(token)));
}

// Runs each TEST_P above once per engine in AllEngines.
INSTANTIATE_TEST_SUITE_P(Engines, AccessTokenMethodsTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<testsupport::Engine>>);

}  // namespace
}  // namespace orvane::apiserver::handler::access_tokens
