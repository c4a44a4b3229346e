// The audit method table over the real API schemas: which methods of each
// service are audited, and the verb, resource type and resource name a call
// gets from its request (plain, encrypted, integer and looked-up fields),
// from its caller's verified token, or from its builder.
#include "internal/apiserver/audit_table/audit_manager.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "api/protogen/v1alpha1/audit/audit.pb.h"
#include "api/protogen/v1alpha1/currentuser/currentuser.pb.h"
#include "api/protogen/v1alpha1/group/group.pb.h"
#include "api/protogen/v1alpha1/login/login.pb.h"
#include "api/protogen/v1alpha1/role/role.pb.h"
#include "api/protogen/v1alpha1/securitypolicy/securitypolicy.pb.h"
#include "api/protogen/v1alpha1/smtpsetting/smtpsetting.pb.h"
#include "api/protogen/v1alpha1/user/user.pb.h"
#include "api/protogen/v1alpha1/workspace/workspace.pb.h"
#include "api/protogen/v1alpha2/ldap/ldap.pb.h"
#include "api/protogen/v1alpha3/audit/audit.pb.h"
#include "internal/apiserver/audit_table/audit_method_rows.h"
#include "internal/apiserver/audit_table/grpc_url.h"
#include "internal/apiserver/audit_table/request_fields.h"
#include "internal/infra/utils/field_cipher.h"
#include "internal/infra/utils/token_verifier.h"
#include "pkg/base/metadata.h"
#include "pkg/jwt/jwt.h"

namespace orvane::audit {
namespace audit_manager_test {
namespace {

// The verifier reads this fixed time as its clock. It lies between the iat of 1690000000 and the
// exp of 1800000000 that TokenOf writes, so the tokens are current on whatever day the tests run.
constexpr int64_t kNow = 1700000000;
constexpr const char* kRealm = "https://idp.example/realms/product";

// The pair is generated once, on first use, and then shared. TokenOf signs with it and RealmKeys
// hands out its public half, so a fresh key per call would make every signature check fail.
const jwt::RsaPrivateKey& RealmKey() {
  static const jwt::RsaPrivateKey key = *jwt::RsaPrivateKey::Generate(2048);
  return key;
}

// Knows one key only, under the issuer and key id that TokenOf puts into its tokens. Changing
// either value in one place alone turns each caller into an unknown one.
class RealmKeys : public utils::IKeySource {
 public:
  Result<jwt::RsaPublicKey> Lookup(const Context&, std::string_view issuer, std::string_view kid) override {
    if (issuer != kRealm || kid != "realm-1") return Fail("unknown key");
    return RealmKey().PublicKey();
  }
};

// Answers that the look-up worked and found nothing: a successful result holding an empty
// optional, which is not the same as a failed read.
class NoRecords : public utils::IOpenApiTokenRecords {
 public:
  Result<std::optional<utils::OpenApiTokenRecord>> Find(const Context&, const openapi::AccessToken&) override {
    return std::optional<utils::OpenApiTokenRecord>();
  }
};

// Builds the claims by joining strings, so the user must be plain text without quotes or
// backslashes. The subject is "u-ann" while preferred_username is "ann"; a test that expects "ann"
// therefore also proves that the name did not come from the subject.
std::string TokenOf(const std::string& user) {
  return *jwt::SignRS256(std::string(R"({"iss":")") + kRealm + R"(","exp":1800000000,"iat":1690000000,"typ":"ID","sub":"u-)" + user +
                             R"(","preferred_username":")" + user + R"("})",
                         RealmKey(), "realm-1");
}

// An empty argument still attaches metadata, only without an authorization entry. That differs
// from the bare background context Resolve uses by default, which carries no metadata value from
// here.
Context Caller(const std::string& authorization) {
  IncomingMetadata md;
  if (!authorization.empty()) md.md.Append("authorization", authorization);
  return Context::Background().WithValue(std::move(md));
}

// The look-ups over a few records, counting the reads.
struct Records {
  std::map<std::string, std::string> users = {{"u-1", "ann"}};
  std::map<std::string, std::string> groups = {{"g-1", "devs"}};
  // Node 7 is a workspace and node 8 a plain folder. Each has two distinct texts, such as "ws7"
  // and "ws-seven", and the tests expect the second, so a builder that picked the wrong one would
  // be noticed.
  std::map<int64_t, domain::Folder> nodes = {{7, {7, "ws7", 1, "ws-seven", {}, {}}},
                                             {8, {8, "f8", 0, "team-folder", {}, {}}}};
  std::map<int64_t, std::string> bindings = {{21, "cluster-a"}};
  // Atomic because one test resolves calls from 20 threads at once. The maps above need no lock,
  // since the look-ups only read them.
  std::atomic<int> reads = 0;

