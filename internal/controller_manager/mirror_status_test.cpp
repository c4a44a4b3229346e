// The status arithmetic of the mirror controllers, without a server: the
// grouping, merging and replacement of member entries, the folder merge,
// the workspace lists, conditions kept one per type, failure recovery, and
// the reduction of product resources.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <stdexcept>

#include "internal/controller_manager/folders_authz_controller.h"
#include "internal/controller_manager/members_roles_controller.h"
#include "internal/controller_manager/qproduct_resource_controller.h"
#include "internal/controller_manager/reconcile_common.h"
#include "internal/controller_manager/workspace_controller.h"

namespace orvane::controller_manager {
namespace mirror_status_test {
namespace {

namespace crdv1 = ::orvane::crd::v1alpha1;
namespace crdv2 = ::orvane::crd::v1alpha2;
using nlohmann::json;

// Leaves SubjectId empty, so entries made from these rows are keyed by name and type, and the
// expected JSON has no memberId.
domain::RoleSubject Row(const std::string& name, const std::string& type, const std::string& role) {
  domain::RoleSubject s;
  s.SubjectName = name;
  s.SubjectType.value = type;
  s.Role->Name = role;
  return s;
}

// Comparing as JSON checks the serialized field names and the left-out empty fields along with the
// values.
json J(const std::vector<crdv1::MemberRoles>& v) { return json(v); }

// The four rows give the keys name:a-user, name:b-group, name:a-user and name:a-group. The third
// row joins the first entry although another member came between, and the group "a" gets an entry
// of its own.
TEST(MembersRolesStatus, GroupsRowsByMemberInOrderOfFirstAppearance) {
  auto out = transferMembersRolesStatus({Row("a", "user", "Admin"), Row("b", "group", "IAM Owner"),
                                         Row("a", "user", "Audit Owner"), Row("a", "group", "Admin")});
  EXPECT_EQ(J(out), json::parse(R"([
    {"memberType":"user","memberName":"a","roles":["Admin","Audit Owner"]},
    {"memberType":"group","memberName":"b","roles":["IAM Owner"]},
    {"memberType":"group","memberName":"a","roles":["Admin"]}])"));
  // No rows must give an empty array; comparing the dumped text tells it from null.
  EXPECT_EQ(J(transferMembersRolesStatus({})).dump(), "[]");
}

TEST(MembersRolesStatus, ReplacesOneMemberInPlaceDropsItWhenGoneAppendsItWhenNew) {
  // A user and a group share the name "a", so a match on the name alone would hit two entries and
  // show up in the cases below.
  const std::vector<crdv1::MemberRoles> current = {
      {"user", "a", {"Admin"}}, {"group", "a", {"IAM Owner"}}, {"user", "c", {"Audit Owner"}}};
  struct Case {
    std::string name, type;
    std::vector<domain::RoleSubject> rows;
    const char* want;
  };
  // The cases in turn: user "a" gets two roles in row order and keeps the first place; group "a"
  // has no rows and disappears while user "a" stays; the unlisted "d" goes to the end; an unlisted
  // member without rows adds nothing.
  const Case cases[] = {
      {"a", "user", {Row("a", "user", "Lodmir Owner"), Row("a", "user", "Admin")},
       R"([{"memberType":"user","memberName":"a","roles":["Lodmir Owner","Admin"]},
           {"memberType":"group","memberName":"a","roles":["IAM Owner"]},
           {"memberType":"user","memberName":"c","roles":["Audit Owner"]}])"},
      {"a", "group", {},
       R"([{"memberType":"user","memberName":"a","roles":["Admin"]},
           {"memberType":"user","memberName":"c","roles":["Audit Owner"]}])"},
      {"d", "user", {Row("d", "user", "Admin")},
       R"([{"memberType":"user","memberName":"a","roles":["Admin"]},
           {"memberType":"group","memberName":"a","roles":["IAM Owner"]},
           {"memberType":"user","memberName":"c","roles":["Audit Owner"]},
           {"memberType":"user","memberName":"d","roles":["Admin"]}])"},
      {"d", "user", {}, nullptr},  // unknown and without roles: unchanged
  };
  for (const auto& c : cases) {
    auto out = replaceMemberRolesStatus(c.name, c.type, current, c.rows);
    // A null want stands for the unchanged input list.
    EXPECT_EQ(J(out), c.want ? json::parse(c.want) : J(current)) << c.name << "-" << c.type;
  }
}

