// The role service over the real role and binding stores (PostgreSQL and
// MariaDB), the permission catalogue built from a small set of product
// declarations, small fakes of the product navigation and product versions,
// and the Kubernetes API server stand-in (in process) behind a front that
// counts requests and can answer patches with conflicts or refusals.
#include "internal/service/role_service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "internal/infra/log/capture_stderr.h"
#include "internal/infra/types/time.h"
#include "internal/repository/folder_authz_db.h"
#include "internal/repository/folder_db.h"
#include "internal/repository/members_roles_db.h"
#include "internal/repository/qproduct_resource_permission_cache_mem.h"
#include "internal/repository/role_db.h"
#include "pkg/base/metadata.h"
#include "pkg/http/server.h"
#include "standins/kube-apiserver/api_server.h"
#include "standins/kube-apiserver/default_kinds.h"
#include "test/support/service_db_test_support.h"

namespace orvane::service {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Strings = std::vector<std::string>;
namespace roleapi = domain::roleapi;
namespace crdv1 = ::orvane::crd::v1alpha1;
namespace k = ::orvane::standins::kubeapiserver;

// --- The catalogue

const char* kOrvane = R"({
  "qproduct": "orvane",
  "categories": [
    {"name": "iam", "localizedName": {"zh-CN": "身份", "en-US": "IAM"}},
    {"name": "operation-management", "localizedName": {"en-US": "Operations"}}
  ],
  "resourceTypes": [
    {"name": "role", "category": "iam", "localizedName": {"zh-CN": "角色", "en-US": "Role"}},
    {"name": "user", "category": "iam", "localizedName": {"en-US": "User"}},
    {"name": "audit", "category": "operation-management"},
    {"name": "orphan", "category": "nowhere"}
  ],
  "actions": [
    {"name": "get", "localizedName": {"zh-CN": "查看", "en-US": "Get"}},
    {"name": "create", "localizedName": {"en-US": "Create"}},
    {"name": "update", "localizedName": {"en-US": "Update"}},
    {"name": "delete", "localizedName": {"en-US": "Delete"}}
  ],
  "authScopes": [
    {"scope": "platform", "resourcePermissions": [
      {"resourceType": "role", "actions": [
        {"name": "get", "tips": [{"zh-CN": "提示", "en-US": "Tip"}, {"zh-CN": "仅中文"}]},
        {"name": "create", "dependPermissions": [{"action": "get"}]},
        {"name": "update", "dependPermissions": [{"action": "get"}]},
        {"name": "delete"}
      ]},
      {"resourceType": "user", "actions": [{"name": "get"}]},
      {"resourceType": "audit", "actions": [{"name": "get"}]},
      {"resourceType": "orphan", "actions": [{"name": "get"}]}
    ]},
    {"scope": "folder", "resourcePermissions": [
      {"resourceType": "role", "actions": [{"name": "get"}, {"name": "update", "dependPermissions": [{"action": "get"}]}]}
    ]},
    {"scope": "workspace", "resourcePermissions": [
      {"resourceType": "role", "actions": [{"name": "get"}]}
    ]}
  ]
})";

// A second product, declared for the platform scope alone. The fake navigation has no name for it,
// and listing it as installed is what brings the operation-management category of "orvane" into
// the permission list.
const char* kTovrela = R"({
  "qproduct": "tovrela",
  "categories": [{"name": "ops", "localizedName": {"en-US": "Ops"}}],
  "resourceTypes": [{"name": "job", "category": "ops", "localizedName": {"en-US": "Job"}}],
  "actions": [{"name": "run", "localizedName": {"en-US": "Run"}}],
  "authScopes": [
    {"scope": "platform", "resourcePermissions": [{"resourceType": "job", "actions": [{"name": "run"}]}]}
  ]
})";

// Builds the real in-memory catalogue from the two declarations above, so the tests run its actual
// expansion and checking.
std::shared_ptr<repository::QProductResourcePermissionCacheRepository> Catalogue() {
  using Store = repository::QProductResourcePermissionCacheRepository;
  Store::DeclarationList decls;
  // The first element fixes the pair type, which lets the second be written as plain braces. The
  // JSON stays untyped text until it is parsed below.
  for (auto [name, spec] : {std::pair{"orvane", kOrvane}, {"tovrela", kTovrela}}) {
    crdv1::QProductResourcePermissions obj;
    obj.ObjectMeta["name"] = name;
    obj.Spec = json::parse(spec).get<crdv1::QProductResourcePermissionsSpec>();
    // Held as shared const objects, so copies of the list share the declarations instead of
    // duplicating them.
    decls.push_back(std::make_shared<const crdv1::QProductResourcePermissions>(std::move(obj)));
  }
  // The loader owns a copy of the list, because the store keeps the loader after this function has
  // returned.
  auto store = std::make_shared<Store>([decls]() -> Result<Store::DeclarationList> { return decls; });
  // Loads the declarations now, before the store is handed to a service.
  store->refresh();
  return store;
}

// Product navigation with a fixed answer. It names "orvane" in two languages and "tovrela" in
// none; setting fail makes the name lookup return an error, which shows which calls depend on it.
struct FakeNav : domain::IProductNavRepository {
  domain::QProductsLocalizedName names{{"orvane", {{"zh-CN", "平台"}, {"en-US", "Orvane"}}}};
  bool fail = false;
  Result<domain::QProductsLocalizedName> GetQProductsLocalizedName(const Context&) override {
    if (fail) return Fail("navigation unavailable");
    return names;
  }
  // Empty but not null, so a caller may dereference it.
  Result<std::shared_ptr<const domain::ProductNavCategories>> GetConfig(const Context&) override {
    return std::make_shared<const domain::ProductNavCategories>();
  }
};

// Product versions made from a set of names. The set starts empty, so a test must add a product to
// see what its installation changes.
struct FakeVersions : domain::IQProductVersionRepository {
  std::set<std::string> installed;
  Result<bool> QProductExists(const Context&, const std::string& qproduct) override {
    return installed.count(qproduct) > 0;
  }
  Result<std::shared_ptr<const domain::QProductVersions>> ListQProductVersions(const Context&) override {
    auto out = std::make_shared<domain::QProductVersions>();
    // Both methods read the same set, so the existence check and the list cannot disagree.
    for (const auto& q : installed) out->push_back({.QProduct = q, .Version = "v1"});
    return std::shared_ptr<const domain::QProductVersions>(out);
  }
};

// --- The Kubernetes API in front of the stand-in

