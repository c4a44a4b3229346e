// The user handler's account methods through its two doors (REST over the
// gateway and the loopback connection, and direct gRPC), over fakes of the
// user, MFA and SSH-key services: registration, validation, the transport
// decryption and trimming of new names, paging, the response mapping, the
// administrator guards, and the order and reporting of the clean-up steps
// when a user is deleted or disabled.
#include <google/protobuf/descriptor.h>
#include <grpcpp/grpcpp.h>

#include "api/protogen/v1alpha1/user/user.grpc.pb.h"
#include "internal/apiserver/handler/served_handler_test_support.h"
#include "internal/apiserver/handler/user_handler.h"
#include "internal/apiserver/handler/user_service_mock_test_support.h"
#include "internal/domain/mfa_service.h"
#include "internal/domain/ssh_service.h"
#include "internal/domain/user_service.h"
#include "internal/infra/log/capture_stderr.h"
#include "internal/infra/utils/field_cipher.h"
#include "internal/infra/keycloak/testing/answer_errors.h"
#include "internal/service/member_life_service.h"
#include "pkg/rpc/method_table.h"

namespace orvane::apiserver::handler::testing {
namespace {

using keycloak::testing::AnswerError;

using ::testing::InSequence;
using ::testing::Return;
using Strings = std::vector<std::string>;

// Only UserReset2FA gets expectations in these tests: it must run for an ordinary user and stay
// untouched for the administrator.
class MockMFAService : public domain::IMFAService {
 public:
  MOCK_METHOD(Result<bool>, GetGlobal2FAEnabled, (const Context&), (override));
  MOCK_METHOD(Result<void>, SetGlobal2FA, (const Context&, bool), (override));
  MOCK_METHOD(Result<void>, UserReset2FA, (const Context&, const std::string&), (override));
};

// The tests set expectations on two methods here: DeleteAllUserSSHKey, the key step of deleting a
// user, and UpdateUserSSHKeys, the key step of disabling or enabling one.
class MockSSHService : public domain::ISSHService {
 public:
  MOCK_METHOD(Result<void>, CreateUserSSHKey, (const Context&, const domain::SSHKey&), (override));
  MOCK_METHOD(Result<void>, DeleteAllUserSSHKey, (const Context&, const std::string&), (override));
  MOCK_METHOD(Result<void>, DeleteUserSSHKey, (const Context&, const std::string&, int64_t), (override));
  MOCK_METHOD(Result<std::vector<domain::SSHKey>>, ListNonExpiredUserSSHKeys, (const Context&, const std::string&),
              (override));
  MOCK_METHOD(Result<std::vector<domain::SSHKey>>, ListUserSSHKeys, (const Context&, const std::string&), (override));
  MOCK_METHOD(Result<std::vector<domain::SSHKey>>, ListUsersSSHKeys, (const Context&, const std::vector<std::string>&),
              (override));
  MOCK_METHOD(Result<void>, UpdateUserSSHKey,
              (const Context&, int64_t, const std::string&, const std::string&, const std::string&), (override));
  MOCK_METHOD(Result<void>, UpdateUserSSHKeys, (const Context&, const std::string&, bool), (override));
  MOCK_METHOD(Result<void>, CreateCheckedUserSSHKey, (const Context&, const domain::SSHKey&, const KeysCheck&),
              (override));
  MOCK_METHOD(Result<void>, UpdateCheckedUserSSHKey,
              (const Context&, int64_t, const std::string&, const std::string&, const std::string&, const KeysCheck&),
              (override));
  MOCK_METHOD(Result<void>, AddUserSSHKey, (const Context&, const domain::SSHKey&), (override));
  MOCK_METHOD(Result<void>, ChangeUserSSHKey,
              (const Context&, int64_t, const std::string&, const std::string&, const std::string&), (override));
};

// The phrase itself does not matter to the tests, because the same cipher object encrypts the test
// values and is installed for the code under test.
constexpr char kPassPhrase[] = "user-handler-test-phrase";

// The name is in lower case, so an account called "Admin" is guarded only if the comparison
// ignores letter case.
config::KeycloakConfig AdminConfig() {
  config::KeycloakConfig k;
  k.adminUsername = "admin";
  return k;
}

// The user starts enabled, with the remaining fields at their defaults; a test that needs more
// sets it on the returned value.
domain::User MakeUser(std::string id, std::string name) {
  domain::User u;
  u.ID = std::move(id);
  u.Name = std::move(name);
  u.Enabled = true;
  return u;
}

// Wraps the user in a Result so that it can be handed straight to Return in a GetUser expectation.
Result<domain::User> Found(std::string id, std::string name) { return MakeUser(std::move(id), std::move(name)); }

// One server, one handler and one set of mocks serve the whole suite. What differs between tests
// is the expectations and the grants, which SetUp puts back to a known state, so a test must not
// count on anything left by another.
class UserHandlerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The cipher is installed process-wide before the handler and the server exist, and Encrypted
    // uses the same object, so what a test encrypts can be decrypted while the request is served.
    cipher_ = utils::FieldCipher::Create(kPassPhrase).value();
    utils::SetFieldCipher(cipher_);
    users_ = new NiceMock<MockUserService>();
    mfa_ = new NiceMock<MockMFAService>();
    ssh_ = new NiceMock<MockSSHService>();
    verify_ = new NiceMock<MockAuthzVerify>();
    grants_ = new Grants();
    // The deleter does nothing because the fixture owns the mocks through raw pointers. With the
    // default deleter the last shared pointer to go would free a mock that TearDownTestSuite
    // deletes again.
    std::shared_ptr<domain::IUserService> users(users_, [](auto*) {});
    std::shared_ptr<domain::ISSHService> ssh(ssh_, [](auto*) {});
    // Member changes over the mocks, serializing nothing.
    auto memberLife = std::make_shared<service::MemberLifeService>(service::MemberLifeDeps{.users = users, .ssh = ssh});
    // The handler and the member service share the same user and SSH-key mocks, so an expectation
    // sees a call whichever of the two makes it.
    handler_ = std::make_shared<UserHandler>(users, AdminConfig(), nullptr,
                                             std::shared_ptr<domain::IMFAService>(mfa_, [](auto*) {}), ssh, nullptr,
                                             nullptr, memberLife);
    server_ = new ServedHandler();
    auto r = server_->Start(handler_, std::shared_ptr<domain::IAuthzVerifyService>(verify_, [](auto*) {}));
    ASSERT_TRUE(r) << r.error().text();
  }
  // Takes things down in the reverse order of use: the server first, so that no request is being
  // served, then the handler, and the mocks last, since the others hold pointers to them that do
  // not keep them alive.
  static void TearDownTestSuite() {
    delete server_;
    handler_.reset();
    delete users_;
    delete mfa_;
    delete ssh_;
    delete verify_;
    delete grants_;
    // The cipher setting is process-wide and would otherwise outlast this suite.
    utils::SetFieldCipher(nullptr);
  }
  void SetUp() override {
    ::testing::Mock::VerifyAndClear(users_);
    ::testing::Mock::VerifyAndClear(mfa_);
    ::testing::Mock::VerifyAndClear(ssh_);
    ::testing::Mock::VerifyAndClear(verify_);
    // VerifyAndClear drops default actions along with expectations, so the verifier has lost its
    // behaviour at this point and must be wired again. The grants are emptied first, which means a
    // test starts without permissions from the one before.
    grants_->Reset();
    WireVerifier(*verify_, *grants_);
  }
  // The mocks outlive each test, so they are checked here. Left to their destructors, an unmet
  // expectation would be reported only at the end of the suite, away from the test that set it.
  void TearDown() override {
    ::testing::Mock::VerifyAndClearExpectations(users_);
    ::testing::Mock::VerifyAndClearExpectations(mfa_);
    ::testing::Mock::VerifyAndClearExpectations(ssh_);
  }