// Empty roles and an empty member id are both left out of the JSON, and a status without members
// serializes as an empty object, not as one with an empty members array.
TEST(MembersRolesStatus, AMemberWithoutRolesHasNoRolesKey) {
  crdv1::MembersRolesStatus s;
  s.Members = {{"user", "a", {}}};
  EXPECT_EQ(json(s), json::parse(R"({"members":[{"memberType":"user","memberName":"a"}]})"));
  EXPECT_EQ(json(crdv1::MembersRolesStatus{}), json::object());
}

TEST(FoldersAuthzStatus, RemovesEveryEntryOfTheGivenFoldersKeepingTheOthersInOrder) {
  const std::vector<crdv1::Folder> current = {
      {"user", "x", "Folder Admin", 5}, {"user", "y", "Folder Viewer", 2}, {"group", "z", "Folder Editor", 5},
      {"user", "w", "Folder Admin", 3}};
  // Only the folder number of the given entry counts. Its member "q" is not in the list at all,
  // yet both entries of folder 5 go, x and z, although z differs in type and role as well.
  auto out = removeSelfStatusMemberRoleFolderByFolders(current, {{"user", "q", "Folder Admin", 5}});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].MemberName, "y");
  EXPECT_EQ(out[1].MemberName, "w");
  // An empty folder list removes nothing.
  EXPECT_EQ(removeSelfStatusMemberRoleFolderByFolders(current, {}).size(), current.size());
}

// The whole list from the database, with unchanged folders kept in place.
TEST(FoldersAuthzStatus, MergeTakesEveryFolderFromTheDatabaseAndNamesTheChangedOnes) {
  // Folder 5 has two bindings, x and z, with y of folder 2 between them, so the cases can tell
  // whether a folder's entries keep their places or move together.
  const std::vector<crdv1::Folder> current = {
      {"user", "x", "Folder Admin", 5}, {"user", "y", "Folder Viewer", 2}, {"group", "z", "Folder Editor", 5},
      {"user", "w", "Folder Admin", 3}};
  // named is the folder passed as the one the request is about; changed lists the folders whose
  // bindings differ between current and fresh, whether named or not.
  struct Case {
    const char* name;
    std::vector<crdv1::Folder> fresh;
    int64_t named;
    std::vector<std::string> want;  // member names in order
    std::set<int64_t> changed;
  };
  // A folder that is neither named nor changed keeps its places, whatever order the rows come in.
  // A named or changed one leaves its places and goes to the end in the order read: naming 5 with
  // z read before x turns x, y, z, w into y, w, z, x. That move alone does not count as a change.
  // Folders are reported as changed when they lost their bindings (3 in the third case), are new
  // (8 in the fourth) or have another role for a member (5 in the fifth).
  const Case cases[] = {
      {"nothing changed, nothing named", {current[3], current[2], current[1], current[0]}, 9, {"x", "y", "z", "w"}, {}},
      {"the named folder moves last in the order read, even unchanged",
       {current[2], current[0], current[1], current[3]}, 5, {"y", "w", "z", "x"}, {}},
      {"a folder not named lost a binding", {current[0], current[1], current[2]}, 2, {"x", "z", "y"}, {3}},
      {"a revoked and a new folder, neither named",
       {current[0], current[2], current[3], {"user", "n", "Folder Admin", 8}}, 1, {"x", "z", "w", "n"}, {2, 8}},
      {"a folder's role changed", {{"user", "x", "Folder Viewer", 5}, current[1], current[2], current[3]}, 1,
       {"y", "w", "x", "z"}, {5}},
      {"everything revoked", {}, 1, {}, {2, 3, 5}},
  };
  for (const auto& c : cases) {
    // Filled by the merge through a reference, so each case starts with an empty set of its own.
    std::set<int64_t> changed;
    auto out = mergeFolderAuthzStatus(current, c.fresh, c.named, changed);
    std::vector<std::string> names;
    for (const auto& e : out) names.push_back(e.MemberName);
    EXPECT_EQ(names, c.want) << c.name;
    EXPECT_EQ(changed, c.changed) << c.name;
  }
}

