#include "internal/apiserver/handler_permissions.h"

#include <algorithm>
#include <array>

namespace orvane::apiserver {
namespace {

// Readers of any role: the platform right to read roles, or the right to
// grant roles somewhere.
constexpr std::array<std::string_view, 1> kRoleGet = {"orvane.role.get"};
constexpr std::array<std::string_view, 2> kGrantAnywhere = {"orvane.workspace.authorize", "orvane.folder.authorize"};
constexpr std::array<std::string_view, 1> kGrantOnFolders = {"orvane.folder.authorize"};

// In method order (AllHandlerPermissions promises it).
constexpr std::array<HandlerPermissions, 4> kEntries = {{
    {kPublishMessageMethod, kPublishMessagePermissions, {}},
    {kGetRoleMethod, kRoleGet, kGrantAnywhere},
    {kListFolderRoleNamesMethod, {}, kGrantOnFolders},
    {kListWorkspaceRoleNamesMethod, {}, kGrantAnywhere},
}};

}  // namespace

const HandlerPermissions* HandlerPermissionsOf(std::string_view full_method) {
  auto it = std::find_if(kEntries.begin(), kEntries.end(),
                         [&](const HandlerPermissions& e) { return e.method == full_method; });
  return it == kEntries.end() ? nullptr : &*it;
}

std::span<const HandlerPermissions> AllHandlerPermissions() { return kEntries; }

}  // namespace orvane::apiserver