  // Sends the request through the REST door as "alice". She is not the configured administrator,
  // so the administrator guards see a different person making the change.
  static Reply Call(std::string method, std::string path, std::string body = "", std::string language = "") {
    return server_->Call(std::move(method), std::move(path), std::move(body), "alice", std::move(language));
  }
  // Gives the text a client would send for an encrypted field. value() takes success for granted,
  // so this is for values that the cipher accepts.
  static std::string Encrypted(const std::string& plain) { return cipher_->Encrypt(plain).value(); }
  // Nothing of the account may change.
  static void ExpectNoWrites() {
    // Each zero has to be spelled out: the mocks are NiceMocks, which let a call without an
    // expectation pass silently. Call this before the request, and add any new writing method to
    // the list, or a stray call to it will go unnoticed.
    EXPECT_CALL(*users_, DeleteUser).Times(0);
    EXPECT_CALL(*users_, DeleteUserAccessTokenInfos).Times(0);
    EXPECT_CALL(*users_, UpdateUser).Times(0);
    EXPECT_CALL(*users_, UpdateUserAccessTokenInfos).Times(0);
    EXPECT_CALL(*users_, SetUserPassword).Times(0);
    EXPECT_CALL(*users_, UpdateUserRoles).Times(0);
    EXPECT_CALL(*users_, CreateUser).Times(0);
    EXPECT_CALL(*mfa_, UserReset2FA).Times(0);
    EXPECT_CALL(*ssh_, DeleteAllUserSSHKey).Times(0);
    EXPECT_CALL(*ssh_, UpdateUserSSHKeys).Times(0);
  }

  static inline std::shared_ptr<const utils::FieldCipher> cipher_;
  // Raw pointers, created in SetUpTestSuite and deleted in TearDownTestSuite; they are static
  // because the suite-level functions and the static helpers use them without a fixture object.
  static inline NiceMock<MockUserService>* users_ = nullptr;
  static inline NiceMock<MockMFAService>* mfa_ = nullptr;
  static inline NiceMock<MockSSHService>* ssh_ = nullptr;
  static inline NiceMock<MockAuthzVerify>* verify_ = nullptr;
  static inline Grants* grants_ = nullptr;
  static inline std::shared_ptr<UserHandler> handler_;
  static inline ServedHandler* server_ = nullptr;
};

TEST_F(UserHandlerTest, RegistersEveryMethodInDescriptorOrderAndTheRoutes) {
  const auto* service = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("v1alpha1.user.Users");
  ASSERT_NE(service, nullptr);
  const auto methods = server_->methods().ServiceMethods(kUsersServiceName);
  // The registered table and the generated descriptor are both held to 22, so a method added to
  // the service definition fails the test until it is registered and the number is raised.
  ASSERT_EQ(methods.size(), 22u);
  ASSERT_EQ(service->method_count(), 22);
  for (int i = 0; i < service->method_count(); ++i) {
    // Entries are compared position by position, so a complete table in a different order fails as
    // well.
    EXPECT_EQ(methods[i]->full_name, rpc::FullMethodName(service->method(i)));
  }
  // A later route of the same verb wins over an earlier one.
  const std::vector<std::tuple<std::string, std::string, std::string>> routes = {
      {"GET", "users/check/ann", "CheckUser"},
      {"GET", "users/check/roles", "ListUserRoles"},
      {"GET", "users/check-user-email/accesstokens", "ListUserAccessTokens"},
      {"GET", "users/username/groups", "ListUserGroups"},
      {"PUT", "users/certify", "UpdateUserCertify"},
      {"DELETE", "users/u-1/mfa", "ResetUserMFA"},
  };
  // The paths are picked to be ambiguous. "users/check/roles" could be the name check of a user
  // called "roles" or the role list of the user with ID "check", and the second reading is
  // expected. Changing the registration order can therefore change which method answers.
  for (const auto& [verb, path, method] : routes) {
    // Lookup only resolves the route; no request is sent, so the mocks need no expectations here.
    auto route = server_->gateway().Lookup(verb, "/apis/orvane.io/v1alpha1/" + path);
    ASSERT_TRUE(route) << path;
    EXPECT_EQ(route->full_method, "/v1alpha1.user.Users/" + method) << path;
  }
}