TEST(MembersRolesStatus, MergeTakesEveryMemberFromTheDatabaseKeepingListedOnesInPlace) {
  const std::vector<crdv1::MemberRoles> current = {
      {"user", "a", {"Admin"}}, {"group", "a", {"IAM Owner"}}, {"user", "c", {"Audit Owner"}}};
  // The fresh list comes in the order d, c, a and lacks group "a". The result takes a and c in
  // their listed order, drops the group, and puts the new d last; the roles of c come from fresh,
  // which is why "Admin" now precedes "Audit Owner".
  auto out = mergeMembersRolesStatus(current, {{"user", "d", {"Admin"}},
                                               {"user", "c", {"Admin", "Audit Owner"}},
                                               {"user", "a", {"Admin"}}});
  EXPECT_EQ(J(out), json::parse(R"([
    {"memberType":"user","memberName":"a","roles":["Admin"]},
    {"memberType":"user","memberName":"c","roles":["Admin","Audit Owner"]},
    {"memberType":"user","memberName":"d","roles":["Admin"]}])"));
  // With no fresh entries the whole current list is dropped: current gives only the order, never
  // an entry.
  EXPECT_EQ(J(mergeMembersRolesStatus(current, {})).dump(), "[]");
}

TEST(WorkspaceStatus, AuthzSortsMembersByKeyAndKeepsRowOrderOfRoles) {
  // Leaves MemberId empty, so no member_id appears in the expected JSON.
  auto mrf = [](std::string name, std::string type, std::string role) {
    domain::MemberRoleFolder r;
    r.MemberName = std::move(name);
    r.MemberType = std::move(type);
    r.RoleName = std::move(role);
    return r;
  };
  // "a-group" < "b-user" < "b-user2" byte-wise; a repeated role stays twice.
  auto out = workspaceAuthzStatus({mrf("b", "user", "Workspace Viewer"), mrf("a", "group", "Workspace Admin"),
                                   mrf("b", "user2", "Workspace Editor"), mrf("b", "user", "Workspace Admin"),
                                   mrf("b", "user", "Workspace Admin")});
  // The rows start with "b", yet "a" comes out first. Only members are sorted: the roles of b-user
  // stay as read, with Viewer ahead of Admin.
  EXPECT_EQ(json(out), json::parse(R"([
    {"member_name":"a","member_type":"group","roles":["Workspace Admin"]},
    {"member_name":"b","member_type":"user","roles":["Workspace Viewer","Workspace Admin","Workspace Admin"]},
    {"member_name":"b","member_type":"user2","roles":["Workspace Editor"]}])"));
}

// The workspace's own bindings read as its part of `authz`: a folder role
// bound on the workspace itself as the workspace role of its level, other
// names unchanged, a repeated row once.
TEST(WorkspaceStatus, OwnAuthzNamesFolderRolesAsWorkspaceRolesAndDropsRepeats) {
  auto row = [](std::string name, std::string role) {
    domain::MemberRoleFolder r;
    r.MemberName = name;
    r.MemberType = "user";
    r.MemberId = "id-" + name;
    r.RoleName = std::move(role);
    return r;
  };
  // Covers each rule with one member: "b" has a folder role that is renamed and the name "Auditor"
  // that is kept, "a" has the same row twice and ends with one role, and "c" has two folder roles
  // of different levels that both stay. The rows begin with "b", so the result also shows the
  // sorting by member.
  auto out = workspaceOwnAuthzStatus({row("b", "Folder Viewer"), row("a", "Workspace Editor"), row("b", "Auditor"),
                                      row("a", "Workspace Editor"), row("c", "Folder Admin"),
                                      row("c", "Folder Editor")});
  EXPECT_EQ(json(out), json::parse(R"([
    {"member_name":"a","member_type":"user","roles":["Workspace Editor"],"member_id":"id-a"},
    {"member_name":"b","member_type":"user","roles":["Workspace Viewer","Auditor"],"member_id":"id-b"},
    {"member_name":"c","member_type":"user","roles":["Workspace Admin","Workspace Editor"],"member_id":"id-c"}])"));
}

