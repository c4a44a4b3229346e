#include "internal/apiserver/direct_call_permissions.h"

#include <functional>
#include <map>
#include <set>

namespace orvane::apiserver {

std::vector<std::string> GrpcOnlyPermissions(std::string_view full_method) {
  static const std::map<std::string, std::vector<std::string>, std::less<>> table = {
      // A message to any user, by id or user name: what a user administrator may do.
      {"/v1alpha1.sms.Sms/SendTemplateSms", {"orvane.user.update"}},
      // Every key of any users: what reading users allows, as verifying one key does.
      {"/v1alpha1.user.Users/ListUsersSSHPublicKeys", {"orvane.user.get"}},
      // Any user's (masked) certification: what reading users allows.
      {"/v1alpha1.user.Users/GetUserCertifyInfo", {"orvane.user.get"}},
      // The product client's settings carry its secret: its REST route is
      // refused to everyone, direct callers need what reading client
      // applications needs.
      {"/v1alpha1.oidc.OIDC/OrvaneClientConfig", {"orvane.client.get"}},
  };
  auto it = table.find(full_method);
  return it == table.end() ? std::vector<std::string>{} : it->second;
}

bool PublicToDirectCallers(std::string_view full_method) {
  // The password sign-in: its REST route is refused at the REST layer so
  // that browsers sign in through the login page, and it is served to
  // callers that use gRPC directly, who sign in with a user name and
  // password as the identity server's own token endpoint would let them.
  static const std::set<std::string, std::less<>> methods = {
      "/v1alpha1.login.Login/AuthenticateWithPassword",
  };
  return methods.contains(full_method);
}

}  // namespace orvane::apiserver