// A request that breaks its rules reaches no service.
TEST_F(UserHandlerTest, RuleViolationsReachNoService) {
  struct Case {
    std::string method, path, body, message;
  };
  // The values sit just past a limit: page 1001 of at most 1000, a 64-character name where 63 are
  // allowed, a 256-character description where 255 are. A number left out reads as zero, so
  // "users?page=1" breaks the page size rule. Violations are gathered and joined with "; ": an
  // empty POST body reports the name and the password together.
  const std::vector<Case> cases = {
      {"GET", "users?page=1", "", "invalid ListUsersRequest.PageSize: value must be greater than or equal to 1"},
      {"GET", "users?page=1001&pageSize=10", "",
       "invalid ListUsersRequest.Page: value must be inside range [0, 1000]"},
      {"GET", "users/check-user-email/a@x_y.com", "",
       "invalid CheckUserEmailRequest.Username: value must be a valid email address | caused by: hostname parts can "
       "only contain alphanumeric characters or hyphens, got \"_\""},
      {"POST", "users", R"({"password":"pw"})",
       "invalid CreateUserRequest.Name: value length must be at least 1 runes"},
      {"POST", "users", "", "invalid CreateUserRequest.Name: value length must be at least 1 runes; "
                            "invalid CreateUserRequest.Password: value length must be at least 1 runes"},
      {"POST", "users/without-password", R"({"name":")" + std::string(64, 'n') + R"("})",
       "invalid CreateUserWithoutPasswordRequest.Name: value length must be between 1 and 63 runes, inclusive"},
      {"POST", "users/without-password", R"({"name":".."})",
       "invalid CreateUserWithoutPasswordRequest.Name: value must not consist of dots only"},
      {"PUT", "users/u-1", R"({"email":"a@x_y.com","description":")" + std::string(256, 'd') + R"("})",
       "invalid UpdateUserRequest.Email: value must be a valid email address | caused by: hostname parts can only "
       "contain alphanumeric characters or hyphens, got \"_\"; invalid UpdateUserRequest.Description: value length "
       "must be at most 255 runes"},
      {"PUT", "users/u-1/password", "{}", "invalid SetUserPasswordRequest.Password: value length must be at least 1 runes"},
      {"GET", "users/u-1/groups", "", "invalid ListUserGroupsRequest.Page: value must be greater than or equal to 1"},
      {"GET", "users/u-1/roles?page=1", "",
       "invalid ListUserRolesRequest.PageSize: value must be greater than or equal to 1"},
      {"GET", "users/u-1/subjects?pageSize=1", "",
       "invalid ListUserSubjectRequest.Page: value must be greater than or equal to 1"},
  };
  // Set once before the loop, so the zeros hold for all the cases together.
  ExpectNoWrites();
  // ExpectNoWrites covers the writes it lists. The reads, and CreateUserWithoutPassword, which is
  // not on that list, are added here because a request refused by its rules must not get as far as
  // a lookup.
  EXPECT_CALL(*users_, ListUsers).Times(0);
  EXPECT_CALL(*users_, CheckUserEmailByNameOrEmail).Times(0);
  EXPECT_CALL(*users_, GetUser).Times(0);
  EXPECT_CALL(*users_, GetUserGroups).Times(0);
  EXPECT_CALL(*users_, ListUserRoles).Times(0);
  EXPECT_CALL(*users_, ListUserSubjects).Times(0);
  EXPECT_CALL(*users_, CreateUserWithoutPassword).Times(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Reply r = Call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.message(), c.message);
  }
}

// The name is decrypted, checked for length, then trimmed; the password is
// decrypted; a value that does not decrypt is used as sent.
TEST_F(UserHandlerTest, CreateUserDecryptsChecksThenTrimsTheName) {
  // The same message answers a name that is too long and one that is empty after trimming. Three
  // blanks pass the first length check as three characters and are refused once trimming leaves
  // nothing.
  const std::string tooLong = "invalid CreateUserRequest.Name: value length must be between 1 and 64 runes";
  const std::string dots = "invalid CreateUserRequest.Name: value must not consist of dots only";
  std::string kSixtyFourRunes;
  // Each step adds one character of two bytes, giving 64 characters in 128 bytes. A limit counted
  // in bytes would refuse this name.
  for (int i = 0; i < 64; ++i) kSixtyFourRunes += "\xc3\xa9";
  struct Case {
    std::string what, name, password, description, wantName, wantPassword, error;
  };
  // The cases pin down the order of the steps. 63 letters with a blank on each side make 65 and
  // are refused, though trimming would leave 63, so length is checked before the trim. " . " is
  // refused as dots only, so that rule looks at the trimmed name. 64 letters sent encrypted are
  // accepted, so the limit applies to the decrypted text.
  const std::vector<Case> cases = {
      {"plain values", "ann", "Pw-1", "", "ann", "Pw-1", ""},
      {"encrypted values", Encrypted("bob"), Encrypted("Secret-2"), "", "bob", "Secret-2", ""},
      {"blanks around a name within the limit", "  carl\t", "Pw-1", "", "carl", "Pw-1", ""},
      {"64 characters", std::string(64, 'x'), "Pw-1", "", std::string(64, 'x'), "Pw-1", ""},
      {"64 multi-byte characters", kSixtyFourRunes, "Pw-1", "", kSixtyFourRunes, "Pw-1", ""},
      {"65 characters", std::string(65, 'x'), "Pw-1", "", "", "", tooLong},
      {"64 characters once decrypted", Encrypted(std::string(64, 'w')), "Pw-1", "", std::string(64, 'w'), "Pw-1", ""},
      {"65 characters once decrypted", Encrypted(std::string(65, 'y')), "Pw-1", "", "", "", tooLong},
      {"63 characters with a blank each side", " " + std::string(63, 'z') + " ", "Pw-1", "", "", "", tooLong},
      {"blanks only", "   ", "Pw-1", "", "", "", tooLong},
      {"two dots", "..", "Pw-1", "", "", "", dots},
      {"one dot with blanks around", " . ", "Pw-1", "", "", "", dots},
      {"two dots once decrypted", Encrypted(".."), "Pw-1", "", "", "", dots},
      {"dots inside a name", "a..b", "Pw-1", "", "a..b", "Pw-1", ""},
      {"a description longer than an update allows", "dan", "Pw-1", std::string(256, 'd'), "", "",
       "invalid CreateUserRequest.Description: value length must be at most 255 runes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::testing::Mock::VerifyAndClearExpectations(users_);
    // An accepted case must reach the service exactly once, with the name decrypted and trimmed
    // and the password decrypted; a refused one must not reach it at all. The expectations are
    // cleared at the top of each round, so these counts are per case.
    if (c.error.empty()) {
      EXPECT_CALL(*users_, CreateUser(_, c.wantName, c.wantPassword, c.description, true, domain::UserAttributes{}))
          .WillOnce(Return(Result<std::string>(std::string("new-id"))));
    } else {
      EXPECT_CALL(*users_, CreateUser).Times(0);
    }
    // "temporary" is sent as true in each case, to match the true that the accepted cases expect
    // as the fifth argument of CreateUser.
    json body = {{"name", c.name}, {"password", c.password}, {"description", c.description}, {"temporary", true}};
    Reply r = Call("POST", "users", body.dump());
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.Json()["id"], "new-id");
    } else {
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_EQ(r.message(), c.error);
    }
  }
}