// The entries carry the member's id, the key the authorizer matches: one
// entry per id; rows without an id (written before ids were recorded) stay
// apart by name, and a newcomer of the same name (another id) is another
// entry. Old objects without ids still read.
TEST(MirrorStatus, EntriesAreKeptPerMemberIdAndCarryIt) {
  auto row = [](std::string id, std::string name, std::string type, std::string role) {
    domain::RoleSubject s = Row(name, type, role);
    s.SubjectId = std::move(id);
    return s;
  };
  // Five rows with one name give four entries. The fourth row joins the first through id:u-1-user;
  // u-2 has another id, the third row has none and is keyed name:ann-user, and g-1 is a group.
  auto platform = transferMembersRolesStatus({row("u-1", "ann", "user", "Admin"), row("u-2", "ann", "user", "Auditor"),
                                              row("", "ann", "user", "IAM Owner"), row("u-1", "ann", "user", "Viewer"),
                                              row("g-1", "ann", "group", "Admin")});
  EXPECT_EQ(J(platform), json::parse(R"([
    {"memberType":"user","memberName":"ann","roles":["Admin","Viewer"],"memberId":"u-1"},
    {"memberType":"user","memberName":"ann","roles":["Auditor"],"memberId":"u-2"},
    {"memberType":"user","memberName":"ann","roles":["IAM Owner"]},
    {"memberType":"group","memberName":"ann","roles":["Admin"],"memberId":"g-1"}])"));
  // Merged by id too: the newcomer's entry does not take the old one's place.
  auto merged = mergeMembersRolesStatus({platform[1], platform[0]}, {platform[0], platform[1]});
  // Current lists u-2 before u-1 and fresh has them the other way round. Keyed by name, both would
  // share one key, the first current entry would take u-1 from fresh, and this check would fail.
  EXPECT_EQ(merged[0].MemberId, "u-2");
  EXPECT_EQ(merged[1].MemberId, "u-1");

  domain::MemberRoleFolder f;
  f.MemberId = "u-1";
  f.MemberName = "ann";
  f.MemberType = "user";
  f.RoleName = "Workspace Admin";
  // Differs from f only in id and role, so nothing but the id can keep the two entries apart.
  domain::MemberRoleFolder newcomer = f;
  newcomer.MemberId = "u-2";
  newcomer.RoleName = "Workspace Viewer";
  EXPECT_EQ(json(workspaceAuthzStatus({f, newcomer})), json::parse(R"([
    {"member_name":"ann","member_type":"user","roles":["Workspace Admin"],"member_id":"u-1"},
    {"member_name":"ann","member_type":"user","roles":["Workspace Viewer"],"member_id":"u-2"}])"));

  crdv1::MemberRoles old = json::parse(R"({"memberType":"user","memberName":"ann","roles":["Admin"]})");
  // A missing memberId reads as an empty string, which memberEntryKey treats as a member known by
  // name only.
  EXPECT_EQ(old.MemberId, "");
  crdv1::Folder binding = json::parse(R"({"memberType":"user","memberName":"ann","role":"Folder Admin","folderID":2,
                                         "memberId":"u-1"})");
  EXPECT_EQ(binding.MemberId, "u-1");
  // The id has to survive being read and written again, or a rewritten object would lose the key
  // of its bindings.
  EXPECT_EQ(json(binding)["memberId"], "u-1");
}

TEST(WorkspaceStatus, ResourcesCopyTheRowsAndEmptyListsAreLeftOut) {
  domain::WorkspaceResource row;
  row.QProduct = "lodmir";
  row.ResourceType = "cluster-namespace";
  row.ResourceScope = "c1";
  row.ResourceName = "ns1";
  // The quota is JSON held as text; the status carries it as a string with escaped quotes, not as
  // a nested object.
  row.QuotaHard = R"({"limits.cpu":"2"})";
  crdv1::WorkspaceStatus s;
  s.Resources = workspaceResourcesStatus({row});
  // The unset conditions are written as null, while the empty authz list has no key at all.
  EXPECT_EQ(json(s), json::parse(R"({"conditions":null,"resources":[{"qproduct":"lodmir",
    "resourceType":"cluster-namespace","resourceScope":"c1","resourceName":"ns1",
    "quotaHard":"{\"limits.cpu\":\"2\"}"}]})"));
  // Assigning an empty list has to remove the key again, not leave an empty array.
  s.Resources = workspaceResourcesStatus({});
  EXPECT_FALSE(json(s).contains("resources"));
  EXPECT_FALSE(json(s).contains("authz"));
}

