// Permissions: "product.resource.action" texts such as "orvane.user.get",
// where a "*" stands for one or more characters other than ".". A wildcard
// permission compiles to an anchored RE2 pattern (linear-time matching, so
// texts from outside are safe to match), cached for the process.
//
//   Permission("orvane.user.*").NotMustRegex()   // ^orvane\.user\.[^.]+$
//   PermissionMatches("orvane.user.*", "orvane.user.get")  // true
//
// Also here: the enumerations of the console's APIs (GlobalPermission for
// platform rights, FolderPermission for folder and workspace rights) with
// their conversion tables, the fixed permission lists, and VerifyMode.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace re2 {
class RE2;
}

namespace orvane::types {

class Permission {
 public:
  Permission() = default;
  Permission(std::string text) : text_(std::move(text)) {}  // NOLINT: a permission is its text
  Permission(std::string_view text) : text_(text) {}        // NOLINT
  Permission(const char* text) : text_(text ? text : "") {} // NOLINT

  const std::string& String() const { return text_; }
  // The %v text of gofmt::Sprintf.
  const std::string& GoString() const { return text_; }
  // Whether the text holds a "*" anywhere.
  bool IsWildcard() const;
  // The anchored pattern of a wildcard permission: every "." escaped, every
  // "*" as [^.]+, other characters as they are. None (null) for a permission
  // without "*", and for one whose pattern does not compile (which is logged
  // as a warning "parse regex err: <error>" the first time).
  std::shared_ptr<const re2::RE2> NotMustRegex() const;

  friend bool operator==(const Permission&, const Permission&) = default;
  friend auto operator<=>(const Permission&, const Permission&) = default;

 private:
  std::string text_;
};

// An ordered list of permissions; duplicates are allowed.
using Permissions = std::vector<Permission>;

std::vector<std::string> StringSlice(const Permissions& ps);
Permissions ToPermissions(const std::vector<std::string>& texts);

// Whether a held permission (a role's) grants a required one: equal texts,
// a wildcard held permission whose pattern matches the required one, or a
// wildcard required permission whose pattern matches the held one.
bool PermissionMatches(const Permission& held, const Permission& required);

// How a list of required permissions is checked: "oneOf" means any one
// suffices; any other text (the empty one too) means all are required.
using VerifyMode = std::string;
inline constexpr std::string_view kVerifyModeOneOf = "oneOf";
inline bool IsOneOf(std::string_view mode) { return mode == kVerifyModeOneOf; }

// Checks `required` under `mode`, asking `granted` about each permission.
// Under "oneOf" an empty list is never satisfied; under all-of it always is.
template <class Granted>
bool VerifyPermissions(const Permissions& required, std::string_view mode, Granted&& granted) {
  if (IsOneOf(mode)) {
    for (const auto& p : required) {
      if (granted(p)) return true;
    }
    return false;
  }
  for (const auto& p : required) {
    if (!granted(p)) return false;
  }
  return true;
}

// Platform rights of the current-user API.
enum class GlobalPermission : int32_t {
  kUnknown = 0,
  kListUser = 1,
  kCreateUser = 2,
  kUpdateUser = 3,
  kDeleteUser = 4,
  kAuthorizeUser = 5,
  kListGroup = 6,
  kCreateGroup = 7,
  kUpdateGroup = 8,
  kDeleteGroup = 9,
  kUpdateGroupUser = 10,
  kAuthorizeGroup = 11,
  kGetRole = 12,
  kGetIdp = 17,
  kCreateIdp = 18,
  kUpdateIdp = 19,
  kDeleteIdp = 20,
  kGetAudit = 21,
  kDeleteAudit = 22,
  kGetSecurityPolicy = 23,
  kUpdateSecurityPolicy = 24,
  kGetSMTP = 25,
  kUpdateSMTP = 26,
  kGetAppearance = 27,
  kUpdateAppearance = 28,
  kGetWorkspace = 32,
  kGetAboutPlatform = 33,
  kDeleteRole = 34,
  kUpdateRole = 35,
  kCreateRole = 36,
  kAccountingAndBilling = 37,
  kReportManagement = 38,
  kGetClient = 39,
  kDeleteClient = 40,
  kUpdateClient = 41,
  kCreateClient = 42,
  kEditCluster = 43,
  kGetAccountingBilling = 44,
  kUpdateAccountingBilling = 45,
  kGetReportManagement = 46,
  kUpdateReportManagement = 47,
  kGetBillingSetting = 48,
  kUpdateBillingSetting = 49,
};

// Rights on a folder or workspace of the workspace API.
enum class FolderPermission : int32_t {
  kUnknown = 0,
  kCreateFolder = 1,
  kUpdateFolder = 2,
  kGetFolder = 3,
  kDeleteFolder = 4,
  kAuthorizeFolder = 5,
  kCreateWorkspace = 6,
  kUpdateWorkspace = 7,
  kGetWorkspace = 8,
  kDeleteWorkspace = 9,
  kAuthorizeWorkspace = 10,
  kResourceBindingWorkspace = 11,
  kUpdateResourceQuotaWorkspace = 12,
};

// The enumerator's name ("ListUser", "CreateFolder"; "Unknown" for 0 and for
// values without a row).
std::string_view GlobalPermissionName(GlobalPermission v);
std::string_view FolderPermissionName(FolderPermission v);

// The table's row for a permission; {kUnknown, false} when it has none.
std::pair<GlobalPermission, bool> PermissionToGlobalPermission(const Permission& p);
std::pair<FolderPermission, bool> PermissionToFolderPermission(const Permission& p);

// Each permission's value in order, skipping those without a row.
std::vector<GlobalPermission> GlobalPermissionSlice(const Permissions& ps);
std::vector<FolderPermission> WorkspacePermissionSlice(const Permissions& ps);

// The fixed lists: the platform permissions the current user's rights are
// computed over, the operation-management ones (checked "oneOf"), and the
// folder and workspace rights.
const Permissions& GlobalPermissions();
const Permissions& TovrelaPermissions();
const Permissions& FolderPermissions();
const Permissions& WorkspacePermissions();

}  // namespace orvane::types