TEST_F(UserHandlerTest, ListUsersPagesByOffsetAndMapsEveryField) {
  domain::User u = MakeUser("u-1", "ann");
  u.Email = "ann@example.com";
  u.Description = "dev";
  u.FirstName = "Ann";
  u.LastName = "Lee";
  u.Source = "OIDC-corp";
  u.CreatedAt = types::Time::NewTimeMS(1700000000123);
  u.LastLoginAt = "1700000999000";
  domain::UserPage page;
  page.Users = {u};
  // The total differs on purpose from the single user on the page: the answer must repeat the
  // service's total and not count the items.
  page.Total = 31;
  struct Case {
    std::string query;
    int64_t offset, pageSize;
    int page;
  };
  // The offset is (page - 1) * pageSize, so page 3 of 10 starts at 20. The last case starts at 999
  // * 2147483647 = 2145336163353, which does not fit in 32 bits, and the int64_t in the expected
  // value keeps the test's own multiplication from overflowing. Both spellings, pageSize and
  // page_size, are accepted.
  const std::vector<Case> cases = {
      {"page=1&pageSize=10&search=an", 0, 10, 1},
      {"page=3&page_size=10&search=an", 20, 10, 3},
      {"page=0&pageSize=10&search=an", 0, 10, 0},  // page 0 passes the rules and reads the first page
      {"page=1000&pageSize=2147483647&search=an", int64_t{999} * 2147483647, 2147483647, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // The first and third cases expect the same arguments. gMock tries the newest expectation
    // first, so the one already used up does not catch the later call.
    EXPECT_CALL(*users_, ListUsers(_, "an", c.offset, c.pageSize, domain::UserAttributes{}))
        .WillOnce(Return(Result<domain::UserPage>(page)));
    Reply r = Call("GET", "users?" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    json j = r.Json();
    EXPECT_EQ(j["pagination"], json({{"page", c.page}, {"pageSize", c.pageSize}, {"total", 31}}));
    // Times are written as strings of milliseconds, and updatedAt, which the user above never
    // sets, comes out as "0". Comparing the whole array also catches a field that is added,
    // dropped or renamed.
    EXPECT_EQ(j["items"], json::parse(R"([{"id":"u-1","name":"ann","email":"ann@example.com","description":"dev",
      "firstname":"Ann","lastname":"Lee","source":"OIDC-corp","enabled":true,"createdAt":"1700000000123",
      "updatedAt":"0","lastLoginAt":"1700000999000","canAuthorize":true}])"));
  }
  // No arguments are named, so this newest expectation takes any listing. The service's 503 is not
  // passed on as a status: the caller gets 400 with the service's text.
  EXPECT_CALL(*users_, ListUsers)
      .WillOnce(Return(Result<domain::UserPage>(Fail(AnswerError("503 Service Unavailable: down")))));
  Reply failed = Call("GET", "users?page=1&pageSize=1");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.message(), "503 Service Unavailable: down");
}

TEST_F(UserHandlerTest, ReadsAnswerMissingAccountsAsInvalidArgument) {
  EXPECT_CALL(*users_, GetUser(_, "nobody"))
      .WillOnce(Return(Result<domain::User>(Fail(AnswerError("404 Not Found: User not found")))));
  // This is a plain failure, unlike the identity server's answer above, and it must lead to the
  // same 400 with its text unchanged.
  EXPECT_CALL(*users_, GetUserByUsername(_, "ghost"))
      .WillOnce(Return(Result<domain::User>(Fail("user does not exist. username: ghost"))));
  EXPECT_CALL(*users_, CheckUserName(_, "ann")).WillOnce(Return(Result<bool>(true)));
  EXPECT_CALL(*users_, CheckUserEmailByNameOrEmail(_, "ann@example.com")).WillOnce(Return(Result<bool>(false)));
  Reply missing = Call("GET", "users/nobody");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.message(), "404 Not Found: User not found");
  Reply byName = Call("GET", "users/username/ghost");
  EXPECT_EQ(byName.status, 400);
  EXPECT_EQ(byName.message(), "user does not exist. username: ghost");
  EXPECT_EQ(Call("GET", "users/check/ann").Json()["existed"], true);
  // A negative answer must be present in the JSON as false. A field left out would read as null
  // here and fail the comparison.
  EXPECT_EQ(Call("GET", "users/check-user-email/ann@example.com").Json()["existed"], false);
}