  // The returned functions hold a pointer to this object, so it must outlive whatever they are
  // registered with. In the fixture records_ is declared before manager_ and is thus destroyed
  // after it.
  AuditLookups Lookups() {
    AuditLookups l;
    l.GetUser = [this](const Context&, const std::string& id) -> Result<domain::User> {
      // Counted before the search, here and in the other look-ups, so that a failed read counts
      // too. A test that expects zero reads would otherwise miss a look-up of an unknown id.
      ++reads;
      auto it = users.find(id);
      if (it == users.end()) return Fail("404 Not Found: user");
      domain::User u;
      u.ID = id;
      u.Name = it->second;
      return u;
    };
    l.GetGroup = [this](const Context&, const std::string& id) -> Result<domain::Group> {
      ++reads;
      auto it = groups.find(id);
      if (it == groups.end()) return Fail("404 Not Found: group");
      domain::Group g;
      g.Id = id;
      g.Name = it->second;
      return g;
    };
    l.GetFolder = [this](const Context&, const domain::Folder& filter) -> Result<domain::Folder> {
      ++reads;
      auto it = nodes.find(filter.Id);
      // A filter with IsWorkspace set to 1 accepts workspaces only: id 8 then fails just like an
      // unknown id, while id 7 is found. With another value either kind of node is returned.
      if (it == nodes.end() || (filter.IsWorkspace == 1 && !it->second.FolderIsWorkspace())) {
        return Fail("record not found");
      }
      return it->second;
    };
    l.GetWorkspaceResource = [this](const Context&,
                                    const domain::WorkspaceResource& example) -> Result<domain::WorkspaceResource> {
      ++reads;
      auto it = bindings.find(example.Id);
      if (it == bindings.end()) return Fail("record not found");
      domain::WorkspaceResource r;
      r.Id = example.Id;
      r.ResourceName = it->second;
      return r;
    };
    return l;
  }
};

// The schema's full service name of each audited service that this build has.
const std::map<std::string, std::string>& FullServiceNames() {
  // Keyed by the bare name that the rows use. "TopNavigator" and "LoginPage" have no entry, and
  // each has one row, which is why the tests below reach 48 of the 50 rows. "Audit" stands for the
  // v1alpha3 API.
  static const std::map<std::string, std::string> names = {
      {"Users", "v1alpha1.user.Users"},
      {"SecurityPolicy", "v1alpha1.securitypolicy.SecurityPolicy"},
      {"SmtpSetting", "v1alpha1.smtpsetting.SmtpSetting"},
      {"Group", "v1alpha1.group.Group"},
      {"Audit", "v1alpha3.audit.Audit"},
      {"Ldap", "v1alpha2.ldap.Ldap"},
      {"Workspace", "v1alpha1.workspace.Workspace"},
      {"Account", "v1alpha1.currentuser.Account"},
      {"Role", "v1alpha1.role.Role"},
  };
  return names;
}

// Gives each test its own records and manager, and installs a token verifier and a field cipher
// through the utils setters, since the builders are not handed either of them directly.
class AuditTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This signing key is separate from the realm's key. The tokens in these tests are signed by
    // the realm, so they are checked through RealmKeys and not with this one.
    auto key = openapi::SigningKey::FromPem(jwt::RsaPrivateKey::Generate(2048)->ToPkcs1Pem());
    ASSERT_TRUE(key);
    utils::SetTokenVerifier(std::make_shared<utils::TokenVerifier>(*key, std::make_shared<RealmKeys>(),
                                                                   [] { return kNow; }, std::make_shared<NoRecords>()));
    auto cipher = utils::FieldCipher::Create("console pass phrase");
    ASSERT_TRUE(cipher);
    // Kept as a member so that a test can encrypt a field with the very cipher installed on the
    // next line; text from a cipher with another pass phrase could not be expected to decrypt.
    cipher_ = *cipher;
    utils::SetFieldCipher(cipher_);
    manager_.Regist(records_.Lookups());
  }
  void TearDown() override {
    // The setters' values are not members of the fixture, so they would outlast it. Clearing both
    // keeps one test's keys from reaching the next.
    utils::SetTokenVerifier(nullptr);
    utils::SetFieldCipher(nullptr);
  }

  // Takes a call the whole way: the bare service name is cut from the full method, the manager
  // finds that service's resolver, and the resolver gets the full method again to find its row. It
  // fails on a malformed method, on a service without a builder, or with the builder's own error.
  Result<ResourceNameAndInfo> Resolve(const std::string& method, const rpc::Message& req,
                                      const Context& ctx = Context::Background()) {
    auto service = GetGrpcServerName(method);
    if (!service) return Fail(service.error());
    const auto* resolve = manager_.Resolver(*service);
    if (resolve == nullptr) return Fail("no resolver");
    return (*resolve)(ctx, req, rpc::UnaryServerInfo{method});
  }

  Records records_;
  AuditManager manager_;
  std::shared_ptr<const utils::FieldCipher> cipher_;
};