class KubeFront {
 public:
  KubeFront() {
    k::ApiServerOptions options;
    auto kinds = k::KindRegistry::Parse(k::DefaultKindsText());
    EXPECT_TRUE(kinds) << kinds.error().text();
    options.kinds = std::move(*kinds);
    api_ = std::move(k::ApiServer::Create(std::move(options)).value());
    // The handler holds this object's address, so the front must stay where it was built until the
    // destructor has shut the server down.
    server_ = std::make_unique<http::Server>([this](const http::Request& r, http::ResponseWriter& w) { Handle(r, w); });
    // Port 0 lets the system pick a free port, which keeps parallel test runs from colliding.
    EXPECT_TRUE(server_->Listen("127.0.0.1", 0));
    // The port is known only after Listen, and the address is set before Start so that the first
    // request already finds it.
    api_->set_server_address("127.0.0.1:" + std::to_string(server_->port()));
    server_->Start();
  }
  ~KubeFront() {
    server_->Shutdown(500ms);
    api_->Stop();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

  struct Faults {
    int conflicts = 0;       // the next patches answered 409 Conflict
    int patchStatus = 0;     // else every patch answered with this status
    bool forbidCreates = false;
  };
  // Replaces the whole set, so faults left over from an earlier case do not reach the next one.
  void Set(Faults f) {
    std::lock_guard lock(mu_);
    faults_ = f;
  }
  // "PATCH <path>" and "POST <path>" as received, with the last patch body.
  Strings Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::string LastPatch() {
    std::lock_guard lock(mu_);
    return lastPatch_;
  }
  // Empties the request list alone; the faults and the last patch body stay.
  void Clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

 private:
  // Answers with a Kubernetes Status object, the form in which the API reports failures. Its
  // reason is what lets a client tell a conflict from a refusal, so the HTTP code alone would not
  // be enough.
  static void Status(http::ResponseWriter& w, int code, const std::string& reason) {
    json s{{"kind", "Status"}, {"apiVersion", "v1"},     {"metadata", json::object()},
           {"status", "Failure"}, {"message", "refused"}, {"code", code},
           {"reason", reason}};
    w.Reply(code, "application/json", s.dump());
  }
  // Runs on the server's threads while the test thread reads the records, hence the lock around
  // the shared members.
  void Handle(const http::Request& req, http::ResponseWriter& w) {
    std::unique_lock lock(mu_);
    // Recorded before any fault applies, so refused tries count too. Reads and deletes are left
    // out, which lets a test fetch the object without changing the counts it compares.
    if (req.method == "PATCH" || req.method == "POST") seen_.push_back(req.method + " " + req.path);
    if (req.method == "PATCH") {
      lastPatch_ = req.body;
      // A patch of another content type is refused with 415, so a client that sent a merge patch
      // would fail the tests instead of being quietly accepted.
      if (const auto& ct = req.headers.Get("Content-Type"); ct.empty() || ct.front() != "application/json-patch+json") {
        lock.unlock();
        return Status(w, 415, "UnsupportedMediaType");
      }
      // Counts down one per patch: with conflicts = 2 the first two get 409 and the third goes on.
      if (faults_.conflicts > 0) {
        --faults_.conflicts;
        lock.unlock();
        return Status(w, 409, "Conflict");
      }
      if (faults_.patchStatus != 0) {
        // Copied while the lock is held, because faults_ may change once it is released. The
        // reason sent is "Forbidden" whatever the code.
        const int code = faults_.patchStatus;
        lock.unlock();
        return Status(w, code, "Forbidden");
      }
    }
    // Hits creations alone, so a test can let the patch find nothing and then have the follow-up
    // creation refused.
    if (req.method == "POST" && faults_.forbidCreates) {
      lock.unlock();
      return Status(w, 403, "Forbidden");
    }
    lock.unlock();
    api_->Handle(req, w);
  }

  std::unique_ptr<k::ApiServer> api_;
  std::unique_ptr<http::Server> server_;
  std::mutex mu_;
  Faults faults_;
  Strings seen_;
  std::string lastPatch_;
};

// The collection's path, to which creations are posted. Patches go to the same path with
// "/orvane-roles" added.
const std::string kRolesPath = "/apis/orvane.io/v1alpha1/namespaces/orvane-system/orvaneroleses";

// Puts the language where the service looks for it, in the incoming request metadata. A plain
// background context has none and reads as zh-CN.
Context WithLanguage(const std::string& header) {
  IncomingMetadata md;
  md.md.Set("grpcgateway-accept-language", header);
  return Context::Background().WithValue(std::move(md));
}

// Takes product, resource and action in the order of the stored text, while the record lists them
// the other way round: Perm("orvane", "role", "get") becomes {"get", "role", "orvane"}.
roleapi::Permission Perm(std::string qproduct, std::string resource, std::string action) {
  return {std::move(action), std::move(resource), std::move(qproduct)};
}

// One role's tree on one line: "product/localized C:category/localized
// R:resource/localized action/localized ...", products separated by " | ".
std::string Render(const roleapi::GetRoleResponse& r) {
  // Empty names stay visible, so an uncategorised resource shows as "C:/" and a missing
  // translation as "user/". The order is kept, which makes each comparison a check of the order as
  // well. A role without permissions renders as "".
  std::string out;
  for (const auto& p : r.qproduct_perms) {
    if (!out.empty()) out += " | ";
    out += p.qproduct.qproduct + "/" + p.qproduct.localized_name;
    for (const auto& c : p.category_perms) {
      out += " C:" + c.category.name + "/" + c.category.localized_name;
      for (const auto& res : c.resource_perms) {
        out += " R:" + res.resource_type.name + "/" + res.resource_type.localized_name;
        for (const auto& a : res.actions) out += " " + a.name + "/" + a.localized_name;
      }
    }
  }
  return out;
}

// Fixture that joins the real stores, the real catalogue, the two fakes and a Kubernetes front of
// its own for each test, so request counts start from zero. The suite is run against each database
// engine.
class RoleServiceTest : public testsupport::ServiceDbTest {
 protected:
  void SetUp() override {
    ServiceDbTest::SetUp();
    // A fatal assertion in the base set-up returns from that function only; without this line the
    // stores would be built on a database that may not be there.
    if (HasFatalFailure()) return;
    roles_ = std::make_shared<repository::RoleDBRepository>(db_);
    platform_ = std::make_shared<repository::MembersRolesDBRepository>(db_);
    folders_ = std::make_shared<repository::FolderAuthzDBRepository>(db_);
    catalogue_ = Catalogue();
    // Comes last because the service copies the store pointers when it is built.
    svc_ = ServiceAt(kube_.url());
  }

