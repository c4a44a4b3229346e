/*
 * Checks the small rules of the domain records, their JSON forms and the fixed lookup tables,
 * using only values built in memory. The role tests feed stored JSON text to the accessors and
 * separate empty, partly readable and broken input. The JSON tests compare exact output and then
 * read it back, so they pin member names, order and null handling. One lookup test adds to a
 * shared client list, and nothing here removes that entry again.
 */
#include <gtest/gtest.h>

#include "internal/domain/lookup_tables.h"
#include "internal/domain/records_json.h"

namespace orvane::domain {
namespace {

TEST(Folder, WorkspaceOnlyWhenOne) {
  // 2 and -1 are included to show that only exactly 1 counts, not any non-zero value.
  for (auto [value, want] : {std::pair{0, false}, {1, true}, {2, false}, {-1, false}}) {
    Folder f;
    f.IsWorkspace = value;
    EXPECT_EQ(f.FolderIsWorkspace(), want) << value;
    // The detail record must give the same answer through the folder it holds; it gets its own
    // copy of f.
    auto detail = MemberRoleFolderDetail{std::make_shared<MemberRoleFolder>(), std::make_shared<Folder>(f)};
    EXPECT_EQ(detail.FolderIsWorkspace(), want);
  }
}

TEST(Role, Permissions) {
  Role r;
  // Empty text and an empty list both mean no permissions, and neither is an error.
  for (const char* empty : {"", "[]"}) {
    r.Permissions = empty;
    auto p = r.GetPermissions();
    EXPECT_TRUE(p.names.empty());
    EXPECT_FALSE(p.error);
  }
  r.Permissions = R"(["orvane.user.get","orvane.role.list"])";
  EXPECT_EQ(r.GetPermissions().names, (std::vector<std::string>{"orvane.user.get", "orvane.role.list"}));
  // Names read before the bad element are kept and the error flag is raised, so callers must check
  // the flag and not just the list.
  r.Permissions = R"(["a", 3])";
  auto partial = r.GetPermissions();
  EXPECT_TRUE(partial.error);
  EXPECT_EQ(partial.names, std::vector<std::string>{"a"});
  r.Permissions = "not json";
  EXPECT_TRUE(r.GetPermissions().error);
}

TEST(Role, TranslatedDescriptionHasNoFallBack) {
  Role r;
  r.Description = R"({"zh-CN":"管理员"})";
  EXPECT_EQ(*r.GetTranslatedDescription("zh-CN"), "管理员");
  // A language that is missing gives an empty text, not another language's; only unparsable text,
  // as in the broken case below, gives no value at all.
  EXPECT_EQ(*r.GetTranslatedDescription("en-US"), "");
  r.Description = "{}";
  EXPECT_EQ(*r.GetTranslatedDescription("zh-CN"), "");
  r.Description = "{broken";
  EXPECT_FALSE(r.GetTranslatedDescription("zh-CN"));
  RoleSubject subject;
  // Role is dereferenced without being set, so a new RoleSubject must already own one.
  subject.Role->Description = R"({"en-US":"Admin"})";
  EXPECT_EQ(*subject.GetTranslatedDescription("en-US"), "Admin");
  EXPECT_EQ(RoleSubject::TableName(), "roles");
}

// A listing's description: unreadable translations show as no description
// rather than failing the listing.
TEST(Role, DescriptionInTheRequestsLanguage) {
  struct Case {
    std::string stored, language, shown;
  };
  // Where GetTranslatedDescription fails on broken text, DescriptionIn answers with an empty
  // string. The last two rows are valid JSON of the wrong shape: a list, and a number as the
  // translation.
  const std::vector<Case> cases = {
      {R"({"zh-CN":"管理员","en-US":"administrator"})", "en-US", "administrator"},
      {R"({"zh-CN":"管理员"})", "en-US", ""},
      {"", "zh-CN", ""},
      {"{broken", "zh-CN", ""},
      {R"(["zh-CN"])", "zh-CN", ""},
      {R"({"zh-CN":7})", "zh-CN", ""},
  };
  for (const auto& c : cases) {
    Role r;
    r.Name = "ops";
    r.Description = c.stored;
    EXPECT_EQ(r.DescriptionIn(c.language), c.shown) << c.stored;
  }
}

TEST(CheckedGlobalRole, AuthorizedWhenBound) {
  CheckedGlobalRole r;
  EXPECT_FALSE(r.Authorized());
  r.AuthorizedId = 1;
  EXPECT_TRUE(r.Authorized());
}

TEST(UserRecordJson, LeavesOutEmptyAndPrivateFields) {
  User u;
  u.ID = "u1";
  u.Name = "alice";
  u.PhoneNumber = "13800000000";
  u.Company = "acme";
  u.IsRegistration = true;
  u.CreatedAt = types::Time::NewTimeMS(1589965560800);
  // ordered_json is needed because the text is compared as a whole; plain json would sort the
  // keys. The unset updated_at shows as 0.
  nlohmann::ordered_json j = u;
  EXPECT_EQ(j.dump(), R"({"id":"u1","name":"alice","created_at":1589965560800,"updated_at":0})");
  u.Email = "a@example.com";
  u.Enabled = true;
  u.Groups = {"g"};
  u.LastLoginAt = "x";
  j = u;
  EXPECT_EQ(j.dump(),
            R"({"id":"u1","name":"alice","email":"a@example.com","enabled":true,"groups":["g"],"last_login":"x",)"
            R"("created_at":1589965560800,"updated_at":0})");
  // Reads through plain json, which shows that the reader does not depend on member order.
  User back = nlohmann::json::parse(j.dump()).get<User>();
  EXPECT_EQ(back.CreatedAt.UnixMS(), 1589965560800);
  EXPECT_EQ(back.Groups, u.Groups);
}

TEST(RecordJson, NamesTimesAndNulls) {
  SSHKey k;
  k.Id = 7;
  k.UserID = "u";
  nlohmann::json j = k;
  EXPECT_TRUE(j["expired_at"].is_null());
  EXPECT_EQ(j["user_id"], "u");
  k.ExpiredAt = types::Time::NewTimeMS(1);
  // j is a snapshot of k, so it has to be converted again after the change.
  j = k;
  EXPECT_EQ(j["expired_at"], 1);
  EXPECT_EQ(j.get<SSHKey>().ExpiredAt->UnixMS(), 1);
  // A time that is not a bare integer is refused.
  EXPECT_THROW(nlohmann::json::parse(R"({"created_at":"12"})").get<Folder>(), nlohmann::json::exception);
  WorkspaceResource w;
  w.QuotaHard = R"({"limits.cpu":"1"})";
  EXPECT_EQ(nlohmann::json(w)["quota_hard"], R"({"limits.cpu":"1"})");
}

TEST(LookupTables, Contents) {
  EXPECT_EQ(AuditTimeType().at(0), std::chrono::hours(24));
  EXPECT_EQ(AuditTimeType().at(2), std::chrono::minutes(1));
  EXPECT_EQ(ExportUri().at("kube_audit").Uri, "/apis/orvane.io/v1alpha3/audits/kube/export");
  EXPECT_EQ(CertifySubjectMap().at("college"), CertifySubjectCode::College);
  EXPECT_EQ(CertifySubjectReverseMap().at(CertifySubjectCode::Enterprise), "enterprise");
  EXPECT_EQ(ScopeSubResourceType().at("mesh"), "mesh-namespace");
  EXPECT_TRUE(InternalClient().contains("admin-cli"));
  // The addition must show up in the next InternalClient() call, and it stays for later tests in
  // the same process.
  AddInternalClient("orvane-product");
  EXPECT_TRUE(InternalClient().contains("orvane-product"));
  EXPECT_EQ(ExclusiveResourceTypes().size(), 4u);
}

}  // namespace
}  // namespace orvane::domain