TEST(GrpcUrlTest, OnlyThreeSlashAndThreeDotPartsSplit) {
  auto ok = SplitGrpcUrl("/v1alpha1.user.Users/CreateUser");
  ASSERT_TRUE(ok);
  // The middle part splits at its dots into version, package and service. The version "v1alpha1"
  // is not the package, and it is not part of the bare name by which builders are found.
  EXPECT_EQ(ok->Package, "user");
  EXPECT_EQ(ok->Service, "Users");
  EXPECT_EQ(ok->Method, "CreateUser");
  // The inputs break the shape in different ways: four dot parts in the health check, two in
  // "/user.Users/CreateUser", too few or too many slash parts. The last one has three slash parts
  // but text before the first slash, where nothing may stand.
  for (const char* bad : {"", "/", "/grpc.health.v1.Health/Check", "/user.Users/CreateUser",
                          "v1alpha1.user.Users/CreateUser", "/v1alpha1.user.Users/Create/User",
                          "x/v1alpha1.user.Users/M"}) {
    SCOPED_TRACE(bad);
    auto r = GetGrpcServerName(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "cannot format GrpcUrl");
  }
}

TEST(RequestFieldsTest, CapitalisedNamesAndSignedIntegersOnly) {
  EXPECT_EQ(CapitalisedFieldName("workspace_id"), "WorkspaceId");
  EXPECT_EQ(CapitalisedFieldName("name"), "Name");
  EXPECT_EQ(CapitalisedFieldName("workspace_resource_id"), "WorkspaceResourceId");
  // An underscore before a digit stays, as a digit has no capital form to mark the word's start.
  // Dropping it would give "Ipv42", which is another name.
  EXPECT_EQ(CapitalisedFieldName("ipv4_2"), "Ipv4_2");

  ::v1alpha1::workspace::DeleteWorkspaceRequest ws;
  ws.set_workspace_id(-5);
  // The flag tells whether the field could be read, and the number alone cannot: negative ids are
  // valid results, and a refused field also yields 0.
  EXPECT_EQ(reflectValidateInt(ws, "WorkspaceId"), std::make_pair(int64_t{-5}, true));
  EXPECT_EQ(reflectValidateInt(ws, "workspace_id"), std::make_pair(int64_t{0}, false)) << "not the schema's name";
  google::protobuf::Int64Value wide;
  // Too large for 32 bits, so a value cut down on the way would come back as 0 instead of
  // 1099511627776.
  wide.set_value(int64_t{1} << 40);
  EXPECT_EQ(reflectValidateInt(wide, "Value"), std::make_pair(int64_t{1} << 40, true));

  ::v1alpha1::group::GroupInfo unsigned_field;
  // The fields refused below for their type all hold a non-zero value, here 3. A result of 0 with
  // false then shows that the type was refused, not that the field was unset.
  unsigned_field.set_user_count(3);
  ::v1alpha1::user::CreateUserRequest texts;
  // A text that would parse as a number is still no integer field and must be refused.
  texts.set_name("7");
  texts.set_temporary(true);
  ::v1alpha3::audit::ExportAuditsRequest enumeration;
  enumeration.set_status(static_cast<::v1alpha3::audit::StatusType>(1));
  struct Case {
    const char* name;
    const google::protobuf::Message* message;
    const char* field;
  } refused[] = {{"unsigned", &unsigned_field, "UserCount"},
                 {"text", &texts, "Name"},
                 {"boolean", &texts, "Temporary"},
                 {"missing", &texts, "WorkspaceId"},
                 {"enumeration", &enumeration, "Status"}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reflectValidateInt(*c.message, c.field), std::make_pair(int64_t{0}, false));
  }
}

