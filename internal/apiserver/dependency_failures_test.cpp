#include "internal/apiserver/dependency_failures.h"

#include <google/protobuf/empty.pb.h>
#include <gtest/gtest.h>

#include <functional>

#include "internal/infra/errs/i18n_error.h"
#include "pkg/base/dependency_notes.h"
#include "pkg/rpc/status.h"

namespace orvane::apiserver {
namespace {

using google::protobuf::Empty;

// The answer of a handler that notes what it met on its context, then
// succeeds (no error) or fails with `err`.
Result<rpc::MessagePtr> Answer(const std::function<void(const Context&)>& meet, std::optional<Error> err) {
  Empty req;
  return rpc::InvokeChain({DependencyFailures()}, Context::Background(), req,
                          rpc::UnaryServerInfo{"/orvane.v1.Things/Get", false},
                          [&](const Context& ctx, const rpc::Message&) -> Result<rpc::MessagePtr> {
                            meet(ctx);
                            if (err) return Fail(*err);
                            return rpc::MessagePtr(std::make_unique<Empty>());
                          });
}

TEST(DependencyFailures, AnswersByWhatTheCallMet) {
  const std::string driver = "connection to server at \"127.0.0.1\", port 5432 failed: Connection refused";
  const auto away = [&](const Context& ctx) {
    NoteUnavailable(ctx, "the database is not reachable");
    NoteRawText(ctx, driver);
  };
  const auto rawOnly = [&](const Context& ctx) { NoteRawText(ctx, "timestamp out of range: \"+318857-01-01\""); };
  const auto nothing = [](const Context&) {};
  struct Case {
    const char* name;
    std::function<void(const Context&)> meet;
    std::optional<Error> err;
    rpc::Code code;  // kOK: answered
    std::string message;
  } cases[] = {
      // A failed look-up taken for "not found", a driver text inside a
      // validation error: the dependency's absence is told instead.
      {"not found while away", away,
       errs::NewI18n(errs::ErrType::FolderOrWorkspaceNotFoundErr, rpc::Code::kInvalidArgument),
       rpc::Code::kUnavailable, "the database is not reachable"},
      {"driver text while away", away, rpc::StatusError(rpc::Code::kInvalidArgument, driver), rpc::Code::kUnavailable,
       "the database is not reachable"},
      {"plain error while away", away, Error(driver), rpc::Code::kUnavailable, "the database is not reachable"},
      // A store's own text in an answer: ours instead.
      {"store text", rawOnly,
       rpc::StatusError(rpc::Code::kInvalidArgument, "list: timestamp out of range: \"+318857-01-01\""),
       rpc::Code::kInternal, std::string(kStoreFailureText)},
      // A refusal of the handler's own after a store failure it got over.
      {"own refusal", rawOnly, rpc::StatusError(rpc::Code::kNotFound, "folder not found"), rpc::Code::kNotFound,
       "folder not found"},
      {"nothing met", nothing, rpc::StatusError(rpc::Code::kAlreadyExists, "exists"), rpc::Code::kAlreadyExists,
       "exists"},
      // A call that got over an outage (a retry that worked) answers.
      {"answered after a failure", away, std::nullopt, rpc::Code::kOK, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Answer(c.meet, c.err);
    if (c.code == rpc::Code::kOK) {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    if (c.code == rpc::Code::kNotFound || c.code == rpc::Code::kAlreadyExists) {
      EXPECT_EQ(r.error().text(), c.err->text());  // the very error, unchanged
    }
    const rpc::Status st = rpc::FromError(r.error());
    EXPECT_EQ(st.code, c.code);
    EXPECT_EQ(st.message, c.message);
  }
}

}  // namespace
}  // namespace orvane::apiserver