  // A service over the fixture's stores but with a chosen API address, so one test can point it at
  // an address where nothing answers.
  std::shared_ptr<RoleService> ServiceAt(const std::string& kubeUrl) {
    kube::RestConfig cfg;
    cfg.host = kubeUrl;
    // By the convention of Kubernetes clients a negative rate means no throttling, so the retries
    // are not slowed down by the client itself.
    cfg.qps = -1;
    auto cs = crd::client::Clientset::NewForConfig(cfg);
    // Not a fatal assertion, since those work only in functions returning void. If the client
    // could not be made, the service gets a null one and its trigger reports that.
    EXPECT_TRUE(cs) << cs.error().text();
    // The feature gates may be null because no operation of the service reads them.
    return NewRoleService(cs.value_or(nullptr), roles_, platform_, folders_, catalogue_, nav_, versions_, nullptr);
  }

  // A role written straight into the store.
  void Store(const std::string& name, const std::string& type, const std::string& scope,
             const std::string& permissions, const std::string& description = "", int64_t createdMs = 0) {
    // Goes around the service's checks, which is how the tests plant rows that CreateRole would
    // refuse: system roles, unknown scopes and broken JSON.
    domain::Role r;
    r.Name = name;
    r.Type = type;
    r.AuthScope = scope;
    r.Permissions = permissions;
    r.Description = description;
    // Zero leaves both times unset for the store to deal with; a given value makes list order and
    // rendered times predictable.
    if (createdMs) r.CreatedAt = r.UpdatedAt = types::Time::NewTimeMS(createdMs);
    auto created = roles_->CreateRole(ctx_, r);
    ASSERT_TRUE(created) << created.error().text();
  }
  // For roles that must exist: the result is unwrapped without a check.
  domain::Role Stored(const std::string& name) {
    domain::Role key;
    key.Name = name;
    return roles_->GetRole(ctx_, key).value();
  }
  // The spec's trigger time of "orvane-roles", "" when the object is missing.
  std::string TriggerTime() {
    // Reads through the service's own client, so the value comes from the object as the API serves
    // it and not from the last patch body.
    auto obj = svc_->orvaneClient->OrvaneV1alpha1()->OrvaneRoleses("orvane-system").Get(ctx_, "orvane-roles");
    return obj ? obj->Spec.ChangeTriggeredTime : "";
  }
  // Grants a platform role. Each type other than "user" is treated as a group, and the member id
  // is the name with "id-" in front, which the listing tests compare with.
  void BindPlatform(const std::string& member, const std::string& type, const std::string& role) {
    auto r = type == "user" ? platform_->UpdateUserGlobalRoles(ctx_, "id-" + member, member, {role}, {})
                            : platform_->UpdateGroupGlobalRoles(ctx_, "id-" + member, member, {role}, {});
    ASSERT_TRUE(r) << r.error().text();
  }
  // Grants a folder or workspace role at a node; both kinds share this store. Node 1 is the
  // default, and the tests also use it as the parent for a new folder.
  void BindFolder(const std::string& member, const std::string& type, const std::string& role, int64_t node = 1) {
    auto r = folders_->Authorize(ctx_, {"id-" + member, member, type, node, {role}});
    ASSERT_TRUE(r) << r.error().text();
  }