TEST_F(AuditTableTest, EveryRowNamesAMethodOfItsSchemaAndEveryReadFieldExists) {
  // Fixed counts, so that adding or losing a row or a builder has to be a deliberate change here
  // as well. The 50 rows cover 11 services, each with one builder.
  EXPECT_EQ(AuditMethodRows().size(), 50u);
  EXPECT_EQ(manager_.size(), 11u);
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  // The builders that read their row's field from the request.
  const std::set<std::string> readers = {"Users", "Group", "Role", "Workspace"};
  for (const auto& row : AuditMethodRows()) {
    SCOPED_TRACE(std::string(row.Service) + "/" + std::string(row.Method));
    auto full = FullServiceNames().find(std::string(row.Service));
    if (full == FullServiceNames().end()) continue;  // its API is not part of this build
    const auto* method = pool->FindMethodByName(full->second + "." + std::string(row.Method));
    ASSERT_NE(method, nullptr) << "no such method in the schema";
    // An empty Field or "Token" names no request field, so there is nothing to find in the schema.
    // The other rows of these builders must name a real one, or the resource name could not be
    // read at run time.
    if (!readers.contains(std::string(row.Service)) || row.Field.empty() || row.Field == "Token") continue;
    const auto* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(method->input_type());
    // The unbind row is the special case: its ResourceType only helps choose the verb, while the
    // name comes from the workspace id. The field to check is therefore WorkspaceId.
    const std::string field = row.Field == "ResourceType" ? "WorkspaceId" : std::string(row.Field);
    EXPECT_NE(FindCapitalisedField(*prototype, field), nullptr) << "the request has no field " << field;
  }
}

// Walks the schemas rather than the rows, so a method that is newly added to a service shows up as
// unlisted and must be refused. Each call uses an empty request and no caller, which a listed
// method has to accept as well.
TEST_F(AuditTableTest, ExactlyTheTableMethodsOfEachServiceAreAudited) {
  // Schemas this test names no message of are linked only when used.
  ASSERT_NE(::v1alpha1::audit::GetLimitRangeTimeRequest::descriptor(), nullptr);
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  std::set<std::string> rows;
  for (const auto& row : AuditMethodRows()) rows.insert(std::string(row.Service) + "/" + std::string(row.Method));
  // The v1alpha1 audit API shares the name "Audit": none of its methods is audited.
  std::vector<std::string> services = {"v1alpha1.audit.Audit"};
  for (const auto& [bare, full] : FullServiceNames()) services.push_back(full);
  int audited = 0;
  for (const auto& full : services) {
    const auto* service = pool->FindServiceByName(full);
    ASSERT_NE(service, nullptr) << full;
    for (int i = 0; i < service->method_count(); ++i) {
      const auto* method = service->method(i);
      const std::string name = "/" + full + "/" + method->name();
      SCOPED_TRACE(name);
      const auto* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(method->input_type());
      auto r = Resolve(name, *prototype);
      // The bare service name is "Audit" for both API versions, so the set alone would treat a
      // v1alpha1 method that shares a row's method name as listed. The prefix check rules that
      // out.
      const bool listed = !full.starts_with("v1alpha1.audit.") && rows.contains(service->name() + "/" + method->name());
      if (listed) {
        ++audited;
        // The text after the macro is evaluated only when the check fails, so the error is not
        // read from a successful result.
        EXPECT_TRUE(r) << r.error().text();
      } else {
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Is(ErrAuditGrpcInfoNotFound())) << r.error().text();
      }
    }
  }
  EXPECT_EQ(audited, 48) << "every row but those of the top navigation and the login page";
  // Services without a builder run unaudited.
  EXPECT_EQ(manager_.Resolver("Login"), nullptr);
  EXPECT_EQ(manager_.Resolver("Webhook"), nullptr);
  // These two have builders although their schemas are not walked above. This is the only place in
  // this test that covers them.
  EXPECT_NE(manager_.Resolver("TopNavigator"), nullptr);
  EXPECT_NE(manager_.Resolver("LoginPage"), nullptr);
}

