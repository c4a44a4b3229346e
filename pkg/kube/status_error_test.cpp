/*
 * Checks the Kubernetes error helpers from two ends: an error built from a group resource and a
 * name, and errors rebuilt from HTTP failure responses. Each case builds an Error, then reads it
 * back through its text, its status payload or the Is... predicates. Response bodies are literal
 * strings, so no server takes part.
 */
#include "pkg/kube/status_error.h"

#include <gtest/gtest.h>

namespace orvane::kube::status_error_test {
namespace {

TEST(StatusErrorTest, NotFoundShape) {
  Error e = NewNotFound({"orvane.io", "foldersauthz"}, "folders-authz");
  EXPECT_EQ(e.text(), R"(foldersauthz.orvane.io "folders-authz" not found)");
  const StatusError* s = AsStatus(e);
  // Stops the test on null, because the lines below dereference s.
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->code, 404);
  EXPECT_EQ(s->reason, "NotFound");
  EXPECT_EQ(s->details.group, "orvane.io");
  // The kind field carries the resource name taken from the GroupResource.
  EXPECT_EQ(s->details.kind, "foldersauthz");
  EXPECT_EQ(s->details.name, "folders-authz");
  EXPECT_TRUE(IsNotFound(e));
  EXPECT_FALSE(IsConflict(e));
  // Still found through a wrapping error.
  EXPECT_TRUE(IsNotFound(Error("get failed", e)));
  // With an empty group no dot follows the resource, and the quote inside the name comes out
  // escaped.
  EXPECT_EQ(NewNotFound({"", "pods"}, "a\"b").text(), R"(pods "a\"b" not found)");
}

TEST(StatusErrorTest, FromResponseBodies) {
  auto conflict = ErrorFromResponse(409, R"({"kind":"Status","apiVersion":"v1","status":"Failure",
      "message":"Operation cannot be fulfilled","reason":"Conflict","code":409})");
  EXPECT_TRUE(IsConflict(conflict));
  EXPECT_FALSE(IsAlreadyExists(conflict));
  EXPECT_EQ(conflict.text(), "Operation cannot be fulfilled");

  auto exists = ErrorFromResponse(409, R"({"kind":"Status","reason":"AlreadyExists","code":409,"message":"x"})");
  EXPECT_TRUE(IsAlreadyExists(exists));
  EXPECT_FALSE(IsConflict(exists));

  // 409 with no known reason counts as a conflict; a body that is no Status is kept short.
  auto bare = ErrorFromResponse(409, "oops");
  EXPECT_TRUE(IsConflict(bare));
  EXPECT_EQ(bare.text(), "the server responded with the status code 409: oops");
  EXPECT_TRUE(IsGone(ErrorFromResponse(410, R"({"kind":"Status","reason":"Expired","code":410})")));
  // An empty body still yields a typed error, since the HTTP code is enough to settle the reason.
  EXPECT_TRUE(IsInvalid(ErrorFromResponse(422, "")));
  EXPECT_TRUE(IsNotFound(ErrorFromResponse(404, "<html>")));
  EXPECT_TRUE(IsMethodNotAllowed(ErrorFromResponse(405, "")));
}

}  // namespace
}  // namespace orvane::kube::status_error_test
