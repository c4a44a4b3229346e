// The permission-to-enumeration tables of the console's APIs and the fixed
// permission lists. All are built on first use and never change.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "internal/infra/types/permission.h"

namespace orvane::types {
namespace {

// One line of a table: a permission text, its enumeration value and the value's printed name. Both
// tables below fill the views from string literals, which last for the whole program, so a name
// handed out from a row never dangles.
template <class E>
struct Row {
  std::string_view permission;
  E value;
  std::string_view name;
};

using G = GlobalPermission;
// Each row needs a text of its own, since a lookup by text returns a single row. Values 13 to 16
// and 29 to 31 have no row.
constexpr Row<G> kGlobalRows[] = {
    {"orvane.user.get", G::kListUser, "ListUser"},
    {"orvane.user.create", G::kCreateUser, "CreateUser"},
    {"orvane.user.update", G::kUpdateUser, "UpdateUser"},
    {"orvane.user.delete", G::kDeleteUser, "DeleteUser"},
    {"orvane.user.authorize", G::kAuthorizeUser, "AuthorizeUser"},
    {"orvane.group.get", G::kListGroup, "ListGroup"},
    {"orvane.group.create", G::kCreateGroup, "CreateGroup"},
    {"orvane.group.update", G::kUpdateGroup, "UpdateGroup"},
    {"orvane.group.delete", G::kDeleteGroup, "DeleteGroup"},
    {"orvane.group.userupdate", G::kUpdateGroupUser, "UpdateGroupUser"},
    {"orvane.group.authorize", G::kAuthorizeGroup, "AuthorizeGroup"},
    {"orvane.role.get", G::kGetRole, "GetRole"},
    {"orvane.idp.get", G::kGetIdp, "GetIdp"},
    {"orvane.idp.create", G::kCreateIdp, "CreateIdp"},
    {"orvane.idp.update", G::kUpdateIdp, "UpdateIdp"},
    {"orvane.idp.delete", G::kDeleteIdp, "DeleteIdp"},
    {"orvane.audit.get", G::kGetAudit, "GetAudit"},
    {"orvane.audit.delete", G::kDeleteAudit, "DeleteAudit"},
    {"orvane.securitypolicy.get", G::kGetSecurityPolicy, "GetSecurityPolicy"},
    {"orvane.securitypolicy.update", G::kUpdateSecurityPolicy, "UpdateSecurityPolicy"},
    {"orvane.smtp.get", G::kGetSMTP, "GetSMTP"},
    {"orvane.smtp.update", G::kUpdateSMTP, "UpdateSMTP"},
    {"orvane.appearance.get", G::kGetAppearance, "GetAppearance"},
    {"orvane.appearance.update", G::kUpdateAppearance, "UpdateAppearance"},
    {"orvane.workspace.get", G::kGetWorkspace, "GetWorkspace"},
    {"orvane.aboutplatform.get", G::kGetAboutPlatform, "GetAboutPlatform"},
    {"orvane.role.delete", G::kDeleteRole, "DeleteRole"},
    {"orvane.role.update", G::kUpdateRole, "UpdateRole"},
    {"orvane.role.create", G::kCreateRole, "CreateRole"},
    {"orvane.operation-management.accounting-billing", G::kAccountingAndBilling, "AccountingAndBilling"},
    {"orvane.operation-management.report-management", G::kReportManagement, "ReportManagement"},
    {"orvane.client.get", G::kGetClient, "GetClient"},
    {"orvane.client.delete", G::kDeleteClient, "DeleteClient"},
    {"orvane.client.update", G::kUpdateClient, "UpdateClient"},
    {"orvane.client.create", G::kCreateClient, "CreateClient"},
    {"lodmir.cluster.edit", G::kEditCluster, "EditCluster"},
    {"orvane.accounting-billing.get", G::kGetAccountingBilling, "GetAccountingBilling"},
    {"orvane.accounting-billing.update", G::kUpdateAccountingBilling, "UpdateAccountingBilling"},
    {"orvane.report-management.get", G::kGetReportManagement, "GetReportManagement"},
    {"orvane.report-management.update", G::kUpdateReportManagement, "UpdateReportManagement"},
    {"orvane.billing-setting.get", G::kGetBillingSetting, "GetBillingSetting"},
    {"orvane.billing-setting.update", G::kUpdateBillingSetting, "UpdateBillingSetting"},
};

using F = FolderPermission;
// "orvane.workspace.get" is in both tables with different values, 32 in the global one and 8 here,
// so a number means nothing without its enumeration.
constexpr Row<F> kFolderRows[] = {
    {"orvane.folder.create", F::kCreateFolder, "CreateFolder"},
    {"orvane.folder.update", F::kUpdateFolder, "UpdateFolder"},
    {"orvane.folder.get", F::kGetFolder, "GetFolder"},
    {"orvane.folder.delete", F::kDeleteFolder, "DeleteFolder"},
    {"orvane.folder.authorize", F::kAuthorizeFolder, "AuthorizeFolder"},
    {"orvane.folder.createworkspace", F::kCreateWorkspace, "CreateWorkspace"},
    {"orvane.workspace.update", F::kUpdateWorkspace, "UpdateWorkspace"},
    {"orvane.workspace.get", F::kGetWorkspace, "GetWorkspace"},
    {"orvane.workspace.delete", F::kDeleteWorkspace, "DeleteWorkspace"},
    {"orvane.workspace.authorize", F::kAuthorizeWorkspace, "AuthorizeWorkspace"},
    {"orvane.workspace.resourcebinding", F::kResourceBindingWorkspace, "ResourceBindingWorkspace"},
    {"orvane.workspace.updateresourcequota", F::kUpdateResourceQuotaWorkspace, "UpdateResourceQuotaWorkspace"},
};

// The rows by permission text, in an open-addressed table of four times as
// many slots as rows. A handler converts a whole granted list at a time, so
// the hash is cheap (the text's length and its last eight bytes, where the
// texts differ: they share their first bytes) and a hit is confirmed by
// comparing the full text.
template <class E>
class PermissionIndex {
 public:
  // The 42 global rows give 4 * 42 = 168, rounded up to 256 slots; the 12 folder rows give 48 and
  // so 64. The power of two is what lets "& (size - 1)" wrap an index. Slots keep pointers into
  // `rows`, which must outlive the index.
  template <size_t N>
  explicit PermissionIndex(const Row<E> (&rows)[N]) : slots_(std::bit_ceil(4 * N)) {
    for (const auto& r : rows) {
      // A row whose slot is taken goes to the next free one. Texts aren't compared here: of two
      // rows with the same text both would be stored, and Find would return the earlier.
      size_t i = SlotOf(r.permission);
      while (slots_[i].row != nullptr) i = (i + 1) & (slots_.size() - 1);
      slots_[i].row = &r;
    }
  }