TEST_F(AuditTableTest, RepresentativeCallsGetTheirVerbTypeAndName) {
  namespace us = ::v1alpha1::user;
  namespace gr = ::v1alpha1::group;
  namespace ws = ::v1alpha1::workspace;
  namespace cu = ::v1alpha1::currentuser;
  const Context admin = Caller("Bearer " + TokenOf("admin"));
  const Context ann = Caller("Bearer " + TokenOf("ann"));
  // Right claims, wrong signature: counts as no caller.
  std::string forgedToken = TokenOf("admin");
  // The new ending keeps the token's length and stays within the base64url alphabet. The token
  // still has its proper form and claims, and only the signature no longer matches.
  forgedToken.replace(forgedToken.size() - 4, 4, "AAAA");
  const Context forged = Caller("Bearer " + forgedToken);

  us::CreateUserRequest plainUser;
  plainUser.set_name("carol");
  plainUser.set_password("Secret-1");
  us::CreateUserRequest encryptedUser;
  // Encrypted with the installed cipher. The name must come out as "dave", while the plain "carol"
  // above must pass unchanged through the same field.
  encryptedUser.set_name(*cipher_->Encrypt("dave"));
  us::DeleteUserRequest deleteAnn;
  deleteAnn.set_id("u-1");
  us::DeleteUserRequest deleteNobody;
  deleteNobody.set_id("u-404");
  us::UpdateUserRolesRequest rolesOfAnn;
  rolesOfAnn.set_id("u-1");
  us::SetUserPasswordRequest setPassword;
  // The target is u-1, which is ann, yet the expected name is the caller's, "admin". The row's
  // Field is "Token", so the id in the request must play no part.
  setPassword.set_id("u-1");
  setPassword.set_password("New-Secret-1");
  us::CreateUserAccessTokenRequest userToken;
  userToken.set_id("u-1");
  ::v1alpha1::smtpsetting::SetSmtpServerRequest smtp;
  smtp.set_host("mail.example");
  smtp.set_password("smtp-secret");
  gr::CreateGroupRequest createGroup;
  createGroup.set_name("ops");
  gr::GroupRequest deleteGroup;
  deleteGroup.set_id("g-1");
  gr::AddUserToGroupRequest addToGroup;
  addToGroup.set_id("g-1");
  // Both ids belong to known records. The expected "devs" shows that the group's id is used;
  // reading the user's id instead would give "ann".
  addToGroup.set_user_id("u-1");
  gr::GroupRequest deleteUnknownGroup;
  deleteUnknownGroup.set_id("g-404");
  ::v1alpha1::role::CreateRoleRequest createRole;
  createRole.set_name("auditor");
  ::v1alpha1::role::DeleteRoleRequest deleteRole;
  deleteRole.set_name("auditor");
  ws::CreateWorkspaceRequest createWs;
  createWs.set_alias("ws-new");
  // deleteWs0 keeps its default id of 0, and deleteWs8 names a folder where a workspace is
  // required. Both calls are still audited, with "-" as the name.
  ws::DeleteWorkspaceRequest deleteWs7, deleteWs8, deleteWs0;
  deleteWs7.set_workspace_id(7);
  deleteWs8.set_workspace_id(8);
  ws::UnbindResourceFromWorkspaceRequest unbindShared, unbindOther, unbindUnknown;
  unbindShared.set_workspace_id(7);
  unbindShared.set_resource_type("shared-cluster");
  unbindOther.set_workspace_id(7);
  unbindOther.set_resource_type("cluster");
  // The type alone would select the shared verb, but workspace 99 does not exist. The expected
  // verb stays "UnBindResource", so the change to "UnBindShared" depends on the workspace being
  // found.
  unbindUnknown.set_workspace_id(99);
  unbindUnknown.set_resource_type("shared-cluster");
  ws::BindSharedResourceToWorkspaceRequest bindShared;
  bindShared.set_workspace_id(7);
  ws::SetQuotaHardForWorkspaceSharedResourceRequest quota;
  quota.set_workspace_resource_id(21);
  ws::CreateFolderRequest createFolder;
  createFolder.set_alias("f-new");
  // The row says "Folder" for both calls. Node 7 turns out to be a workspace and changes the type
  // to "Workspace", while node 8 leaves it as it is.
  ws::AuthorizeRequest authorizeWs, authorizeFolder;
  authorizeWs.set_folder_id(7);
  authorizeFolder.set_folder_id(8);
  // The same node 7 is treated differently by the next two methods: deleting keeps the type
  // "Folder", updating changes it to "Workspace". The expected results hold both, so the two must
  // not be merged into one rule.
  ws::DeleteFolderRequest deleteFolderWs;
  deleteFolderWs.set_folder_id(7);
  ws::UpdateFolderRequest updateFolderWs;
  updateFolderWs.set_folder_id(7);
  cu::UpdatePasswordRequest ownPassword;
  ownPassword.set_password("x");
  cu::CreateAccessTokenRequest ownToken;
  // Neither this token's name nor the id "tok-1" below may appear in the record. The account rows
  // for access tokens have the Field "Id", but the expected name is the caller's, "ann".
  ownToken.set_name("ci");
  cu::DeleteAccessTokenRequest deleteOwnToken;
  deleteOwnToken.set_id("tok-1");

  struct Case {
    const char* name;
    std::string method;
    const rpc::Message* request;
    Context ctx;
    std::string verb, type, resource;
  } cases[] = {
      {"user created by name", "/v1alpha1.user.Users/CreateUser", &plainUser, admin, "Create", "User", "carol"},
      {"user created by an encrypted name", "/v1alpha1.user.Users/CreateUser", &encryptedUser, admin, "Create", "User",
       "dave"},
      {"user deleted by id", "/v1alpha1.user.Users/DeleteUser", &deleteAnn, admin, "Delete", "User", "ann"},
      {"unknown user", "/v1alpha1.user.Users/DeleteUser", &deleteNobody, admin, "Delete", "User", "-"},
      {"user roles", "/v1alpha1.user.Users/UpdateUserRoles", &rolesOfAnn, admin, "UpdateRoles", "User", "ann"},
      {"password set by the administrator", "/v1alpha1.user.Users/SetUserPassword", &setPassword, admin,
       "UpdatePassword", "User", "admin"},
      {"password set without a token", "/v1alpha1.user.Users/SetUserPassword", &setPassword, Caller(""),
       "UpdatePassword", "User", "-"},
      {"password set with a forged token", "/v1alpha1.user.Users/SetUserPassword", &setPassword, forged,
       "UpdatePassword", "User", "-"},
      {"user access key", "/v1alpha1.user.Users/CreateUserAccessToken", &userToken, admin, "CreateAccessKeys", "User",
       "ann"},
      {"security policy", "/v1alpha1.securitypolicy.SecurityPolicy/SetPasswordPolicy",
       &::v1alpha1::securitypolicy::SetPasswordPolicyRequest::default_instance(), admin, "UpdatePassword",
       "SecurityPolicy", "SecurityPolicy"},
      {"mail server", "/v1alpha1.smtpsetting.SmtpSetting/SetSmtpServer", &smtp, admin, "Mail server", "SecurityPolicy",
       "Mail"},
      {"group created", "/v1alpha1.group.Group/CreateGroup", &createGroup, admin, "Create", "Group", "ops"},
      {"group deleted", "/v1alpha1.group.Group/DeleteGroup", &deleteGroup, admin, "Delete", "Group", "devs"},
      {"unknown group", "/v1alpha1.group.Group/DeleteGroup", &deleteUnknownGroup, admin, "Delete", "Group", "-"},
      {"member added", "/v1alpha1.group.Group/AddUserToGroup", &addToGroup, admin, "AddUserTo", "Group", "devs"},
      {"role created", "/v1alpha1.role.Role/CreateRole", &createRole, admin, "Create", "CustomRole", "auditor"},
      {"role deleted", "/v1alpha1.role.Role/DeleteRole", &deleteRole, admin, "Delete", "CustomRole", "auditor"},
      {"audit cleared", "/v1alpha3.audit.Audit/ClearAuditsNow",
       &::v1alpha3::audit::ClearAuditsNowRequest::default_instance(), admin, "ManualCleanup", "Audit", "Audit"},
      {"audit exported", "/v1alpha3.audit.Audit/ExportKubeAudits",
       &::v1alpha3::audit::ExportKubeAuditsRequest::default_instance(), admin, "Export", "Audit", "Audit"},
      {"LDAP created", "/v1alpha2.ldap.Ldap/CreateLdap", &::v1alpha2::ldap::CreateLdapRequest::default_instance(),
       admin, "Create", "LDAP", "Ldap"},
      {"workspace created", "/v1alpha1.workspace.Workspace/CreateWorkspace", &createWs, admin, "Create", "Workspace",
       "ws-new"},
      {"workspace deleted", "/v1alpha1.workspace.Workspace/DeleteWorkspace", &deleteWs7, admin, "Delete", "Workspace",
       "ws-seven"},
      {"a folder's id as a workspace", "/v1alpha1.workspace.Workspace/DeleteWorkspace", &deleteWs8, admin, "Delete",
       "Workspace", "-"},
      {"workspace id 0", "/v1alpha1.workspace.Workspace/DeleteWorkspace", &deleteWs0, admin, "Delete", "Workspace",
       "-"},
      {"shared cluster unbound", "/v1alpha1.workspace.Workspace/UnbindResourceFromWorkspace", &unbindShared, admin,
       "UnBindShared", "Workspace", "ws-seven"},
      {"other resource unbound", "/v1alpha1.workspace.Workspace/UnbindResourceFromWorkspace", &unbindOther, admin,
       "UnBindResource", "Workspace", "ws-seven"},
      {"unbound from an unknown workspace", "/v1alpha1.workspace.Workspace/UnbindResourceFromWorkspace",
       &unbindUnknown, admin, "UnBindResource", "Workspace", "-"},
      {"shared resource bound", "/v1alpha1.workspace.Workspace/BindSharedResourceToWorkspace", &bindShared, admin,
       "BindShared", "Workspace", "ws-seven"},
      {"quota of a binding", "/v1alpha1.workspace.Workspace/SetQuotaHardForWorkspaceSharedResource", &quota, admin,
       "SetQuota", "Workspace", "cluster-a"},
      {"folder created", "/v1alpha1.workspace.Workspace/CreateFolder", &createFolder, admin, "Create", "Folder",
       "f-new"},
      {"workspace authorized", "/v1alpha1.workspace.Workspace/Authorize", &authorizeWs, admin, "Authorize",
       "Workspace", "ws-seven"},
      {"folder authorized", "/v1alpha1.workspace.Workspace/Authorize", &authorizeFolder, admin, "Authorize", "Folder",
       "team-folder"},
      {"workspace deleted as a folder", "/v1alpha1.workspace.Workspace/DeleteFolder", &deleteFolderWs, admin, "Delete",
       "Folder", "ws-seven"},
      {"workspace updated as a folder", "/v1alpha1.workspace.Workspace/UpdateFolder", &updateFolderWs, admin, "Update",
       "Workspace", "ws-seven"},
      {"own password", "/v1alpha1.currentuser.Account/UpdatePassword", &ownPassword, ann, "UpdatePassword", "Account",
       "ann"},
      {"own access key", "/v1alpha1.currentuser.Account/CreateAccessToken", &ownToken, ann, "CreateAccessKeys",
       "Account", "ann"},
      {"own access key deleted by id", "/v1alpha1.currentuser.Account/DeleteAccessToken", &deleteOwnToken, ann,
       "DeleteAccessKeys", "Account", "ann"},
      {"own e-mail with a forged token", "/v1alpha1.currentuser.Account/UpdateEmail",
       &cu::UpdateEmailRequest::default_instance(), forged, "UpdateEmail", "Account", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Resolve(c.method, *c.request, c.ctx);
    // Stops the test at once, since the lines below read the result's value. The three comparisons
    // after it let the remaining cases run, so one run shows every wrong field.
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Info.Verb, c.verb);
    EXPECT_EQ(r->Info.ResourceType, c.type);
    EXPECT_EQ(r->ResourceName, c.resource);
  }
}