// The configured administrator (any letter case) cannot be deleted,
// disabled, given a password, another address or profile by someone else,
// or have the second factor reset: nothing is touched.
TEST_F(UserHandlerTest, AdministratorGuardsTouchNothing) {
  struct Case {
    std::string method, path, body, message;
  };
  // The first PUT both disables the account and changes its address, and is answered with the
  // refusal to disable, so that guard comes first. The other profile cases send enabled as true to
  // get past it; left out, it would count as disabling.
  const std::vector<Case> cases = {
      {"DELETE", "users/adm", "", "super administrator cannot be deleted"},
      {"PUT", "users/adm", R"({"enabled":false,"email":"a@example.com"})", "super administrator cannot be disabled"},
      {"PUT", "users/adm", R"({"enabled":true,"email":"a@example.com"})", "super administrator profile cannot be changed"},
      {"PUT", "users/adm", R"({"enabled":true,"description":"taken over"})", "super administrator profile cannot be changed"},
      {"PUT", "users/adm", R"({"enabled":true,"firstname":"X","lastname":"Y"})",
       "super administrator profile cannot be changed"},
      {"PUT", "users/adm/password", R"({"password":"New-Pw-1"})", "super administrator password cannot be set"},
      {"DELETE", "users/adm/mfa", "", "super administrator MFA cannot be reset"},
  };
  // The second spelling differs from the configured name in letter case only and must be guarded
  // in the same way.
  for (const std::string name : {"admin", "Admin"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(name + ": " + c.method + " " + c.path);
      ::testing::Mock::VerifyAndClearExpectations(users_);
      // The guard depends on the name of the account that is read, not on the ID in the path,
      // which is "adm" for both spellings. The number of reads is left open.
      EXPECT_CALL(*users_, GetUser(_, "adm")).WillRepeatedly(Return(Found("adm", name)));
      ExpectNoWrites();
      Reply r = Call(c.method, c.path, c.body);
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_EQ(r.message(), c.message);
    }
  }
}

TEST_F(UserHandlerTest, DeleteUserRevokesTokensFirstThenClearsTheRest) {
  // Set outside the sequence below, so the account may be read at any point and any number of
  // times.
  EXPECT_CALL(*users_, GetUser(_, "u-1")).WillRepeatedly(Return(Found("u-1", "ann")));
  {
    // Expectations made while this object lives must be met in the order written: tokens, account,
    // keys. The sequence still binds them after the block ends, when the request is sent.
    InSequence order;
    EXPECT_CALL(*users_, DeleteUserAccessTokenInfos(_, "u-1")).WillOnce(Return(Ok()));
    // Deleting takes the name as well as the ID. The request carries only the ID, so the name has
    // to come from the account that was read.
    EXPECT_CALL(*users_, DeleteUser(_, "u-1", "ann")).WillOnce(Return(Ok()));
    EXPECT_CALL(*ssh_, DeleteAllUserSSHKey(_, "u-1")).WillOnce(Return(Ok()));
  }
  Reply r = Call("DELETE", "users/u-1");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{}");
}

// The steps run on past a failed one, except that an account whose tokens
// could not be revoked is kept; the answer names each failed step, and its
// code is the first failure's.
TEST_F(UserHandlerTest, DeleteUserGoesOnPastFailedStepsAndNamesThem) {
  struct Case {
    std::string what;
    bool tokensFail, cascadeFail, sshFail;
    int status;
    std::string message;
  };
  // The code follows the first failure in step order. An SSH key failure alone gives 500, but
  // together with a token or account failure it gives 400, because the keys come last. When the
  // tokens fail, the account step was never tried, yet it is named in the message as kept.
  const std::vector<Case> cases = {
      {"tokens", true, false, false, 400,
       "delete user u-1: failed steps: access tokens (tokens table locked); account (kept until its access tokens "
       "are revoked)"},
      {"cascade", false, true, false, 400,
       "delete user u-1: failed steps: messages, bindings and account (messages table locked)"},
      {"SSH keys", false, false, true, 500, "delete user u-1: failed steps: SSH keys (ssh table locked)"},
      {"tokens and SSH keys", true, false, true, 400,
       "delete user u-1: failed steps: access tokens (tokens table locked); account (kept until its access tokens "
       "are revoked); SSH keys (ssh table locked)"},
      {"cascade and SSH keys", false, true, true, 400,
       "delete user u-1: failed steps: messages, bindings and account (messages table locked); SSH keys (ssh table "
       "locked)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::testing::Mock::VerifyAndClearExpectations(users_);
    ::testing::Mock::VerifyAndClearExpectations(ssh_);
    EXPECT_CALL(*users_, GetUser(_, "u-1")).WillRepeatedly(Return(Found("u-1", "ann")));
    // Turns a case's flag into the outcome of one step, with the text that must then appear in
    // brackets after the step's name.
    auto result = [](bool fail, const char* text) { return fail ? Result<void>(Fail(text)) : Result<void>(Ok()); };
    EXPECT_CALL(*users_, DeleteUserAccessTokenInfos(_, "u-1")).WillOnce(Return(result(c.tokensFail, "tokens table locked")));
    // The account is not deleted while its tokens may still be live.
    EXPECT_CALL(*users_, DeleteUser(_, "u-1", "ann"))
        .Times(c.tokensFail ? 0 : 1)
        .WillRepeatedly(Return(result(c.cascadeFail, "messages table locked")));
    // The keys are expected to be deleted in each case, even when the account is kept because its
    // tokens could not be revoked.
    EXPECT_CALL(*ssh_, DeleteAllUserSSHKey(_, "u-1")).WillOnce(Return(result(c.sshFail, "ssh table locked")));
    Reply r = Call("DELETE", "users/u-1");
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.message(), c.message);
  }
}