  // Follows the same probe path as the constructor. It ends because at least three quarters of the
  // slots are empty, and an empty slot on the path means the text has no row.
  const Row<E>* Find(std::string_view text) const {
    for (size_t i = SlotOf(text);; i = (i + 1) & (slots_.size() - 1)) {
      const Row<E>* row = slots_[i].row;
      if (row == nullptr || row->permission == text) return row;
    }
  }

 private:
  struct Slot {
    const Row<E>* row = nullptr;
  };

  size_t SlotOf(std::string_view text) const {
    uint64_t tail = 0;
    // A text shorter than eight bytes is copied whole and the rest of `tail` stays zero; an empty
    // one hashes to slot 0. For "orvane.user.get" the tail is "user.get".
    const size_t n = std::min<size_t>(text.size(), 8);
    std::memcpy(&tail, text.data() + text.size() - n, n);
    // The length is mixed in to separate texts with the same ending, such as
    // "orvane.accounting-billing.update" and "orvane.billing-setting.update", which both end in
    // "g.update".
    const uint64_t h = (tail ^ (text.size() * 0x9e3779b97f4a7c15ULL)) * 0xff51afd7ed558ccdULL;
    // The low bits of a product depend only on the low bits of its factors, so the slot comes from
    // the upper half, where more of the text has been mixed in.
    return static_cast<size_t>(h >> 32) & (slots_.size() - 1);
  }

