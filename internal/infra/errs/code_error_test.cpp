#include "internal/infra/errs/code_error.h"

#include <gtest/gtest.h>

namespace orvane::errs {
namespace code_error_test {
namespace {

TEST(CodeError, TableHoldsEveryCodeWithItsMessageAndStatus) {
  struct Row {
    const char* code;
    const char* message;
    int status;
  } rows[] = {
      {"IE001", "internal error", 500},
      {"IE002", "internal db error", 500},
      {"BR001", "Bad Request", 400},
      {"PQ001", "Page request is invalid", 400},
      {"US002", "Bad request", 400},
      {"US003", "Failed to create user", 400},
      {"US004", "Failed to update user", 400},
      {"US005", "Failed to delete user", 400},
      {"US006", "Failed to list user", 400},
      {"US007", "Failed to set password", 400},
      {"US008", "Failed to get user count", 400},
      {"US009", "User is disabled!", 401},
      {"US010", "Set user language failed!", 400},
      {"US011", "Get user federated identities failed!", 400},
      {"US012", "Create user federated identities failed!", 400},
      {"US013", "Delete user federated identities failed!", 400},
      {"US014", "User validation failed", 400},
      {"US015", "Authorize user failed", 400},
      {"US016", "Wrong user behavior", 400},
      {"WL001", "Workspace validation failed", 400},
      {"WL002", "Failed to find workspace", 400},
      {"WL003", "Failed to list workspaces", 400},
      {"WL004", "Bad request", 400},
      {"WL005", "Workspace created failed", 400},
      {"WL006", "Workspace updated failed", 400},
      {"WL007", "Workspace deleted failed", 400},
      {"TN001", "Failed to find top nav", 400},
  };
  EXPECT_EQ(CodeMap().size(), std::size(rows));
  for (const auto& r : rows) {
    Error err = New(r.code, "d");
    const CodeError* ce = err.As<CodeError>();
    ASSERT_NE(ce, nullptr) << r.code;
    EXPECT_EQ(ce->message, r.message) << r.code;
    EXPECT_EQ(ce->StatusCode(), r.status) << r.code;
  }
}

TEST(CodeError, TextsOfKnownAndUnknownCodes) {
  Error known = New("US009", "x");
  EXPECT_EQ(known.text(), "Code: US009, Message: User is disabled!, Detail: x");
  EXPECT_EQ(known.As<CodeError>()->Error(), known.text());
  EXPECT_EQ(known.As<CodeError>()->StatusCode(), 401);

  Error unknown = New("AB123", "x");
  EXPECT_EQ(unknown.text(), "Code: AB123, Message: , Detail: x");
  EXPECT_EQ(unknown.As<CodeError>()->message, "");
  EXPECT_EQ(unknown.As<CodeError>()->StatusCode(), 0);

  // Still found through a wrapping error.
  Error wrapped("context", known);
  EXPECT_EQ(wrapped.As<CodeError>()->code, "US009");
}

}  // namespace
}  // namespace code_error_test
}  // namespace orvane::errs