TEST_F(UserHandlerTest, DeleteUserOfAnUnknownIdDeletesNothing) {
  // WillOnce also limits the lookup to a single read: its failure ends the request and becomes the
  // answer.
  EXPECT_CALL(*users_, GetUser(_, "nobody"))
      .WillOnce(Return(Result<domain::User>(Fail(AnswerError("404 Not Found: User not found")))));
  // This includes the token step, which would otherwise be the first to run, so the lookup must
  // come before any change.
  ExpectNoWrites();
  Reply r = Call("DELETE", "users/nobody");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.message(), "404 Not Found: User not found");
}

// Without an SSH-key service the steps that need it are left out.
TEST_F(UserHandlerTest, WithoutAnSSHServiceTheKeyStepsAreSkipped) {
  // A second handle to the same user mock that does not own it, so this handler can go out of
  // scope without freeing what the rest of the suite uses.
  std::shared_ptr<domain::IUserService> users(users_, [](auto*) {});
  // Built apart from the served handler and called directly, without a server. Both the handler
  // and its member service are left without SSH keys, since either could otherwise reach for them.
  UserHandler bare(users, AdminConfig(), nullptr, nullptr, nullptr, nullptr, nullptr,
                   std::make_shared<service::MemberLifeService>(service::MemberLifeDeps{.users = users}));
  EXPECT_CALL(*users_, GetUser(_, "u-1")).WillRepeatedly(Return(Found("u-1", "ann")));
  EXPECT_CALL(*users_, DeleteUserAccessTokenInfos(_, "u-1")).WillOnce(Return(Ok()));
  EXPECT_CALL(*users_, DeleteUser(_, "u-1", "ann")).WillOnce(Return(Ok()));
  // The false comes from the update request below, which never sets the enabled flag and so counts
  // as disabling.
  EXPECT_CALL(*users_, UpdateUserAccessTokenInfos(_, "u-1", false)).WillOnce(Return(Ok()));
  EXPECT_CALL(*users_, UpdateUser).WillOnce(Return(Ok()));
  userpb::DeleteUserRequest del;
  del.set_id("u-1");
  // The result must be a success: a step left out for want of a service is not reported as a
  // failed one.
  EXPECT_TRUE(bare.DeleteUser(Context::Background(), del));
  userpb::UpdateUserRequest update;
  update.set_id("u-1");
  EXPECT_TRUE(bare.UpdateUser(Context::Background(), update));
  // And a reset without the MFA service is refused, not a crash.
  EXPECT_CALL(*users_, GetUser(_, "u-1")).WillRepeatedly(Return(Found("u-1", "ann")));
  userpb::ResetUserMFARequest reset;
  reset.set_id("u-1");
  // The user is found and is not the administrator, so the refusal can only come from the absent
  // MFA service.
  EXPECT_FALSE(bare.ResetUserMFA(Context::Background(), reset));
}

// Disabling writes the account first: an account write the identity server
// refuses is the answer and leaves tokens and keys as they were; once the
// account is written, a failure of one credential step does not stop the
// other.
TEST_F(UserHandlerTest, DisablingWritesTheAccountFirstAndGoesOnPastCredentialFailures) {
  using OptS = std::optional<std::string>;
  // Kept out of the sequence, so reading the account is not tied to a place among the writes.
  EXPECT_CALL(*users_, GetUser(_, "u-1")).WillRepeatedly(Return(Found("u-1", "ann")));
  {
    // The order is account, tokens, keys, which differs from deletion, where the tokens go first.
    // In the account write the first optional is the address: the body leaves it out, so it must
    // arrive empty, while the last name sent as "" must arrive as a present empty text.
    InSequence order;
    // The texts named are written, an empty one included; those left out
    // are kept.
    EXPECT_CALL(*users_, UpdateUser(_, "u-1", OptS(), OptS("d"), OptS("F"), OptS(""), std::optional<bool>(false)))
        .WillOnce(Return(Ok()));
    EXPECT_CALL(*users_, UpdateUserAccessTokenInfos(_, "u-1", false)).WillOnce(Return(Ok()));
    EXPECT_CALL(*ssh_, UpdateUserSSHKeys(_, "u-1", false)).WillOnce(Return(Ok()));
  }
  Reply ok = Call("PUT", "users/u-1", R"({"enabled":false,"description":"d","firstname":"F","lastname":""})");
  EXPECT_EQ(ok.status, 200) << ok.body;

  ::testing::Mock::VerifyAndClearExpectations(users_);
  ::testing::Mock::VerifyAndClearExpectations(ssh_);
  // Clearing the mock dropped the lookup as well, so each part of this test has to set it again.
  EXPECT_CALL(*users_, GetUser(_, "u-1")).WillRepeatedly(Return(Found("u-1", "ann")));
  EXPECT_CALL(*users_, UpdateUser)
      .WillOnce(Return(Result<void>(Fail(AnswerError("409 Conflict: User exists with same email")))));
  EXPECT_CALL(*users_, UpdateUserAccessTokenInfos).Times(0);
  EXPECT_CALL(*ssh_, UpdateUserSSHKeys).Times(0);
  // Only the address is sent, so the missing enabled flag makes this a disabling update too.
  // Without the refusal both credential steps would run, which is what the zeros above rule out.
  Reply refused = Call("PUT", "users/u-1", R"({"email":"taken@example.com"})");
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(refused.message(), "409 Conflict: User exists with same email");

  ::testing::Mock::VerifyAndClearExpectations(users_);
  ::testing::Mock::VerifyAndClearExpectations(ssh_);
  EXPECT_CALL(*users_, GetUser(_, "u-1")).WillRepeatedly(Return(Found("u-1", "ann")));
  EXPECT_CALL(*users_, UpdateUser).WillOnce(Return(Ok()));
  EXPECT_CALL(*users_, UpdateUserAccessTokenInfos(_, "u-1", false))
      .WillOnce(Return(Result<void>(Fail("token table locked"))));
  // This expectation must be met although the token step has already failed, which shows that the
  // second step does not depend on the first.
  EXPECT_CALL(*ssh_, UpdateUserSSHKeys(_, "u-1", false)).WillOnce(Return(Result<void>(Fail("ssh table locked"))));
  // An empty body is enough to disable the user. The message names both failed steps, and the code
  // is that of the token step, the first to fail.
  Reply failed = Call("PUT", "users/u-1", "{}");
  EXPECT_EQ(failed.status, 400) << failed.body;
  EXPECT_EQ(failed.message(),
            "disable user u-1: failed steps: access tokens (token table locked); SSH keys (ssh table locked)");
}