TEST(Conditions, OneEntryPerTypeAndTheTransitionTimeMovesOnlyWithTheStatus) {
  // Starts without a value, so the first setCondition has to create the list itself.
  std::optional<std::vector<crd::meta::Condition>> conds;
  setCondition(conds, {"Calculated", "True", 0, "t1", "FolderModified", "m1"});
  setCondition(conds, {"Initialized", "True", 0, "t1", "Initialize", "init"});
  // The same type and status as the first call: reason and message are replaced in the existing
  // entry, but the time stays t1, because the status did not go from one value to another.
  setCondition(conds, {"Calculated", "True", 0, "t2", "FolderDeleted", "m2"});
  ASSERT_EQ(conds->size(), 2u);
  EXPECT_EQ((*conds)[0].reason, "FolderDeleted");
  EXPECT_EQ((*conds)[0].message, "m2");
  EXPECT_EQ((*conds)[0].lastTransitionTime, "t1");
  // Here the status goes from True to False, so the time moves to t3.
  setCondition(conds, {"Calculated", "False", 0, "t3", "Initialize", "m3"});
  EXPECT_EQ((*conds)[0].status, "False");
  EXPECT_EQ((*conds)[0].lastTransitionTime, "t3");
}

TEST(RecoverPanic, AnExceptionBecomesAnErrorOfThatRequest) {
  // The wrapped function is called twice, once throwing and once not, to show that one failed
  // request does not spoil the next.
  auto f = recoverPanic([](const Context&, const controller::Request& req) -> Result<controller::ReconcileResult> {
    if (req.name == "boom") throw std::runtime_error("index out of range");
    return controller::ReconcileResult{};
  });
  auto bad = f(Context::Background(), {"", "boom"});
  ASSERT_FALSE(bad);
  // The exception's own text is kept between the fixed prefix and suffix, so the cause can still
  // be read in the error.
  EXPECT_EQ(bad.error().text(), "panic: index out of range [recovered]");
  EXPECT_TRUE(f(Context::Background(), {"", "fine"}));
  // Pins the delay after a write conflict, which Reconcile returns as a result instead of an
  // error.
  EXPECT_EQ(conflictRequeue().requeue_after, std::chrono::seconds(10));
}

TEST(ProductResourceReduction, NamesTypesAndSubResourcesOfBothVersions) {
  auto v1 = json::parse(R"({"metadata":{"name":"meta-c1"},"spec":{"qproduct":"lodmir","type":"cluster",
    "subresources":{"type":"cluster-namespace","objects":[{"name":"ns1","quota":"{}"},{"name":"ns2"}]}}})")
                .get<crdv1::QProductResource>();
  // In this version the name comes from the metadata. The type is given once for the whole list of
  // sub-resources and is paired with each object's name; an object's quota plays no part in the
  // result.
  auto a = transferV1alpha1ToQProductResource(v1);
  EXPECT_EQ(a.Name, "meta-c1");
  EXPECT_EQ(a.Type, "cluster");
  EXPECT_EQ(a.SubResources, (std::set<std::pair<std::string, std::string>>{{"ns1", "cluster-namespace"},
                                                                             {"ns2", "cluster-namespace"}}));
  auto v2 = json::parse(R"({"metadata":{"name":"meta-m1"},"spec":{"qproduct":"mesh","type":"mesh","name":"m1",
    "subresources":{"type":"mesh-namespace","objects":[{"name":"ns1"}]}}})")
                .get<crdv2::QProductResource>();
  // In this version the name comes from the spec, so "m1" is expected although the metadata says
  // "meta-m1".
  auto b = transferV1alpha2ToQProductResource(v2);
  EXPECT_EQ(b.Name, "m1");
  EXPECT_EQ(b.SubResources, (std::set<std::pair<std::string, std::string>>{{"ns1", "mesh-namespace"}}));
  // An empty spec name stays empty; the metadata name does not take its place.
  v2.Spec.Name.clear();
  EXPECT_EQ(transferV1alpha2ToQProductResource(v2).Name, "");
}

}  // namespace
}  // namespace mirror_status_test
}  // namespace orvane::controller_manager