  // English unless a test passes another context.
  const Context ctx_ = WithLanguage("en-US");
  // Declared ahead of svc_, so it is destroyed after the service whose client talks to it.
  KubeFront kube_;
  std::shared_ptr<repository::RoleDBRepository> roles_;
  std::shared_ptr<repository::MembersRolesDBRepository> platform_;
  std::shared_ptr<repository::FolderAuthzDBRepository> folders_;
  std::shared_ptr<repository::QProductResourcePermissionCacheRepository> catalogue_;
  std::shared_ptr<FakeNav> nav_ = std::make_shared<FakeNav>();
  std::shared_ptr<FakeVersions> versions_ = std::make_shared<FakeVersions>();
  std::shared_ptr<RoleService> svc_;
};

// --- The catalogue for the role editor

// Every action of a tree as "product/localized scope category/localized
// resource/localized action/localized tips=a|b".
Strings Flatten(const roleapi::ListAllPermissionsResponse& resp) {
  // One line per action lets a test look for a single entry without fixing the order or the rest
  // of the tree.
  Strings out;
  for (const auto& p : resp.qproduct_perms) {
    for (const auto& s : p.authscope_perms) {
      for (const auto& c : s.category_perms) {
        for (const auto& r : c.resource_perms) {
          for (const auto& a : r.actions) {
            std::string tips;
            // The separator goes in from the second tip on, so one tip reads "tips=Tip" and none
            // reads "tips=".
            for (const auto& t : a.action.tips) tips += (tips.empty() ? "" : "|") + t;
            out.push_back(p.qproduct.qproduct + "/" + p.qproduct.localized_name + " " +
                          std::string(domain::AuthScopeName(s.auth_scope)) + " " + c.category.name + "/" +
                          c.category.localized_name + " " + r.resource_type.name + "/" +
                          r.resource_type.localized_name + " " + a.action.name + "/" + a.action.localized_name +
                          " tips=" + tips);
          }
        }
      }
    }
  }
  return out;
}

TEST_P(RoleServiceTest, ListAllPermissionsLocalisesTheCatalogueInTheCallersLanguage) {
  auto has = [](const Strings& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  auto en = Flatten(svc_->ListAllPermissions(ctx_).value());
  // The action declares two tips, but the second has Chinese text alone and so does not appear in
  // English.
  EXPECT_TRUE(has(en, "orvane/Orvane platform iam/IAM role/Role orvane.role.get/Get tips=Tip")) << ::testing::PrintToString(en);
  // Unknown to the navigation: the product's own name.
  EXPECT_TRUE(has(en, "tovrela/tovrela platform ops/Ops job/Job tovrela.job.run/Run tips="));
  // No product is installed yet, so the category is left out even though the catalogue declares it
  // for platform.
  for (const auto& line : en) EXPECT_EQ(line.find("operation-management"), std::string::npos) << line;

  // No language reads zh-CN, with no fall-back for texts missing in it; the
  // operations category appears once its product is installed.
  versions_->installed = {"tovrela"};
  auto zh = Flatten(svc_->ListAllPermissions(Context::Background()).value());
  EXPECT_TRUE(has(zh, "orvane/平台 platform iam/身份 role/角色 orvane.role.get/查看 tips=提示|仅中文"))
      << ::testing::PrintToString(zh);
  // "user" has an English name only. The empty name after the slash shows that a missing Chinese
  // text is not filled from English.
  EXPECT_TRUE(has(zh, "orvane/平台 platform iam/身份 user/ orvane.user.get/查看 tips="));
  EXPECT_TRUE(has(zh, "orvane/平台 platform operation-management/ audit/ orvane.audit.get/查看 tips="));

  // The product names are required: when they cannot be read the whole list fails instead of
  // coming back without names.
  nav_->fail = true;
  EXPECT_EQ(svc_->ListAllPermissions(ctx_).error().text(), "navigation unavailable");
}

// --- One role's permissions

TEST_P(RoleServiceTest, GetRoleExpandsStoredPermissionsAgainstTheCatalogueOfTheRolesScope) {
  // The expected trees also pin the order. A wildcard yields actions by name (create, delete, get,
  // update), not as declared. Uncategorised resources lead; other categories follow their first
  // resource type, so "operation-management" with "audit" precedes "iam" with "role". That
  // category appears here although no product is installed.
  struct Case {
    const char* name;
    const char* scope;
    const char* permissions;
    std::string tree;
  } cases[] = {
      {"empty", "platform", "", ""},
      {"empty array", "platform", "[]", ""},
      {"action wildcard, platform", "platform", R"(["orvane.role.*"])",
       "orvane/Orvane C:iam/IAM R:role/Role orvane.role.create/Create orvane.role.delete/Delete orvane.role.get/Get "
       "orvane.role.update/Update"},
      {"action wildcard, folder", "folder", R"(["orvane.role.*"])",
       "orvane/Orvane C:iam/IAM R:role/Role orvane.role.get/Get orvane.role.update/Update"},
      {"everything, workspace", "workspace", R"(["*.*.*"])", "orvane/Orvane C:iam/IAM R:role/Role orvane.role.get/Get"},
      {"everything, platform", "platform", R"(["*.*.*"])",
       "orvane/Orvane C:/ R:orphan/ orvane.orphan.get/Get C:operation-management/Operations R:audit/ "
       "orvane.audit.get/Get C:iam/IAM R:role/Role orvane.role.create/Create orvane.role.delete/Delete "
       "orvane.role.get/Get orvane.role.update/Update R:user/User orvane.user.get/Get | "
       "tovrela/tovrela C:ops/Ops R:job/Job tovrela.job.run/Run"},
      {"malformed and undeclared are left out", "platform",
       R"(["orvane.role", "orvane.role.approve", "orvane.role.get.x", "nope.role.get", "orvane.user.get"])",
       "orvane/Orvane C:iam/IAM R:user/User orvane.user.get/Get"},
      {"undeclared in the scope", "workspace", R"(["orvane.role.update"])", ""},
      {"uncategorised first", "platform", R"(["orvane.role.get", "orvane.orphan.get"])",
       "orvane/Orvane C:/ R:orphan/ orvane.orphan.get/Get C:iam/IAM R:role/Role orvane.role.get/Get"},
      {"one resource group, repeats kept", "folder", R"(["orvane.role.*", "orvane.role.get"])",
       "orvane/Orvane C:iam/IAM R:role/Role orvane.role.get/Get orvane.role.update/Update orvane.role.get/Get"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Names run r0, r1 and so on in case order; r0, the role with empty permission text, is used
    // again after the loop.
    const std::string name = "r" + std::to_string(n++);
    // The fixed time must come back as decimal milliseconds in both time fields checked below.
    Store(name, "custom", c.scope, c.permissions, "", 1700000000123);
    // Restored before the assertions, so that their own output is not swallowed by the capture.
    log::testing::CaptureStderr capture;
    auto r = svc_->GetRole(ctx_, name);
    capture.Restore();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(Render(*r), c.tree);
    EXPECT_EQ(r->name, name);
    EXPECT_EQ(r->type, domain::GlobalRoleType::custom);
    EXPECT_EQ(r->scope, domain::ParseAuthScope(c.scope));
    EXPECT_EQ(r->created_at, "1700000000123");
    EXPECT_EQ(r->updated_at, "1700000000123");
    // The one case whose log is checked: "orvane.role" has two parts instead of three, so it is
    // reported and dropped while the valid "orvane.user.get" still appears.
    if (std::string(c.name) == "malformed and undeclared are left out") {
      EXPECT_NE(capture.Text().find("cannot format permisstion: orvane.role"), std::string::npos) << capture.Text();
    }
  }

  // The localised product names are read even for a role without
  // permissions.
  nav_->fail = true;
  // Role r0 has nothing to name, yet the call fails.
  EXPECT_EQ(svc_->GetRole(ctx_, "r0").error().text(), "navigation unavailable");
}

TEST_P(RoleServiceTest, GetRoleReadsTextsInTheRequestLanguageAndRefusesUnreadableRows) {
  Store("zh-only", "internal", "platform", R"(["orvane.role.get"])", R"({"zh-CN":"中文说明"})");
  // Takes the English product name away. Unlike a product missing from the navigation, which shows
  // its own name, one that is present without the language shows an empty name.
  nav_->names = {{"orvane", {{"zh-CN", "平台"}}}};

  // The role of a name (also what GET roles/check-role-name asks): one
  // statement, no transaction, found or not.
  for (const char* name : {"zh-only", "zz"}) {
    const db::StatementCounts before = db_->Counts();
    (void)svc_->GetRole(ctx_, name);
    // The difference leaves out the statements spent on storing the role.
    const db::StatementCounts ran = db_->Counts() - before;
    EXPECT_EQ(ran.statements, 1) << name;
    EXPECT_EQ(ran.transactions, 0) << name;
  }
  auto en = svc_->GetRole(ctx_, "zh-only").value();
  // The stored type "internal" comes back to callers as system.
  EXPECT_EQ(en.type, domain::GlobalRoleType::system);
  // The description has Chinese text alone, so the English reader gets an empty one and no error.
  EXPECT_EQ(en.description, "");
  EXPECT_EQ(Render(en), "orvane/ C:iam/IAM R:role/Role orvane.role.get/Get");
  auto zh = svc_->GetRole(Context::Background(), "zh-only").value();
  EXPECT_EQ(zh.description, "中文说明");
  EXPECT_EQ(Render(zh), "orvane/平台 C:iam/身份 R:role/角色 orvane.role.get/查看");

  // An unreadable description is logged and read as none.
  Store("bad-description", "custom", "platform", "[]", "not json");
  log::testing::CaptureStderr capture;
  // Unlike the bad scope, type and permissions tested below, a broken description does not fail
  // the call.
  auto r = svc_->GetRole(ctx_, "bad-description");
  capture.Restore();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->description, "");
  EXPECT_NE(capture.Text().find("parse"), std::string::npos) << capture.Text();

  // Three rows broken in one field each, so each failure below has a single cause.
  Store("bad-scope", "custom", "cluster", "[]");
  Store("bad-type", "builtin", "folder", "[]");
  Store("bad-perms", "custom", "folder", "{");
  EXPECT_EQ(svc_->GetRole(ctx_, "bad-scope").error().text(), "undefined authScope: cluster");
  EXPECT_EQ(svc_->GetRole(ctx_, "bad-type").error().text(), "undefined roleType: builtin");
  // Permission text that is not a JSON array fails the whole read; it is not taken for an empty
  // list.
  EXPECT_FALSE(svc_->GetRole(ctx_, "bad-perms"));
  // The not-found error keeps its identity through the service, so callers can test for it and
  // need not compare texts.
  EXPECT_TRUE(svc_->GetRole(ctx_, "ghost").error().Is(domain::ErrRoleRecordNotFound()));
}

// --- Writes

TEST_P(RoleServiceTest, CreateRoleStoresTheCheckedPermissionsAndTriggersTheRoleSnapshot) {
  // Taken before the call, so the trigger time can be shown to come from this write.
  const int64_t before = types::Time::Now().UnixMS();
  ASSERT_TRUE(svc_->CreateRole(ctx_, {"viewer", R"({"zh-CN":"看","en-US":"look"})", domain::AuthScope::platform,
                                      {Perm("orvane", "role", "get"), Perm("orvane", "role", "create")}}));
  auto stored = Stored("viewer");
  // Stored in request order: "get" stays in front of "create", where sorting would have swapped
  // them.
  EXPECT_EQ(stored.Permissions, R"(["orvane.role.get","orvane.role.create"])");
  EXPECT_EQ(stored.Type, "custom");
  EXPECT_EQ(stored.AuthScope, "platform");
  EXPECT_EQ(stored.Description, R"({"zh-CN":"看","en-US":"look"})");
  // The object was missing: the patch found nothing and the trigger made it.
  EXPECT_EQ(kube_.Requests(), (Strings{"PATCH " + kRolesPath + "/orvane-roles", "POST " + kRolesPath}));
  const std::string first = TriggerTime();
  ASSERT_FALSE(first.empty());
  // The time is plain decimal milliseconds, so it can be compared as a number.
  EXPECT_GE(std::stoll(first), before);

  // A role without permissions is valid and is stored as an empty array, not as empty text.
  ASSERT_TRUE(svc_->CreateRole(ctx_, {"nobody", "", domain::AuthScope::workspace, {}}));
  EXPECT_EQ(Stored("nobody").Permissions, "[]");
  EXPECT_EQ(Stored("nobody").AuthScope, "workspace");
  // The object exists by now, so the patch alone did the work: the time in its body is the time
  // the object holds.
  EXPECT_EQ(json::parse(kube_.LastPatch()),
            json::parse(R"([{"op":"replace","path":"/spec/changeTriggeredTime","value":")" + TriggerTime() + "\"}]"));
  // Not strictly greater, because both creates may fall within one millisecond.
  EXPECT_GE(std::stoll(TriggerTime()), std::stoll(first));
  // A patch and a post from the first create plus one patch from the second make three.
  EXPECT_EQ(kube_.Requests().size(), 3u);
}

TEST_P(RoleServiceTest, CreateRoleRefusesBadPermissionsAndWritesNothing) {
  // Two names already in use, one by a custom and one by a system role. Their rows are compared
  // again at the end to show that a refused create does not overwrite them.
  Store("taken", "custom", "platform", "[]");
  Store("Admin", "internal", "platform", R"(["*.*.*"])");
  // Grouped by the step that refuses: the dependency check, the making of the stored text, the
  // scope, the catalogue and at last the store.
  struct Case {
    const char* name;
    roleapi::CreateRoleRequest req;
    std::string error;  // exact, or a prefix when it ends with "…"
  } cases[] = {
      {"missing dependency", {"a", "", domain::AuthScope::platform, {Perm("orvane", "role", "create")}},
       "permission dependency error, authScope: platform, permission: …"},
      {"unknown action", {"b", "", domain::AuthScope::platform, {Perm("orvane", "role", "approve")}},
       R"(cannot match action. permission: action:"approve" resource_type:"role" qproduct:"orvane")"},
      {"unknown product", {"c", "", domain::AuthScope::platform, {Perm("nope", "role", "get")}},
       R"(cannot match action. permission: action:"get" resource_type:"role" qproduct:"nope")"},
      {"repeated", {"d", "", domain::AuthScope::platform, {Perm("orvane", "role", "get"), Perm("orvane", "role", "get")}},
       R"(action already exists: "orvane.role.get")"},
      {"wildcard resource", {"e", "", domain::AuthScope::platform, {Perm("orvane", "*", "get")}},
       R"(invalid permission. permission: action:"get" resource_type:"*" qproduct:"orvane")"},
      {"dotted resource", {"f", "", domain::AuthScope::folder, {Perm("orvane", "role.x", "get")}},
       R"(invalid permission. permission: action:"get" resource_type:"role.x" qproduct:"orvane")"},
      {"scope outside the enumeration", {"g", "", static_cast<domain::AuthScope>(7), {}}, "undefined authScope: 7"},
      // The product declares the action, but not for this resource type or
      // scope.
      {"platform permission in a workspace role", {"h", "", domain::AuthScope::workspace, {Perm("orvane", "user", "get")}},
       R"(permission is not declared for authScope workspace. permission: action:"get" resource_type:"user" qproduct:"orvane")"},
      {"platform action in a folder role", {"i", "", domain::AuthScope::folder, {Perm("orvane", "role", "delete")}},
       R"(permission is not declared for authScope folder. permission: action:"delete" resource_type:"role" qproduct:"orvane")"},
      {"unknown resource type", {"j", "", domain::AuthScope::platform, {Perm("orvane", "nosuch", "get")}},
       R"(permission is not declared for authScope platform. permission: action:"get" resource_type:"nosuch" qproduct:"orvane")"},
      {"action not declared for the resource type",
       {"k", "", domain::AuthScope::platform, {Perm("orvane", "role", "get"), Perm("orvane", "user", "delete")}},
       R"(permission is not declared for authScope platform. permission: action:"delete" resource_type:"user" qproduct:"orvane")"},
      // The store's own text (which quotes the key) never comes back.
      {"taken name", {"taken", "", domain::AuthScope::platform, {}}, "role already exists"},
      {"system role's name", {"Admin", "", domain::AuthScope::platform, {}}, "role already exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = svc_->CreateRole(ctx_, c.req);
    ASSERT_FALSE(r);
    // The mark is more than one byte in UTF-8, so its length is taken from the string itself and
    // not counted as 1.
    if (c.error.ends_with("…")) {
      EXPECT_TRUE(r.error().text().starts_with(c.error.substr(0, c.error.size() - std::string("…").size())))
          << r.error().text();
    } else {
      EXPECT_EQ(r.error().text(), c.error);
    }
    // These two names exist from the start, so their absence cannot be asked for.
    if (c.req.name != "taken" && c.req.name != "Admin") {
      EXPECT_FALSE(roles_->GetRole(ctx_, domain::Role{.Name = c.req.name}));
    }
  }
  // One check after the loop covers the cases together: a single trigger from any refused create
  // would show here.
  EXPECT_TRUE(kube_.Requests().empty());
  EXPECT_EQ(Stored("taken").Permissions, "[]");
  EXPECT_EQ(Stored("Admin").Permissions, R"(["*.*.*"])");
  EXPECT_EQ(Stored("Admin").Type, "internal");
}

TEST_P(RoleServiceTest, CreatesOfOneNameRacingLeaveOneRoleAndRefuseTheOthers) {
  // Released together: the key decides, so exactly one insert wins whatever
  // the interleaving, and every other create gets the refusal, not a
  // database failure.
  constexpr int kCreates = 8;
  // One slot per thread, sized beforehand, so the threads write without a lock and the vector
  // never moves.
  std::vector<Result<void>> results(kCreates);
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < kCreates; ++i) {
    // Takes the index by value, since the loop variable changes while the threads run; the rest is
    // shared by reference.
    threads.emplace_back([&, i] {
      {
        std::unique_lock l(mu);
        // Waits on the flag and not on the signal alone, so a thread that starts after the release
        // goes straight on. The lock ends with the block; held longer, it would make the creates
        // run one after another.
        cv.wait(l, [&] { return go; });
      }
      // The description carries the thread's number, which lets the surviving row be matched to
      // the create that reported success.
      results[i] = svc_->CreateRole(
          ctx_, {"racer", "{\"en-US\":\"" + std::to_string(i) + "\"}", domain::AuthScope::platform, {}});
    });
  }
  {
    std::lock_guard l(mu);
    // Set under the mutex, so that no thread can test the flag and then miss the notification.
    go = true;
  }
  cv.notify_all();
  // The results may be read only after the joins, which order the threads' writes before the reads
  // below.
  for (auto& t : threads) t.join();
  int won = -1, refused = 0;
  for (int i = 0; i < kCreates; ++i) {
    if (results[i]) {
      // A second winner would find won already set to an earlier index.
      EXPECT_EQ(won, -1) << "two creates of one name succeeded";
      won = i;
    } else {
      EXPECT_TRUE(results[i].error().Is(domain::ErrRoleAlreadyExists())) << results[i].error().text();
      EXPECT_EQ(results[i].error().text(), "role already exists");
      ++refused;
    }
  }
  ASSERT_NE(won, -1);
  // With eight creates, one wins and seven must be refused.
  EXPECT_EQ(refused, kCreates - 1);
  // The stored row is the winner's own, so no refused create has changed it afterwards.
  EXPECT_EQ(Stored("racer").Description, "{\"en-US\":\"" + std::to_string(won) + "\"}");
}

TEST_P(RoleServiceTest, UpdateRoleRewritesCustomRolesInTheirStoredScope) {
  Store("editor", "custom", "folder", R"(["orvane.role.get"])", R"({"zh-CN":"旧","en-US":"old"})");
  // The request has no scope field; both permissions are accepted because the catalogue declares
  // them for the folder scope the role was stored with.
  ASSERT_TRUE(svc_->UpdateRole(ctx_, {"editor", "", {Perm("orvane", "role", "get"), Perm("orvane", "role", "update")}}));
  EXPECT_EQ(Stored("editor").Permissions, R"(["orvane.role.get","orvane.role.update"])");
  // The empty description replaced the old text instead of leaving it in place.
  EXPECT_EQ(Stored("editor").Description, "");
  EXPECT_EQ(kube_.Requests().size(), 2u);  // patch of a missing object, then its creation

  // The opposite mix: a new description and no permissions, which empties the list. This state is
  // what the refused updates below must leave untouched.
  ASSERT_TRUE(svc_->UpdateRole(ctx_, {"editor", R"({"en-US":"new"})", {}}));
  EXPECT_EQ(Stored("editor").Permissions, "[]");
  EXPECT_EQ(Stored("editor").Description, R"({"en-US":"new"})");
  EXPECT_EQ(kube_.Requests().size(), 3u);

  Store("Folder Admin", "internal", "folder", R"(["orvane.role.*"])");
  // Errors are compared as prefixes, since the permission texts go on to quote the request.
  struct Case {
    const char* name;
    roleapi::UpdateRoleRequest req;
    std::string error;
  } cases[] = {
      {"system role", {"Folder Admin", "", {}}, "only update custom role"},
      {"dependency in the stored scope", {"editor", "", {Perm("orvane", "role", "update")}},
       "permission dependency error, authScope: folder"},
      {"unknown role", {"ghost", "", {}}, "record not found"},
      {"permission outside the stored scope", {"editor", "", {Perm("orvane", "user", "get")}},
       "permission is not declared for authScope folder. permission: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = svc_->UpdateRole(ctx_, c.req);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
  }
  // None of the four refusals changed a row, and the request count still stands at the three made
  // by the two accepted updates.
  EXPECT_EQ(Stored("editor").Permissions, "[]");
  EXPECT_EQ(Stored("Folder Admin").Permissions, R"(["orvane.role.*"])");
  EXPECT_EQ(kube_.Requests().size(), 3u);
}

TEST_P(RoleServiceTest, DeleteRoleRefusesBoundAndSystemRoles) {
  Store("p-bound", "custom", "platform", "[]");
  Store("f-bound", "custom", "folder", "[]");
  Store("w-bound", "custom", "workspace", "[]");
  Store("Admin", "internal", "platform", "[]");
  Store("Folder Viewer", "internal", "folder", "[]");
  Store("misbound", "custom", "workspace", "[]");
  Store("free", "custom", "workspace", "[]");
  // One binding for each way a role can be held: platform user, folder group and workspace user.
  BindPlatform("ann", "user", "p-bound");
  BindFolder("devs", "group", "f-bound");
  BindFolder("bob", "user", "w-bound");
  // "Admin" is both a system role and bound. Its expected error names the binding, so that check
  // comes first; "Folder Viewer" has no binding and meets the system-role refusal.
  BindPlatform("root", "user", "Admin");
  // A platform binding of a workspace role (made before grants checked the
  // scope) is a binding all the same.
  ASSERT_TRUE(tdb_->Execute("INSERT INTO members_roles (member_id, member_name, member_type, role_name) VALUES "
                            "('id-eve', 'eve', 'user', 'misbound')"));

  struct Case {
    const char* name;
    std::string error;  // "" deletes
  } cases[] = {
      {"p-bound", "role has been used. roleName: p-bound"},
      {"f-bound", "role has been used. roleName: f-bound"},
      {"w-bound", "role has been used. roleName: w-bound"},
      {"Admin", "role has been used. roleName: Admin"},
      {"misbound", "role has been used. roleName: misbound"},
      {"Folder Viewer", "cannot delete internal role"},
      {"ghost", "record not found"},
      {"free", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so the check on requests speaks of this delete alone.
    kube_.Clear();
    auto r = svc_->DeleteRole(ctx_, c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      // The row must really be gone, not merely reported as deleted.
      EXPECT_FALSE(roles_->GetRole(ctx_, domain::Role{.Name = c.name}));
      EXPECT_FALSE(kube_.Requests().empty());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      // A refused delete must not announce a change.
      EXPECT_TRUE(kube_.Requests().empty());
    }
  }
}

TEST_P(RoleServiceTest, WritesSucceedWhenTheKubernetesAPIIsUnreachable) {
  std::string closed;
  {
    // Opened and closed at once to obtain a local address whose server has stopped, so connections
    // to it fail.
    KubeFront gone;
    closed = gone.url();
  }
  // Only the service is replaced; the rows go to the same stores, so the result can be read back
  // as usual.
  svc_ = ServiceAt(closed);
  log::testing::CaptureStderr capture;
  auto created = svc_->CreateRole(ctx_, {"viewer", "", domain::AuthScope::platform, {Perm("orvane", "role", "get")}});
  // The three writes build on each other: update and delete can succeed only if the write before
  // them was kept despite its failed trigger.
  auto updated = svc_->UpdateRole(ctx_, {"viewer", "", {}});
  auto deleted = svc_->DeleteRole(ctx_, "viewer");
  capture.Restore();
  ASSERT_TRUE(created) << created.error().text();
  ASSERT_TRUE(updated) << updated.error().text();
  ASSERT_TRUE(deleted) << deleted.error().text();
  EXPECT_FALSE(roles_->GetRole(ctx_, domain::Role{.Name = "viewer"}));
  const std::string log = capture.Text();
  // Create and update log "failed" and delete logs "error", hence two searches.
  EXPECT_NE(log.find("trigger orvane roles change failed: failed to apply patch"), std::string::npos) << log;
  EXPECT_NE(log.find("trigger orvane roles change error: failed to apply patch"), std::string::npos) << log;
}

TEST_P(RoleServiceTest, TriggerRetriesConflictsOnly) {
  const std::string patch = "PATCH " + kRolesPath + "/orvane-roles", post = "POST " + kRolesPath;
  // The cases share one API object and must run in this order: the first creates it, and the later
  // ones rely on its being there.
  struct Case {
    const char* name;
    KubeFront::Faults faults;
    Strings requests;
    std::string error;  // prefix; "" succeeds
  } cases[] = {
      {"missing object is created", {}, {patch, post}, ""},
      {"patch of the existing object", {}, {patch}, ""},
      {"two conflicts", {.conflicts = 2}, {patch, patch, patch}, ""},
      {"conflicts throughout", {.conflicts = 9}, {patch, patch, patch, patch, patch},
       R"(failed to apply patch [{"op":"replace","path":"/spec/changeTriggeredTime","value":")"},
      {"refused patch", {.patchStatus = 403}, {patch}, R"(failed to apply patch [{"op":"replace")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Nine conflicts outlast the five attempts and leave four unused; setting the faults anew for
    // each case keeps those from reaching the next.
    kube_.Set(c.faults);
    kube_.Clear();
    auto r = svc_->TriggerOrvaneRolesChange(ctx_);
    // The exact list proves the number of attempts and also that neither a conflict nor a refusal
    // leads to a creation.
    EXPECT_EQ(kube_.Requests(), c.requests);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
      // The error quotes the whole patch, so the end of its body must stand right before the
      // resource name.
      EXPECT_NE(r.error().text().find("\"}] on orvaneroleses.orvane.io: "), std::string::npos) << r.error().text();
    }
  }

  // A creation refused after the object has gone.
  ASSERT_TRUE(svc_->orvaneClient->OrvaneV1alpha1()->OrvaneRoleses("orvane-system").Delete(ctx_, "orvane-roles"));
  kube_.Set({.forbidCreates = true});
  auto r = svc_->TriggerOrvaneRolesChange(ctx_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("failed to create orvaneroleses.orvane.io orvane-roles: "))
      << r.error().text();
}

// --- Listings and members

TEST_P(RoleServiceTest, ListRolesAndRoleNamesFollowTheStore) {
  // Times grow from row to row, so the expected order can come only from sorting: system roles
  // first, then custom ones from newest to oldest.
  Store("Admin", "internal", "platform", "[]", R"({"zh-CN":"管理员","en-US":"Administrator"})", 1000);
  Store("Folder Admin", "internal", "folder", "[]", "", 2000);
  Store("old", "custom", "platform", "[]", "", 3000);
  Store("new", "custom", "platform", "[]", "not json", 4000);
  Store("odd", "custom", "cluster", "[]", "", 5000);

  auto names = [](const domain::RolePage& p) {
    Strings out;
    for (const auto& r : p.Roles) out.push_back(r.Name);
    return out;
  };
  const db::StatementCounts before = db_->Counts();
  // Empty filters and a page size of -1 return all five rows.
  auto all = svc_->ListRoles(ctx_, "", "", "", 1, -1).value();
  EXPECT_EQ(names(all), (Strings{"Admin", "Folder Admin", "odd", "new", "old"}));
  EXPECT_EQ(all.Total, 5);
  auto custom = svc_->ListRoles(ctx_, "custom", "platform", "", 1, 1).value();
  // Two custom platform roles match. The page of one holds the newer, and the total still says 2.
  EXPECT_EQ(names(custom), (Strings{"new"}));
  EXPECT_EQ(custom.Total, 2);
  // Rows and total of a page come from one statement, no transaction.
  const db::StatementCounts listed = db_->Counts() - before;
  // Two list calls have run since the count was taken, one statement each.
  EXPECT_EQ(listed.statements, 2);
  EXPECT_EQ(listed.transactions, 0);
  // The search matches inside a name: "ew" finds "new".
  EXPECT_EQ(names(svc_->ListRoles(ctx_, "", "", "ew", 1, -1).value()), (Strings{"new"}));

  log::testing::CaptureStderr capture;
  auto picked = svc_->ListRoleNames(ctx_, "", 1, -1, "").value();
  capture.Restore();
  EXPECT_NE(capture.Text().find("cannot match AuthScope: cluster"), std::string::npos) << capture.Text();
  EXPECT_EQ(picked.Total, 5);  // the role left out is still counted
  // "odd" has a scope that no caller could be given, so "new" moves up to index 2.
  ASSERT_EQ(picked.Roles.size(), 4u);
  EXPECT_EQ(picked.Roles[0].Name, "Admin");
  EXPECT_EQ(picked.Roles[0].Description, "Administrator");
  EXPECT_EQ(picked.Roles[1].AuthScope, domain::AuthScope::folder);
  EXPECT_EQ(picked.Roles[2].Name, "new");
  // Text that is not JSON gives an empty description, and the role stays in the list.
  EXPECT_EQ(picked.Roles[2].Description, "");
  // Without a request language the Chinese text is read.
  EXPECT_EQ(svc_->ListRoleNames(Context::Background(), "", 1, -1, "platform")->Roles[0].Description, "管理员");
  EXPECT_EQ(svc_->ListRoleNames(ctx_, "", 1, -1, "folder")->Total, 1);
}

TEST_P(RoleServiceTest, MemberListingsRequireTheRolesScope) {
  // One role per scope, each named by its initial, so the refusals below are easy to follow.
  Store("p", "custom", "platform", "[]");
  Store("f", "custom", "folder", "[]");
  Store("w", "custom", "workspace", "[]");
  BindPlatform("ann", "user", "p");
  // Shares its first letters with "ann", so a search for "ann" must find two users and leave the
  // group out.
  BindPlatform("anna", "user", "p");
  BindPlatform("devs", "group", "p");
  BindFolder("bob", "user", "f");
  BindFolder("ops", "group", "w");

  auto platform = svc_->ListMembersByPlatformRole(ctx_, "p", "ann", 1, -1).value();
  EXPECT_EQ(platform.Total, 2);
  ASSERT_EQ(platform.Members.size(), 2u);
  EXPECT_EQ(platform.Members[0].MemberId, "id-ann");
  // Three bindings in pages of two leave one for the second page.
  EXPECT_EQ(svc_->ListMembersByPlatformRole(ctx_, "p", "", 2, 2)->Members.size(), 1u);

  auto folder = svc_->ListMembersFoldersByFolderRole(ctx_, "f", "", 1, -1).value();
  ASSERT_EQ(folder.Details.size(), 1u);
  EXPECT_EQ(folder.Details[0].MemberRoleFolder->MemberName, "bob");
  // The detail carries the folder itself next to the binding; node 1 is where BindFolder grants by
  // default.
  EXPECT_EQ(folder.Details[0].Folder->Id, 1);
  auto workspace = svc_->ListMembersWorkspacesByWorkspaceRole(ctx_, "w", "", 1, -1).value();
  ASSERT_EQ(workspace.Details.size(), 1u);
  EXPECT_EQ(workspace.Details[0].MemberRoleFolder->MemberType, "group");

  // Each listing is asked for a role of another scope and must refuse it by name instead of
  // returning an empty page.
  EXPECT_EQ(svc_->ListMembersByPlatformRole(ctx_, "w", "", 1, -1).error().text(), "w is not a platform roleName");
  EXPECT_EQ(svc_->ListMembersFoldersByFolderRole(ctx_, "p", "", 1, -1).error().text(), "p is not a folder role");
  EXPECT_EQ(svc_->ListMembersWorkspacesByWorkspaceRole(ctx_, "f", "", 1, -1).error().text(),
            "f is not a workspace role");
  // An unknown role fails in the lookup, before scopes are compared.
  EXPECT_EQ(svc_->ListMembersByPlatformRole(ctx_, "ghost", "", 1, -1).error().text(), "record not found");
}

TEST_P(RoleServiceTest, GetRoleMemberCountAddsBindingRowsOfBothTables) {
  Store("p", "custom", "platform", "[]");
  Store("f", "custom", "folder", "[]");
  BindPlatform("ann", "user", "p");
  BindPlatform("bob", "user", "p");
  BindPlatform("devs", "group", "p");
  // A second folder below node 1, so that one user can hold the same role in two places.
  auto child = repository::FolderDBRepository(db_).Create(ctx_, domain::Folder{.Name = "c", .Alias = "c"}, 1);
  ASSERT_TRUE(child) << child.error().text();
  BindFolder("ann", "user", "f");
  BindFolder("ann", "user", "f", child->Id);  // one user at two nodes counts twice
  BindFolder("ops", "group", "f");

  // "f" has two user rows, both of them ann's, and one group row, giving 2 and 1. "p" reaches the
  // same numbers from the platform table alone. "ghost" is stored nowhere and counts zero without
  // an error.
  struct Case {
    const char* role;
    int32_t users, groups;
  } cases[] = {{"p", 2, 1}, {"f", 2, 1}, {"ghost", 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    auto n = svc_->GetRoleMemberCount(ctx_, c.role).value();
    EXPECT_EQ(n.user_count, c.users);
    EXPECT_EQ(n.group_count, c.groups);
  }
}

// Runs each test of the suite once per database engine and puts the engine into the test's name,
// so a failure tells which store it came from.
INSTANTIATE_TEST_SUITE_P(Engines, RoleServiceTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<testsupport::Engine>>);

}  // namespace
}  // namespace orvane::service