// Enabling writes the account first: a refused account keeps its tokens and
// keys disabled.
TEST_F(UserHandlerTest, EnablingFollowsTheAccount) {
  {
    InSequence order;
    // Only the ID and the enabled flag matter here, so the four text fields are left open.
    EXPECT_CALL(*users_, UpdateUser(_, "u-1", _, _, _, _, std::optional<bool>(true))).WillOnce(Return(Ok()));
    EXPECT_CALL(*users_, UpdateUserAccessTokenInfos(_, "u-1", true)).WillOnce(Return(Ok()));
    // Enabling runs in the same order as disabling, with the flag true in all three calls.
    EXPECT_CALL(*ssh_, UpdateUserSSHKeys(_, "u-1", true)).WillOnce(Return(Ok()));
  }
  EXPECT_EQ(Call("PUT", "users/u-1", R"({"enabled":true})").status, 200);

  ::testing::Mock::VerifyAndClearExpectations(users_);
  ::testing::Mock::VerifyAndClearExpectations(ssh_);
  EXPECT_CALL(*users_, UpdateUser).WillOnce(Return(Result<void>(Fail(AnswerError("404 Not Found: User not found")))));
  // With the account write refused, neither credential step may run, or the tokens and keys of an
  // account that was not enabled would work again.
  EXPECT_CALL(*users_, UpdateUserAccessTokenInfos).Times(0);
  EXPECT_CALL(*ssh_, UpdateUserSSHKeys).Times(0);
  Reply r = Call("PUT", "users/u-1", R"({"enabled":true})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.message(), "404 Not Found: User not found");

  ::testing::Mock::VerifyAndClearExpectations(users_);
  ::testing::Mock::VerifyAndClearExpectations(ssh_);
  EXPECT_CALL(*users_, UpdateUser).WillOnce(Return(Ok()));
  EXPECT_CALL(*users_, UpdateUserAccessTokenInfos).WillOnce(Return(Ok()));
  // A key failure while enabling gives 500 and the service's text alone, without the "failed
  // steps" wording that disabling uses.
  EXPECT_CALL(*ssh_, UpdateUserSSHKeys).WillOnce(Return(Result<void>(Fail("ssh table locked"))));
  Reply keys = Call("PUT", "users/u-1", R"({"enabled":true})");
  EXPECT_EQ(keys.status, 500);
  EXPECT_EQ(keys.message(), "ssh table locked");
}

TEST_F(UserHandlerTest, PasswordIsDecryptedAndMFAResetGoesToTheService) {
  EXPECT_CALL(*users_, GetUser(_, "u-1")).WillRepeatedly(Return(Found("u-1", "ann")));
  // Two calls with the same plain text are expected: one from the encrypted request and one from
  // the plain request, which shows that a value that does not decrypt is passed on as sent.
  EXPECT_CALL(*users_, SetUserPassword(_, "u-1", "Plain-Pw-1")).Times(2).WillRepeatedly(Return(Ok()));
  EXPECT_EQ(Call("PUT", "users/u-1/password", json{{"password", Encrypted("Plain-Pw-1")}}.dump()).status, 200);
  EXPECT_EQ(Call("PUT", "users/u-1/password", R"({"password":"Plain-Pw-1"})").status, 200);

  // The two outcomes are used up in order, the first reset succeeding and the second being
  // refused. A third call would fail the test.
  EXPECT_CALL(*mfa_, UserReset2FA(_, "u-1"))
      .WillOnce(Return(Ok()))
      .WillOnce(Return(Result<void>(Fail(AnswerError("403 Forbidden: forbidden")))));
  EXPECT_EQ(Call("DELETE", "users/u-1/mfa").status, 200);
  Reply failed = Call("DELETE", "users/u-1/mfa");
  // The service's 403 is not taken over as the status; its text is kept and the code is 400.
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.message(), "403 Forbidden: forbidden");
}