// Passwords, mail-server and bind credentials, access tokens: whatever a
// request carries, a record's name comes from the row's own field or from
// nowhere in the request.
TEST_F(AuditTableTest, NoOtherRequestFieldReachesTheResourceName) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  const Context admin = Caller("Bearer " + TokenOf("admin"));
  // Each text field gets this marker followed by its own name, so a leaked value tells where it
  // came from: "secret-value-of-password" would point to the password field.
  constexpr std::string_view kMarker = "secret-value-of-";
  int checked = 0;
  for (const auto& row : AuditMethodRows()) {
    auto full = FullServiceNames().find(std::string(row.Service));
    if (full == FullServiceNames().end()) continue;
    const auto* method = pool->FindMethodByName(full->second + "." + std::string(row.Method));
    ASSERT_NE(method, nullptr);
    SCOPED_TRACE(method->full_name());
    // New hands over a fresh message that the caller owns. The prototype belongs to the factory
    // and is constant, so it cannot be filled in itself.
    std::unique_ptr<google::protobuf::Message> req(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(method->input_type())->New());
    const auto* descriptor = req->GetDescriptor();
    for (int i = 0; i < descriptor->field_count(); ++i) {
      const auto* field = descriptor->field(i);
      // Fills single text fields of the request's top level. Bytes fields share this C++ type and
      // are filled too; repeated fields and nested messages keep their defaults.
      if (field->is_repeated() || field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_STRING) continue;
      req->GetReflection()->SetString(req.get(), field, std::string(kMarker) + std::string(field->name()));
    }
    auto r = Resolve("/" + full->second + "/" + std::string(row.Method), *req, admin);
    ASSERT_TRUE(r) << r.error().text();
    ++checked;
    const size_t at = r->ResourceName.find(kMarker);
    // A name without the marker took nothing from these fields. It may be fixed, come from the
    // caller's token, or be "-" because the marked id matches no record.
    if (at == std::string::npos) continue;
    const std::string source = r->ResourceName.substr(at + kMarker.size());
    // For CreateUser, a name of "secret-value-of-name" leaves "name", which becomes "Name" and
    // equals the row's Field. A leaked password would give "Password" and fail.
    EXPECT_EQ(CapitalisedFieldName(source), row.Field) << "the name carries the request's " << source;
  }
  // Guards against a test that passes because it skipped rows: all but the two rows without a
  // schema here must have been resolved.
  EXPECT_EQ(checked, 48);
}

