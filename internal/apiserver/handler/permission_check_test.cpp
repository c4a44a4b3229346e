// The three permission checks answer alike: nothing when held, the plain
// refusal "permission denied" when not, the verifier's error unchanged.
#include "internal/apiserver/handler/permission_check.h"

#include <gtest/gtest.h>

#include "pkg/rpc/status.h"

namespace orvane::apiserver::handler {
namespace {

// Runs one verdict at a time through the three checks, each with a fake verifier of its own
// signature.
TEST(PermissionCheck, AnswersOfTheThreeChecks) {
  // Carries an rpc status, which the plain refusal lacks; the last expectation of the test tells
  // the two apart by it.
  const Error verifierError = rpc::StatusError(rpc::Code::kUnauthenticated, "jwt token cannot be verified");
  struct Case {
    const char* name;
    Result<bool> verdict;
    std::optional<std::string> failure;  // none: the check passes
  };
  std::vector<Case> cases = {
      {"held", true, std::nullopt},
      {"not held", false, "permission denied"},
      {"verifier failed", Fail(verifierError), verifierError.text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case. Each fake notes the arguments it was given, which shows that a check
    // passes them on and asks exactly once.
    std::vector<std::string> asked;
    auto node = [&](const Context&, int64_t id, const types::Permission& p) {
      asked.push_back(std::to_string(id) + " " + p.String());
      return c.verdict;
    };
    auto global = [&](const Context&, const types::Permission& p) {
      asked.push_back(p.String());
      return c.verdict;
    };
    auto list = [&](const Context&, const types::Permissions& ps, const types::VerifyMode& mode) {
      asked.push_back(std::to_string(ps.size()) + " " + mode);
      return c.verdict;
    };
    const Context ctx = Context::Background();
    std::vector<Result<void>> results = {
        checkPermission(node, ctx, 5, "orvane.workspace.get"),
        checkGlobalPermission(global, ctx, "lodmir.cluster.edit"),
        checkWorkspaceAndFolderPermissions(list, ctx, {"a.b.c", "d.e.f"}, "oneOf"),
    };
    // Braced initializers are evaluated left to right, so the notes come in the order of the
    // checks above. The list check notes its two permissions as a count.
    EXPECT_EQ(asked, (std::vector<std::string>{"5 orvane.workspace.get", "lodmir.cluster.edit", "2 oneOf"}));
    for (const auto& r : results) {
      // A passing result has no error to read, so the rest of the loop body is skipped.
      if (!c.failure) {
        EXPECT_TRUE(r);
        continue;
      }
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), *c.failure);
      // A verifier's status travels with its error; the refusal is plain.
      const rpc::Status* status = rpc::StatusOf(r.error());
      // A status is expected exactly when the verdict itself is an error: present for "verifier
      // failed", absent for "not held".
      EXPECT_EQ(status != nullptr, !c.verdict.has_value());
    }
  }
}

}  // namespace
}  // namespace orvane::apiserver::handler