TEST_F(UserHandlerTest, RolesInTheCallersLanguageAndSubjectsByRoleName) {
  // The totals of 7 and 1 are the service's own figures and must come through as they are,
  // although the page holds only two roles.
  domain::CheckedGlobalRolePage page;
  page.Total = 7;
  page.Authed = 1;
  struct Seed {
    std::string name, description;
    int64_t binding;
  };
  // The first role has a readable set of translations and a binding, the second has neither. A
  // binding of 3 must come out as authorized and 0 as not authorized.
  for (const auto& seed : std::vector<Seed>{{"Admin", R"({"zh-CN":"管理员","en-US":"Administrator"})", 3},
                                            {"auditor", "not json", 0}}) {
    domain::CheckedGlobalRole c;
    c.Role->Name = seed.name;
    c.Role->Type = "internal";
    c.Role->Description = seed.description;
    c.Role->CreatedAt = types::Time::NewTimeMS(1000);
    c.AuthorizedId = seed.binding;
    page.Roles.push_back(c);
  }
  // Page 2 and size 5 reach the service as they are, not as an offset, and "authorized=1" is read
  // as true. The ID stays "u-1" even though the query also carries "id=other": the path wins.
  EXPECT_CALL(*users_, ListUserRoles(_, "u-1", "a", "system", true, 2, 5))
      .WillRepeatedly(Return(Result<domain::CheckedGlobalRolePage>(page)));
  struct Case {
    std::string language, description;
  };
  // With no language the zh-CN text is used. "en" finds the en-US text, and "zh-TW", which has no
  // text of its own, gets the zh-CN one.
  for (const auto& c : std::vector<Case>{{"", "管理员"}, {"en", "Administrator"}, {"zh-TW", "管理员"}}) {
    SCOPED_TRACE(c.language);
    log::testing::CaptureStderr capture;
    Reply r = Call("GET", "users/u-1/roles?search=a&type=system&authorized=1&page=2&pageSize=5&id=other", "",
                   c.language);
    // The capture has to be in place before the request, because the message is written while it
    // is served; it is ended here, before the checks begin.
    capture.Restore();
    ASSERT_EQ(r.status, 200) << r.body;
    json j = r.Json();
    EXPECT_EQ(j["authorizedCount"], 1);
    EXPECT_EQ(j["pagination"], json({{"page", 2}, {"pageSize", 5}, {"total", 7}}));
    ASSERT_EQ(j["items"].size(), 2u);
    EXPECT_EQ(j["items"][0]["description"], c.description);
    EXPECT_EQ(j["items"][0]["authorized"], true);
    EXPECT_EQ(j["items"][0]["createdAt"], "1000");
    // A description that cannot be read becomes an empty text; the role stays in the list and the
    // request still succeeds.
    EXPECT_EQ(j["items"][1]["description"], "");
    EXPECT_EQ(j["items"][1]["authorized"], false);
    // The unreadable translations are logged under the role's name.
    EXPECT_NE(capture.Text().find("role auditor: the translated descriptions cannot be read"), std::string::npos)
        << capture.Text();
  }

  domain::RoleSubjectPage subjects;
  subjects.Total = 9;
  domain::RoleSubject s;
  s.Role->Name = "IAM Owner";
  // This ID must not show up in the answer: the item's "id" is the role's name, while the group
  // appears through its type and name.
  s.SubjectId = "g-1";
  s.SubjectType = domain::SubjectType(std::string(domain::kMemberTypeGroup));
  s.SubjectName = "devs";
  subjects.Subjects.push_back(s);
  // Here the page does become an offset, unlike in the role listing above: page 3 of 10 starts at
  // 20.
  EXPECT_CALL(*users_, ListUserSubjects(_, "u-1", "", 20, 10))
      .WillOnce(Return(Result<domain::RoleSubjectPage>(subjects)));
  Reply r = Call("GET", "users/u-1/subjects?page=3&pageSize=10");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["items"],
            json::parse(R"([{"id":"IAM Owner","type":"group","roleName":"IAM Owner","subjectName":"devs"}])"));
}

TEST_F(UserHandlerTest, RoleChangesPassTheServicesRefusal) {
  // The body mixes "addRoles" and "remove_roles" to show that both spellings are read. The lists
  // arrive in that order, added roles first, and a swap would grant what should be taken away.
  EXPECT_CALL(*users_, UpdateUserRoles(_, "adm", Strings{"auditor"}, Strings{"Admin"}))
      .WillOnce(Return(Result<void>(Fail(domain::ErrCannotRemoveAdminRole()))));
  Reply r = Call("PUT", "users/adm/roles", R"({"addRoles":["auditor"],"remove_roles":["Admin"]})");
  EXPECT_EQ(r.status, 400);
  // The refusal is the service's own; the handler only has to hand on its text with a 400.
  EXPECT_EQ(r.message(), "cannot remove the admin role from the admin user");
}

// Direct gRPC callers are held to the permissions of the method's REST
// route: without "orvane.user.get" a user is read by nobody.
TEST_F(UserHandlerTest, DirectCallsNeedTheRoutesPermission) {
  // The user can be found from the start, so the denials below come from the missing permission
  // and not from a missing account.
  EXPECT_CALL(*users_, GetUser(_, "u-1")).WillRepeatedly(Return(Found("u-1", "ann")));
  auto stub = userpb::Users::NewStub(server_->Channel());
  auto get = [&](const std::string& caller) {
    // A gRPC client context serves one call only, so each attempt makes a new one.
    grpc::ClientContext c;
    // An empty caller sends no authorization entry at all, which tests an anonymous call and not
    // one with an empty token.
    if (!caller.empty()) c.AddMetadata("authorization", "Bearer " + caller);
    userpb::GetUserRequest req;
    req.set_id("u-1");
    userpb::GetUserResponse resp;
    grpc::Status st = stub->GetUser(&c, req, &resp);
    // The name is returned with the code, so the permitted call is checked for its content as well
    // as its status.
    return std::make_pair(st.error_code(), resp.name());
  };
  EXPECT_EQ(get("").first, grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(get("alice").first, grpc::StatusCode::PERMISSION_DENIED);
  {
    // Requests are served on other threads, so the grants are changed under their lock. The block
    // ends before the next call, so the lock is no longer held while that call's permission is
    // checked.
    std::lock_guard l(grants_->mu);
    grants_->global.insert("orvane.user.get");
  }
  EXPECT_EQ(get("alice"), std::make_pair(grpc::StatusCode::OK, std::string("ann")));

  // The name check is public on both doors.
  EXPECT_CALL(*users_, CheckUserName(_, "ann")).WillOnce(Return(Result<bool>(true)));
  // This context gets no authorization entry, so the call succeeds without a caller, where GetUser
  // without one was denied.
  grpc::ClientContext c;
  userpb::CheckUserRequest req;
  req.set_username("ann");
  userpb::CheckUserResponse resp;
  EXPECT_TRUE(stub->CheckUser(&c, req, &resp).ok());
  EXPECT_TRUE(resp.existed());
}

}  // namespace
}  // namespace orvane::apiserver::handler::testing