TEST_F(AuditTableTest, AnIdOfZeroIsNotLookedUp) {
  ::v1alpha1::workspace::DeleteFolderRequest zero;
  records_.reads = 0;
  auto r = Resolve("/v1alpha1.workspace.Workspace/DeleteFolder", zero);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ResourceName, "-");
  EXPECT_EQ(records_.reads, 0) << "the stores would answer the first node for an id of 0";
  ::v1alpha1::user::DeleteUserRequest empty;
  // An empty text id is handled like the 0 above: the name becomes "-" and the counter, not reset
  // in between, still stands at 0.
  r = Resolve("/v1alpha1.user.Users/DeleteUser", empty);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ResourceName, "-");
  EXPECT_EQ(records_.reads, 0);
}

// Even-numbered threads make calls that change type or verb, odd-numbered ones make calls that
// keep the row's type. If the row were shared, a change for node 7 would now and then show up as
// "Workspace" in a call for node 8.
TEST_F(AuditTableTest, EachCallAdjustsItsOwnCopyOfTheRow) {
  ::v1alpha1::workspace::AuthorizeRequest onWorkspace, onFolder;
  onWorkspace.set_folder_id(7);
  onFolder.set_folder_id(8);
  ::v1alpha1::workspace::UnbindResourceFromWorkspaceRequest shared;
  shared.set_workspace_id(7);
  shared.set_resource_type("shared-cluster");
  // Calls that change their copy run beside calls that must see the table's row.
  std::atomic<int> wrong = 0;
  std::vector<std::jthread> callers;
  for (int t = 0; t < 20; ++t) {
    // The thread number is captured by value because the loop goes on changing it. The rest is
    // captured by reference and must stay alive until the threads have been joined.
    callers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (t % 2 == 0) {
          auto w = Resolve("/v1alpha1.workspace.Workspace/Authorize", onWorkspace);
          auto u = Resolve("/v1alpha1.workspace.Workspace/UnbindResourceFromWorkspace", shared);
          if (!w || w->Info.ResourceType != "Workspace" || !u || u->Info.Verb != "UnBindShared") ++wrong;
        } else {
          auto f = Resolve("/v1alpha1.workspace.Workspace/Authorize", onFolder);
          if (!f || f->Info.ResourceType != "Folder") ++wrong;
        }
      }
    });
  }
  // Destroying a jthread joins it, so clearing the vector waits for all 20. Reading the counter
  // before this could miss late failures.
  callers.clear();
  EXPECT_EQ(wrong, 0);
  // Built anew from the rows, which shows the values every call starts from: "Folder" and
  // "UnBindResource", and not the adjusted "Workspace" and "UnBindShared".
  const auto table = MethodTableOf("Workspace");
  EXPECT_EQ(table.size(), 13u);
  EXPECT_EQ(table.at("Authorize"), (AuditGrpcMethodInfo{"FolderId", "Authorize", "Folder"}));
  EXPECT_EQ(table.at("UnbindResourceFromWorkspace"),
            (AuditGrpcMethodInfo{"ResourceType", "UnBindResource", "Workspace"}));
}

