// Reading the acting user from the request's bearer token, and the texts of
// the library's errors.

#include "api/utils/token.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/utils/sdk_error.h"
#include "pkg/base/metadata.h"
#include "pkg/jwt/base64url.h"

namespace orvane::api::utils::token_test {
namespace {

// Only the payload varies between tests. The first and last parts are constant because
// FormatPayload counts them but decodes just the middle one.
std::string Token(const std::string& payload) {
  return jwt::Base64UrlEncode(R"({"alg":"RS256"})") + "." + jwt::Base64UrlEncode(payload) + ".c2ln";
}

// With nullopt the metadata is still attached, holding x-real-ip alone, so the reader gets past
// its check for absent metadata and fails on the missing authorization value instead.
Context WithAuthorization(std::optional<std::string> value) {
  IncomingMetadata md;
  md.md.Set("x-real-ip", "10.0.0.1");
  if (value) md.md.Set("authorization", *value);
  return Context::Background().WithValue(std::move(md));
}

TEST(SDKError, Texts) {
  EXPECT_EQ(MetadataNotExits().text(), "SDK error: code: 3, message: metadata does not exist");
  EXPECT_EQ(ErrorTokenNotFound().text(), "SDK error: code: 3, message: metadata does not have authorization");
  EXPECT_EQ(BadToken().text(), "SDK error: code: 3, message: bad authorization string");
  EXPECT_EQ(TokenNoUsername().text(), "SDK error: code: 3, message: jwt token does not exist username");
  EXPECT_EQ(TokenNoUserId().text(), "SDK error: code: 3, message: jwt token does not exist user id");
  EXPECT_EQ(TokenGroupsError().text(), "SDK error: code: 3, message: jwt token parse groups error");
  // A cause adds the ", err: " ending to the text and stays reachable: Is() matches it below
  // against a separately built Error with the same text.
  Error wrapped = NewSDKError({14, "send failed", std::make_shared<const Error>("connection refused")});
  EXPECT_EQ(wrapped.text(), "SDK error: code: 14, message: send failed, err: connection refused");
  ASSERT_NE(wrapped.As<SDKError>(), nullptr);
  EXPECT_EQ(wrapped.As<SDKError>()->Code, 14);
  EXPECT_TRUE(wrapped.Is(Error("connection refused")));
}

// The elements 2 and null are not strings, so they are skipped without failing the read, and g1
// and g2 keep their order.
TEST(ExtractInfoFromCtx, ReadsNameIdAndGroups) {
  auto ok = ExtractInfoFromCtx(WithAuthorization(
      "Bearer " + Token(R"({"sub":"u-1","preferred_username":"alice","groups":["g1",2,"g2",null]})")));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->UserId, "u-1");
  EXPECT_EQ(ok->Username, "alice");
  EXPECT_EQ(ok->Groups, (std::vector<std::string>{"g1", "g2"}));

