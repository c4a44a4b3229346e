// The permissions handlers check themselves on routes the authorization
// tables let through without a platform permission: a caller may be let in
// by one of several rights, which no single table entry says. Plain data
// beside the REST tables (middleware/route_permissions.h): the handlers take
// their checks from here, and the API reference generator reads the same
// entries, so the reference names what the handler asks.
#pragma once

#include <array>
#include <span>
#include <string_view>

namespace orvane::apiserver {

struct HandlerPermissions {
  std::string_view method;  // "/pkg.Service/Method"
  // Platform permissions: any one held through a platform role opens the
  // call.
  std::span<const std::string_view> platform;
  // Permissions any one of which, held through any role of the caller (on
  // the platform, or at some folder or workspace), opens the call.
  std::span<const std::string_view> anyRole;
};

// The entry of `full_method`; null for a method whose handler checks no
// permission of its own.
const HandlerPermissions* HandlerPermissionsOf(std::string_view full_method);
// Every entry, in method order.
std::span<const HandlerPermissions> AllHandlerPermissions();

// Publishing messages into any user's inbox is part of the right to manage
// how the platform notifies its users (the mail server settings).
inline constexpr std::array<std::string_view, 1> kPublishMessagePermissions = {"orvane.smtp.update"};

// The methods of the entries.
inline constexpr std::string_view kGetRoleMethod = "/v1alpha1.role.Role/GetRole";
inline constexpr std::string_view kListFolderRoleNamesMethod = "/v1alpha1.role.Role/ListFolderRoleNames";
inline constexpr std::string_view kListWorkspaceRoleNamesMethod = "/v1alpha1.role.Role/ListWorkspaceRoleNames";
inline constexpr std::string_view kPublishMessageMethod = "/v1alpha1.publish.Publish/PublishMessage";

}  // namespace orvane::apiserver