// A builder registered under a name already present replaces the earlier one.
class NamedBuilder : public AuditBuilder {
 public:
  explicit NamedBuilder(std::string name) : name_(std::move(name)) {}
  // Fixed, whatever name the constructor was given, so that all instances compete for one entry in
  // the manager.
  std::string GetGrpcServiceName() const override { return "Users"; }
  Result<ResourceNameAndInfo> GetResourceNameAndInfo(const Context&, const rpc::Message&,
                                                     const rpc::UnaryServerInfo&) const override {
    // The resource name tells which instance answered. The request and the method are ignored, so
    // the test can pass an unrelated message.
    return ResourceNameAndInfo{name_, {}};
  }

 private:
  std::string name_;
};

TEST(AuditManagerTest, EmptyUntilRegisteredAndALaterBuilderOfANameWins) {
  AuditManager manager;
  EXPECT_EQ(manager.size(), 0u);
  EXPECT_EQ(manager.Resolver("Users"), nullptr);
  manager.regist({std::make_shared<NamedBuilder>("first"), std::make_shared<NamedBuilder>("second")});
  manager.regist({std::make_shared<NamedBuilder>("third")});
  ASSERT_NE(manager.Resolver("Users"), nullptr);
  auto r = (*manager.Resolver("Users"))(Context::Background(), ::v1alpha1::login::LogoutRequest{},
                                        rpc::UnaryServerInfo{"/v1alpha1.user.Users/CreateUser"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ResourceName, "third");
  // Three builders were registered under one name and one entry remains, so a later builder takes
  // the place of the earlier one instead of being added beside it.
  EXPECT_EQ(manager.size(), 1u);
}

}  // namespace
}  // namespace audit_manager_test
}  // namespace orvane::audit