  std::vector<Slot> slots_;
};

template <class E, size_t N>
std::pair<E, bool> Lookup(const Row<E> (&rows)[N], const Permission& p) {
  // Built once for each pair of E and N, from the `rows` of the first call; concurrent first calls
  // wait for it. The array itself isn't part of that key: another table with the same enumeration
  // and row count would get the first one's index. Later calls only read, so they need no lock.
  static const PermissionIndex<E> index(rows);
  if (const Row<E>* row = index.Find(p.String())) return {row->value, true};
  return {E::kUnknown, false};
}

// Scans the rows by value, as the index covers only texts. kUnknown and gaps such as 13 match no
// row and fall through to "Unknown".
template <class E, size_t N>
std::string_view NameOf(const Row<E> (&rows)[N], E v) {
  for (const auto& r : rows) {
    if (r.value == v) return r.name;
  }
  return "Unknown";
}

}  // namespace

std::string_view GlobalPermissionName(GlobalPermission v) { return NameOf(kGlobalRows, v); }
std::string_view FolderPermissionName(FolderPermission v) { return NameOf(kFolderRows, v); }

std::pair<GlobalPermission, bool> PermissionToGlobalPermission(const Permission& p) { return Lookup(kGlobalRows, p); }
std::pair<FolderPermission, bool> PermissionToFolderPermission(const Permission& p) { return Lookup(kFolderRows, p); }

// Only exact texts match, so wildcards are dropped: {"orvane.user.get", "orvane.user.*",
// "orvane.role.get"} gives {kListUser, kGetRole}. Duplicates in the input stay duplicates.
std::vector<GlobalPermission> GlobalPermissionSlice(const Permissions& ps) {
  std::vector<GlobalPermission> out;
  out.reserve(ps.size());
  for (const auto& p : ps) {
    if (auto [v, found] = PermissionToGlobalPermission(p); found) out.push_back(v);
  }
  return out;
}

// Covers folder rights as well as workspace ones, as both kinds share kFolderRows.
std::vector<FolderPermission> WorkspacePermissionSlice(const Permissions& ps) {
  std::vector<FolderPermission> out;
  for (const auto& p : ps) {
    if (auto [v, found] = PermissionToFolderPermission(p); found) out.push_back(v);
  }
  return out;
}

// Holds the texts of kGlobalRows except the six in TovrelaPermissions. Nothing derives these lists
// from the table, so a new row doesn't show up here by itself.
const Permissions& GlobalPermissions() {
  static const Permissions list = {
      "orvane.user.get", "orvane.user.create", "orvane.user.update", "orvane.user.delete", "orvane.user.authorize",
      "orvane.group.get", "orvane.group.create", "orvane.group.update", "orvane.group.delete",
      "orvane.group.userupdate", "orvane.group.authorize", "orvane.role.get", "orvane.role.delete",
      "orvane.role.update", "orvane.role.create", "orvane.idp.get", "orvane.idp.create", "orvane.idp.update",
      "orvane.idp.delete", "orvane.audit.get", "orvane.audit.delete", "orvane.securitypolicy.get",
      "orvane.securitypolicy.update", "orvane.smtp.get", "orvane.smtp.update", "orvane.appearance.get",
      "orvane.appearance.update", "orvane.workspace.get", "orvane.aboutplatform.get",
      "orvane.operation-management.accounting-billing", "orvane.operation-management.report-management",
      "orvane.client.get", "orvane.client.delete", "orvane.client.update", "orvane.client.create",
      "lodmir.cluster.edit",
  };
  return list;
}

const Permissions& TovrelaPermissions() {
  static const Permissions list = {
      "orvane.accounting-billing.get", "orvane.accounting-billing.update", "orvane.report-management.get",
      "orvane.report-management.update", "orvane.billing-setting.get", "orvane.billing-setting.update",
  };
  return list;
}

// Together with WorkspacePermissions this covers the rows of kFolderRows.
// "orvane.folder.createworkspace" is listed here, with the folder texts, though its value is
// kCreateWorkspace.
const Permissions& FolderPermissions() {
  static const Permissions list = {
      "orvane.folder.create", "orvane.folder.update", "orvane.folder.get",
      "orvane.folder.delete", "orvane.folder.authorize", "orvane.folder.createworkspace",
  };
  return list;
}

const Permissions& WorkspacePermissions() {
  static const Permissions list = {
      "orvane.workspace.update",    "orvane.workspace.get",             "orvane.workspace.delete",
      "orvane.workspace.authorize", "orvane.workspace.resourcebinding", "orvane.workspace.updateresourcequota",
  };
  return list;
}

}  // namespace orvane::types
