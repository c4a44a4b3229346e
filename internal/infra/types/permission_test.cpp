/*
 * Checks how dotted permission texts are compiled, matched, translated and combined. A text with a
 * star is turned into an anchored regular expression, and a match may find that star on the held
 * side or the required side. Other tests run texts through two lookup tables, global and folder,
 * that give a numbered enum value and from it a name. The fixed permission lists are then fed
 * through the same tables to show that the lists and the tables agree. The last test covers how a
 * list of required permissions is judged by a predicate under a mode text. The tests share no
 * fixture, but the compiled-pattern cache outlives a single call, which the first and the threaded
 * test rely on.
 */
#include "internal/infra/types/permission.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <set>
#include <thread>

namespace orvane::types {
namespace permission_test {
namespace {

// A star turns into [^.]+, so it covers one or more characters and cannot cross a dot, while the
// dots of the text itself are escaped. The anchors at both ends make the pattern cover the whole
// text. A text without a star has no pattern at all, hence the null result.
TEST(Permission, WildcardPatterns) {
  EXPECT_FALSE(Permission("orvane.user.get").IsWildcard());
  EXPECT_EQ(Permission("orvane.user.get").NotMustRegex(), nullptr);
  EXPECT_TRUE(Permission("orvane.user.*").IsWildcard());
  // Kept until the end of the test, where the pointer itself is compared with that of a second
  // lookup; equal pattern text alone would not show that the cache was used.
  auto re = Permission("orvane.user.*").NotMustRegex();
  // A fatal check, because the next line dereferences the pointer.
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->pattern(), R"(^orvane\.user\.[^.]+$)");
  EXPECT_EQ(Permission("*.*.*").NotMustRegex()->pattern(), R"(^[^.]+\.[^.]+\.[^.]+$)");
  // A pattern that does not compile gives none (and matches nothing).
  EXPECT_EQ(Permission("orvane.(user.*").NotMustRegex(), nullptr);
  // The unclosed parenthesis stops the pattern from compiling, and the failure must read as "no
  // match" even though the two texts agree up to the star.
  EXPECT_FALSE(PermissionMatches("orvane.(user.*", "orvane.(user.get"));
  // Cached: the same compiled pattern comes back.
  EXPECT_EQ(Permission("orvane.user.*").NotMustRegex(), re);
}

// The rows fix which side may carry the star and how far it reaches. A star wants at least one
// character, so "orvane.user.*" accepts "orvane.user.get" but refuses "orvane.user." with its
// empty last part, and it refuses "orvane.user.get.x" because the extra dot is out of its reach.
TEST(Permission, MatchesWildcardsInBothDirections) {
  struct Case {
    std::string_view held, required;
    bool want;
  };
  const Case cases[] = {
      {"orvane.user.get", "orvane.user.get", true},
      {"orvane.user.get", "orvane.user.create", false},
      {"orvane.user.*", "orvane.user.get", true},
      {"orvane.user.*", "orvane.user", false},
      {"orvane.user.*", "orvane.user.get.x", false},
      {"orvane.user.*", "orvane.user.", false},
      {"orvane.user.*", "orvane.group.get", false},
      {"orvane.user.*", "orvanexuser.get", false},  // the dot is literal
      {"*.*.*", "orvane.user.get", true},
      {"*.*.*", "lodmir.cluster.edit", true},
      {"*.*.*", "orvane.user", false},
      {"orvane.*.get", "orvane.workspace.get", true},
      {"orvane.user.get*", "orvane.user.getx", true},  // a star inside a part widens that part
      {"orvane.user.get*", "orvane.user.get", false},
      // The required permission may be the wildcard.
      {"orvane.user.get", "orvane.user.*", true},
      {"orvane.group.get", "orvane.user.*", false},
      {"lodmir.cluster.edit", "*.*.*", true},
      // Other characters keep their pattern meaning.
      {"orvane.a+.*", "orvane.aaa.x", true},
  };
  for (const auto& c : cases) {
    // Both texts are streamed into the message, since the line number alone would not tell which
    // row of the table failed.
    EXPECT_EQ(PermissionMatches(c.held, c.required), c.want) << c.held << " vs " << c.required;
  }
}

// There is no timer here: a matcher whose cost explodes would show up as a test that does not
// finish. Replacing the engine behind PermissionMatches with a backtracking one is what this
// guards against.
TEST(Permission, PathologicalPatternsStayLinear) {
  // Nested repetition that backtracking engines take exponential time on.
  const std::string input(100000, 'a');
  // The pattern needs a b and the text has none, so the answer can only be false, and a matcher
  // must rule out each way of dividing the long run of a's. The next line does the same with a
  // missing c and with the pattern on the required side.
  EXPECT_FALSE(PermissionMatches("(a*)*(a*)*b.*", input + "!"));
  EXPECT_FALSE(PermissionMatches(input + "!", "(a|aa)*c.*"));
  // A permission of a thousand wildcard parts against a thousand-part text.
  std::string many = "*", text = "x";
  // Both texts start with one part and gain 999 more, which gives 1000 parts on each side.
  for (int n = 1; n < 1000; ++n) {
    many += ".*";
    text += ".x";
  }
  EXPECT_TRUE(PermissionMatches(many, text));
  // The trailing dot opens a 1001st, empty part, which the end anchor refuses.
  EXPECT_FALSE(PermissionMatches(many, text + "."));
}

// Four threads look up 3000 patterns of their own each, 12000 in total, and between those keep
// asking for one shared pattern. Entries are therefore being added while other threads read the
// shared one.
TEST(Permission, CacheIsSafeAcrossThreadsAndBounded) {
  std::vector<std::thread> threads;
  std::atomic<int> matched{0};
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop variable changes while the threads
    // run. The counter can be captured by reference since it lives until after the joins.
    threads.emplace_back([t, &matched] {
      for (int n = 0; n < 3000; ++n) {
        // Shared and distinct texts, more than the cache holds in total.
        const std::string own = "p" + std::to_string(t) + "x" + std::to_string(n) + ".*.get";
        // Thread 0 at n = 5 matches "p0x5.*.get" against "p0x5.user.get". The counter grows only
        // when both matches succeed, so a pattern handed back for the wrong text would leave the
        // final total short.
        if (PermissionMatches(own, "p" + std::to_string(t) + "x" + std::to_string(n) + ".user.get") &&
            PermissionMatches("orvane.*.get", "orvane.user.get"))
          ++matched;
      }
    });
  }
  // Joining must come before the counter is read, and before the vector goes away: destroying a
  // thread that is still joinable ends the program.
  for (auto& th : threads) th.join();
  EXPECT_EQ(matched.load(), 4 * 3000);
}

// The conversions go element by element, with no sorting and no removal of repeats, so a caller
// can rely on positions lining up.
TEST(Permission, StringSliceKeepsOrderAndDuplicates) {
  const Permissions ps = {"b.b.b", "a.a.a", "b.b.b"};
  EXPECT_EQ(StringSlice(ps), (std::vector<std::string>{"b.b.b", "a.a.a", "b.b.b"}));
  EXPECT_EQ(ToPermissions({"x.y.z"}), (Permissions{"x.y.z"}));
  EXPECT_TRUE(StringSlice({}).empty());
}

TEST(Permission, ConversionTables) {
  struct GlobalCase {
    std::string_view permission;
    int value;
    std::string_view name;
  };
  // The values jump from 12 to 17 and from 28 to 32, so 42 rows span 1 to 49. They are written as
  // plain numbers, which means that renumbering an enumerator fails here even if the rest of the
  // code still agrees with itself.
  const GlobalCase globals[] = {
      {"orvane.user.get", 1, "ListUser"},
      {"orvane.user.create", 2, "CreateUser"},
      {"orvane.user.update", 3, "UpdateUser"},
      {"orvane.user.delete", 4, "DeleteUser"},
      {"orvane.user.authorize", 5, "AuthorizeUser"},
      {"orvane.group.get", 6, "ListGroup"},
      {"orvane.group.create", 7, "CreateGroup"},
      {"orvane.group.update", 8, "UpdateGroup"},
      {"orvane.group.delete", 9, "DeleteGroup"},
      {"orvane.group.userupdate", 10, "UpdateGroupUser"},
      {"orvane.group.authorize", 11, "AuthorizeGroup"},
      {"orvane.role.get", 12, "GetRole"},
      {"orvane.idp.get", 17, "GetIdp"},
      {"orvane.idp.create", 18, "CreateIdp"},
      {"orvane.idp.update", 19, "UpdateIdp"},
      {"orvane.idp.delete", 20, "DeleteIdp"},
      {"orvane.audit.get", 21, "GetAudit"},
      {"orvane.audit.delete", 22, "DeleteAudit"},
      {"orvane.securitypolicy.get", 23, "GetSecurityPolicy"},
      {"orvane.securitypolicy.update", 24, "UpdateSecurityPolicy"},
      {"orvane.smtp.get", 25, "GetSMTP"},
      {"orvane.smtp.update", 26, "UpdateSMTP"},
      {"orvane.appearance.get", 27, "GetAppearance"},
      {"orvane.appearance.update", 28, "UpdateAppearance"},
      {"orvane.workspace.get", 32, "GetWorkspace"},
      {"orvane.aboutplatform.get", 33, "GetAboutPlatform"},
      {"orvane.role.delete", 34, "DeleteRole"},
      {"orvane.role.update", 35, "UpdateRole"},
      {"orvane.role.create", 36, "CreateRole"},
      {"orvane.operation-management.accounting-billing", 37, "AccountingAndBilling"},
      {"orvane.operation-management.report-management", 38, "ReportManagement"},
      {"orvane.client.get", 39, "GetClient"},
      {"orvane.client.delete", 40, "DeleteClient"},
      {"orvane.client.update", 41, "UpdateClient"},
      {"orvane.client.create", 42, "CreateClient"},
      {"lodmir.cluster.edit", 43, "EditCluster"},
      {"orvane.accounting-billing.get", 44, "GetAccountingBilling"},
      {"orvane.accounting-billing.update", 45, "UpdateAccountingBilling"},
      {"orvane.report-management.get", 46, "GetReportManagement"},
      {"orvane.report-management.update", 47, "UpdateReportManagement"},
      {"orvane.billing-setting.get", 48, "GetBillingSetting"},
      {"orvane.billing-setting.update", 49, "UpdateBillingSetting"},
  };
  for (const auto& c : globals) {
    // Each row makes the full trip from text to value to name, so a row with the right number but
    // a wrong name is caught as well.
    auto [v, found] = PermissionToGlobalPermission(c.permission);
    EXPECT_TRUE(found) << c.permission;
    EXPECT_EQ(static_cast<int>(v), c.value) << c.permission;
    EXPECT_EQ(GlobalPermissionName(v), c.name);
  }
  struct FolderCase {
    std::string_view permission;
    int value;
    std::string_view name;
  };
  // "orvane.workspace.get" has a row in both tables, with value 32 in the global one and 8 here. A
  // number therefore means nothing without knowing which table it came from.
  const FolderCase folders[] = {
      {"orvane.folder.create", 1, "CreateFolder"},
      {"orvane.folder.update", 2, "UpdateFolder"},
      {"orvane.folder.get", 3, "GetFolder"},
      {"orvane.folder.delete", 4, "DeleteFolder"},
      {"orvane.folder.authorize", 5, "AuthorizeFolder"},
      {"orvane.folder.createworkspace", 6, "CreateWorkspace"},
      {"orvane.workspace.update", 7, "UpdateWorkspace"},
      {"orvane.workspace.get", 8, "GetWorkspace"},
      {"orvane.workspace.delete", 9, "DeleteWorkspace"},
      {"orvane.workspace.authorize", 10, "AuthorizeWorkspace"},
      {"orvane.workspace.resourcebinding", 11, "ResourceBindingWorkspace"},
      {"orvane.workspace.updateresourcequota", 12, "UpdateResourceQuotaWorkspace"},
  };
  for (const auto& c : folders) {
    auto [v, found] = PermissionToFolderPermission(c.permission);
    EXPECT_TRUE(found) << c.permission;
    EXPECT_EQ(static_cast<int>(v), c.value) << c.permission;
    EXPECT_EQ(FolderPermissionName(v), c.name);
  }

  // Without a row: found is false and the value Unknown (also for texts of a
  // row's length that end as it does).
  for (std::string_view p : {"orvane.folder.get", "orvane.user.*", "", "xrvane.user.get", "orvane.user.ge", "t"}) {
    // "orvane.folder.get" misses because its row is in the folder table, and "orvane.user.*"
    // misses because the lookup takes texts literally and does not expand a star to the rows it
    // would match.
    EXPECT_EQ(PermissionToGlobalPermission(p), std::make_pair(GlobalPermission::kUnknown, false)) << p;
  }
  EXPECT_EQ(PermissionToFolderPermission("orvane.user.get"), std::make_pair(FolderPermission::kUnknown, false));
  EXPECT_EQ(GlobalPermissionName(GlobalPermission::kUnknown), "Unknown");
  // 13 lies in the gap between 12 and 17, so a number without a row gets the fallback name too.
  EXPECT_EQ(GlobalPermissionName(static_cast<GlobalPermission>(13)), "Unknown");
}

// Texts without a row are dropped rather than turned into kUnknown, so the result can be shorter
// than the input and its positions need not line up. Repeats of a known text are kept.
TEST(Permission, SlicesSkipPermissionsWithoutARow) {
  EXPECT_EQ(GlobalPermissionSlice({"orvane.user.get", "orvane.folder.get", "orvane.user.get"}),
            (std::vector<GlobalPermission>{GlobalPermission::kListUser, GlobalPermission::kListUser}));
  EXPECT_EQ(WorkspacePermissionSlice({"orvane.workspace.get"}),
            (std::vector<FolderPermission>{FolderPermission::kGetWorkspace}));
  EXPECT_TRUE(GlobalPermissionSlice({}).empty());
}

TEST(Permission, FixedListsMapOntoTheTables) {
  EXPECT_EQ(GlobalPermissions().size(), 36u);
  EXPECT_EQ(GlobalPermissions().front(), Permission("orvane.user.get"));
  EXPECT_EQ(GlobalPermissions().back(), Permission("lodmir.cluster.edit"));
  EXPECT_EQ(TovrelaPermissions().size(), 6u);
  // Every platform and operation-management permission has exactly one value,
  // and together they use every value of the table.
  Permissions all = GlobalPermissions();
  // begin and end come from two separate calls, so the function has to return a reference to one
  // lasting list; returning by value would pair iterators of two different lists.
  all.insert(all.end(), TovrelaPermissions().begin(), TovrelaPermissions().end());
  const auto values = GlobalPermissionSlice(all);
  // Equal sizes show that no text was skipped for lack of a row. The set on the next line then
  // shows that no two texts share a value: 36 + 6 = 42.
  EXPECT_EQ(values.size(), all.size());
  EXPECT_EQ(std::set<GlobalPermission>(values.begin(), values.end()).size(), 42u);

  // Folder then workspace rights give 1..12 in order.
  Permissions scoped = FolderPermissions();
  scoped.insert(scoped.end(), WorkspacePermissions().begin(), WorkspacePermissions().end());
  const auto scoped_values = WorkspacePermissionSlice(scoped);
  // Fatal, because the loop below indexes twelve elements.
  ASSERT_EQ(scoped_values.size(), 12u);
  for (int n = 0; n < 12; ++n) EXPECT_EQ(static_cast<int>(scoped_values[n]), n + 1);
}

// Only the exact text "oneOf" asks for a single held permission; the other mode texts tried here
// require the whole list. That decides the empty list: under oneOf nothing is held, so it fails,
// while requiring all of nothing succeeds.
TEST(Permission, VerifyModes) {
  auto holds = [](const Permission& p) { return p.String() == "a.b.c"; };
  EXPECT_FALSE(VerifyPermissions({}, kVerifyModeOneOf, holds));
  EXPECT_TRUE(VerifyPermissions({}, "", holds));
  EXPECT_TRUE(VerifyPermissions({"x.y.z", "a.b.c"}, "oneOf", holds));
  EXPECT_FALSE(VerifyPermissions({"x.y.z", "a.b.c"}, "", holds));
  EXPECT_FALSE(VerifyPermissions({"x.y.z", "a.b.c"}, "oneof", holds)) << "only the exact text selects oneOf";
  EXPECT_TRUE(VerifyPermissions({"a.b.c", "a.b.c"}, "allOf", holds));
}

}  // namespace
}  // namespace permission_test
}  // namespace orvane::types