  // Runs of white space separate the two words.
  auto spaced = ExtractInfoFromCtx(WithAuthorization(" Bearer \t " + Token(R"({"sub":"u","preferred_username":"b"})")));
  // The leading space and the mixed run of spaces and a tab make no empty words, so the value
  // still counts as exactly two fields.
  ASSERT_TRUE(spaced) << spaced.error().text();
  EXPECT_EQ(spaced->Username, "b");
  EXPECT_FALSE(spaced->Groups.has_value());  // no claim: not set at all
}

TEST(ExtractInfoFromCtx, Errors) {
  // A token that reads without error, so the rows using it with a changed scheme or word count can
  // fail for that reason alone.
  const std::string good = Token(R"({"sub":"u","preferred_username":"alice"})");
  struct Case {
    const char* name;
    Context ctx;
    const Error* want;  // null: a decoding error
  };
  // The rows follow the reader's own order: metadata, header value, words, token parts, payload
  // decoding, then claims. Each row is wrong at one step and passes the ones before it. The
  // pointers stay valid because the fixed errors are function-local statics. The null payload row
  // expects TokenNoUsername, as null becomes an empty object whose first missing claim is the
  // username.
  const Case cases[] = {
      {"no metadata", Context::Background(), &MetadataNotExits()},
      {"no authorization", WithAuthorization(std::nullopt), &ErrorTokenNotFound()},
      {"lower-case bearer", WithAuthorization("bearer " + good), &BadToken()},
      {"one word", WithAuthorization(good), &BadToken()},
      {"three words", WithAuthorization("Bearer " + good + " x"), &BadToken()},
      {"two parts", WithAuthorization("Bearer a.b"), &BadToken()},
      {"four parts", WithAuthorization("Bearer a.b.c.d"), &BadToken()},
      {"payload not base64url", WithAuthorization("Bearer a.b+c=.d"), nullptr},
      {"payload not JSON", WithAuthorization("Bearer a." + jwt::Base64UrlEncode("{x") + ".c"), nullptr},
      {"payload not an object", WithAuthorization("Bearer a." + jwt::Base64UrlEncode("[1]") + ".c"), nullptr},
      {"null payload", WithAuthorization("Bearer a." + jwt::Base64UrlEncode("null") + ".c"), &TokenNoUsername()},
      {"no username", WithAuthorization("Bearer " + Token(R"({"sub":"u"})")), &TokenNoUsername()},
      {"username not a text", WithAuthorization("Bearer " + Token(R"({"preferred_username":1})")),
       &TokenNoUsername()},
      {"no user id", WithAuthorization("Bearer " + Token(R"({"preferred_username":"alice"})")), &TokenNoUserId()},
      {"groups a text",
       WithAuthorization("Bearer " + Token(R"({"sub":"u","preferred_username":"alice","groups":"g"})")),
       &TokenGroupsError()},
      {"groups null",
       WithAuthorization("Bearer " + Token(R"({"sub":"u","preferred_username":"alice","groups":null})")),
       &TokenGroupsError()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ExtractInfoFromCtx(c.ctx);
    // ASSERT ends the whole test here, since r.error() below may be read only when the result is a
    // failure.
    ASSERT_FALSE(r);
    if (c.want) {
      // Is() and As() also have to see through wrapping: the user id and groups errors carry a
      // TokenInfo as their own payload and hold the fixed error, with its SDKError, as the cause.
      EXPECT_TRUE(r.error().Is(*c.want)) << r.error().text();
      ASSERT_NE(r.error().As<SDKError>(), nullptr);
      EXPECT_EQ(r.error().As<SDKError>()->Code, 3);
    } else {
      // Base64url and JSON errors are passed on as they came, so no SDKError is found in them.
      EXPECT_EQ(r.error().As<SDKError>(), nullptr) << r.error().text();
    }
  }

  // What was read before a missing claim comes with the error.
  auto partial = ExtractInfoFromCtx(
      WithAuthorization("Bearer " + Token(R"({"sub":"u-9","preferred_username":"alice","groups":{}})")));
  // An empty object is not an array, so reading stops at the groups, the last claim, when the
  // username and the id are already filled in.
  ASSERT_FALSE(partial);
  ASSERT_NE(partial.error().As<TokenInfo>(), nullptr);
  EXPECT_EQ(partial.error().As<TokenInfo>()->Username, "alice");
  EXPECT_EQ(partial.error().As<TokenInfo>()->UserId, "u-9");
}

TEST(ExtractInfoFromCtx, TokenCheckGuardsTheClaims) {
  const std::string token = Token(R"({"sub":"u","preferred_username":"alice"})");
  std::string seen;
  // Keeps a copy of the view it is given, so that the token can be compared after the call has
  // returned. The check's own error must come back with its text unchanged, although the token
  // itself is well formed.
  TokenCheck refuse = [&](const Context&, std::string_view t) -> Result<void> {
    seen = t;
    return Fail("token is not valid");
  };
  auto r = ExtractInfoFromCtx(WithAuthorization("Bearer " + token), refuse);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "token is not valid");
  EXPECT_EQ(seen, token);  // the raw token, without "Bearer "

  // The same token with a check that agrees: the claims are then read as they are without one.
  TokenCheck accept = [](const Context&, std::string_view) -> Result<void> { return Ok(); };
  auto ok = ExtractInfoFromCtx(WithAuthorization("Bearer " + token), accept);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Username, "alice");
}

}  // namespace
}  // namespace orvane::api::utils::token_test
