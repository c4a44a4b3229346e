#include "internal/infra/errs/code_error.h"

#include "pkg/base/gofmt.h"

namespace orvane::errs {

const std::map<std::string, CodeEntry, std::less<>>& CodeMap() {
  static const std::map<std::string, CodeEntry, std::less<>> table = {
      {"IE001", {"internal error", 500}},
      {"IE002", {"internal db error", 500}},
      {"BR001", {"Bad Request", 400}},
      {"PQ001", {"Page request is invalid", 400}},
      {"US002", {"Bad request", 400}},
      {"US003", {"Failed to create user", 400}},
      {"US004", {"Failed to update user", 400}},
      {"US005", {"Failed to delete user", 400}},
      {"US006", {"Failed to list user", 400}},
      {"US007", {"Failed to set password", 400}},
      {"US008", {"Failed to get user count", 400}},
      {"US009", {"User is disabled!", 401}},
      {"US010", {"Set user language failed!", 400}},
      {"US011", {"Get user federated identities failed!", 400}},
      {"US012", {"Create user federated identities failed!", 400}},
      {"US013", {"Delete user federated identities failed!", 400}},
      {"US014", {"User validation failed", 400}},
      {"US015", {"Authorize user failed", 400}},
      {"US016", {"Wrong user behavior", 400}},
      {"WL001", {"Workspace validation failed", 400}},
      {"WL002", {"Failed to find workspace", 400}},
      {"WL003", {"Failed to list workspaces", 400}},
      {"WL004", {"Bad request", 400}},
      {"WL005", {"Workspace created failed", 400}},
      {"WL006", {"Workspace updated failed", 400}},
      {"WL007", {"Workspace deleted failed", 400}},
      {"TN001", {"Failed to find top nav", 400}},
  };
  return table;
}

std::string CodeError::Error() const {
  return gofmt::Sprintf("Code: %s, Message: %s, Detail: %s", code, message, details);
}

int CodeError::StatusCode() const {
  auto it = CodeMap().find(code);
  return it == CodeMap().end() ? 0 : it->second.status;
}

orvane::Error New(std::string code, std::string details) {
  CodeError e{std::move(code), {}, std::move(details)};
  if (auto it = CodeMap().find(e.code); it != CodeMap().end()) e.message = it->second.message;
  std::string text = e.Error();
  return orvane::Error::WithPayload(std::move(text), std::move(e));
}

}  // namespace orvane::errs
