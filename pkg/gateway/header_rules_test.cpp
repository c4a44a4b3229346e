/*
 * Pins down the header rules by example. The request tests fill an http::Request, pass it to
 * IncomingMetadataFromHeaders or GrpcTimeout, and compare the metadata, the notes about dropped
 * headers, or the error text; the last test covers the response direction. One test builds two
 * requests that must be read alike and compares their results with each other instead of with
 * fixed values. The tests share no state, so they can run in any order.
 */
#include "pkg/gateway/header_rules.h"

#include <gtest/gtest.h>

namespace orvane::gateway::header_rules_test {
namespace {

// One request mixes headers that go on with ones that must not, so the rules are checked side by
// side. The second request covers the other branch of the two x-forwarded keys.
TEST(HeaderRules, RequestHeadersBecomeMetadata) {
  http::Request req;
  req.remote_address = "10.1.2.3:5555";
  req.headers.Append("Authorization", "Bearer t");
  req.headers.Append("Accept-Language", "zh-CN");
  req.headers.Append("User-Agent", "curl/8");
  req.headers.Append("Host", "api.example:8080");
  req.headers.Append("Grpc-Metadata-X-Real-Ip", "1.1.1.1");
  // The "-bin" suffix makes the value base64: these four characters must arrive as the two raw
  // bytes 00 and ff, which would be refused in a text value.
  req.headers.Append("Grpc-Metadata-Blob-Bin", "AP8=");
  req.headers.Append("X-Forwarded-For", "9.9.9.9");
  req.headers.Append("X-Custom", "dropped");
  req.headers.Append("Grpc-Metadata-Bad", "caf\xc3\xa9");
  // An empty log function is allowed. The value with non-ASCII bytes is still dropped, just
  // without a note, and the call as a whole succeeds.
  auto md = IncomingMetadataFromHeaders(req, nullptr);
  ASSERT_TRUE(md);
  EXPECT_EQ(md->First("authorization"), "Bearer t");
  EXPECT_EQ(md->First("grpcgateway-authorization"), "Bearer t");
  EXPECT_EQ(md->First("grpcgateway-accept-language"), "zh-CN");
  EXPECT_EQ(md->First("grpcgateway-user-agent"), "curl/8");
  EXPECT_EQ(md->First("x-real-ip"), "1.1.1.1");
  EXPECT_EQ(md->First("blob-bin"), std::string("\x00\xff", 2));
  EXPECT_EQ(md->First("x-forwarded-host"), "api.example:8080");
  EXPECT_EQ(md->First("x-forwarded-for"), "9.9.9.9, 10.1.2.3");
  EXPECT_FALSE(md->Has("x-custom"));
  EXPECT_FALSE(md->Has("bad"));

  // With no X-Forwarded-For sent, the peer's address stands alone, and the brackets of an IPv6
  // address go away with the port: "[::1]:80" gives "::1". X-Forwarded-Host wins over Host when
  // both are present.
  http::Request plain;
  plain.remote_address = "[::1]:80";
  plain.headers.Append("X-Forwarded-Host", "front");
  plain.headers.Append("Host", "back");
  md = IncomingMetadataFromHeaders(plain, nullptr);
  ASSERT_TRUE(md);
  EXPECT_EQ(md->First("x-forwarded-for"), "::1");
  EXPECT_EQ(md->First("x-forwarded-host"), "front");
}

// Only printable ASCII goes on as text, wherever in a long value the other
// byte sits (values are tested several bytes at a time).
TEST(HeaderRules, ValuesOutsidePrintableAsciiAreDropped) {
  // The length 45 is no multiple of 8 or 16 (32 + 8 + 5), so a check that reads blocks is left
  // with a tail. The positions below sit on both sides of block edges, inside the tail and on the
  // last byte.
  const std::string body(45, 'a');
  for (size_t at : {size_t{0}, size_t{7}, size_t{8}, size_t{15}, size_t{16}, size_t{20}, size_t{31}, size_t{32},
                    size_t{39}, size_t{40}, size_t{44}}) {
    // The value with `c` at `at`, and the metadata a request carrying it gives.
    auto sent = [&](char c) {
      std::string value = body;
      value[at] = c;
      http::Request req;
      req.headers.Append("Grpc-Metadata-X-Note", value);
      auto md = IncomingMetadataFromHeaders(req, nullptr);
      // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda must return
      // one. A failed result falls back to empty metadata below.
      EXPECT_TRUE(md);
      return std::pair{value, md ? *md : Metadata()};
    };
    // Both ends of each refused range: the control bytes up to 1f, DEL at 7f, and bytes with the
    // high bit set from 80 to ff.
    for (char c : {'\x00', '\x1f', '\x7f', '\x80', '\x9f', '\xa0', '\xff'}) {
      EXPECT_FALSE(sent(c).second.Has("x-note")) << "byte " << int(static_cast<unsigned char>(c)) << " at " << at;
    }
    // Space (20) and tilde (7e) are the outermost bytes still accepted. At positions 0 and 44 the
    // space leads or ends the value and must survive, so ordinary values are not trimmed.
    for (char c : {' ', '~', '!'}) {
      auto [value, md] = sent(c);
      EXPECT_EQ(md.First("x-note"), value);
    }
  }
}

// A bearer credential is read as the permission layer reads it, white space
// of any kind between the scheme and the token: the method sees the same
// token that was checked, in its plain spelling.
TEST(HeaderRules, ABearerCredentialGoesOnAsThePermissionLayerReadIt) {
  // A tab, a run of spaces, and spaces around the whole value must all end up as the same "Bearer
  // a.b.c", under both keys that carry the credential.
  for (const char* value : {"Bearer\ta.b.c", "Bearer   a.b.c", " Bearer a.b.c ", "Bearer a.b.c "}) {
    http::Request req;
    req.remote_address = "10.1.2.3:5555";
    req.headers.Append("Authorization", value);
    std::vector<std::string> dropped;
    auto md = IncomingMetadataFromHeaders(req, [&](std::string_view note) { dropped.emplace_back(note); });
    ASSERT_TRUE(md);
    EXPECT_EQ(md->First("authorization"), "Bearer a.b.c") << value;
    EXPECT_EQ(md->First("grpcgateway-authorization"), "Bearer a.b.c") << value;
    // Rewriting the white space does not count as dropping a header, so nothing is noted.
    EXPECT_TRUE(dropped.empty()) << value;
  }
  // Another scheme passes through exactly as sent.
  http::Request basic;
  basic.headers.Append("Authorization", "Basic dXNlcjpwdw==");
  EXPECT_EQ(IncomingMetadataFromHeaders(basic, nullptr)->First("authorization"), "Basic dXNlcjpwdw==");
}

// The caller's credentials come from Authorization alone: a forwarded
// Grpc-Metadata-Authorization would put a second identity beside the one an
// authorization step checked, and the method would read whichever came first.
TEST(HeaderRules, ForwardedAuthorizationIsDropped) {
  struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> want;  // the values of "authorization"
  } cases[] = {
      {"both", {{"Grpc-Metadata-Authorization", "Bearer mallory"}, {"Authorization", "Bearer alice"}}, {"Bearer alice"}},
      {"forwarded only", {{"grpc-metadata-authorization", "Bearer mallory"}}, {}},
      {"plain", {{"Authorization", "Bearer alice"}}, {"Bearer alice"}},
  };
  for (const auto& c : cases) {
    http::Request req;
    for (const auto& [k, v] : c.headers) req.headers.Append(k, v);
    std::vector<std::string> notes;
    auto md = IncomingMetadataFromHeaders(req, [&](std::string_view note) { notes.emplace_back(note); });
    ASSERT_TRUE(md) << c.name;
    // Get returns every value of the key, where First would hide a second identity queued behind
    // the right one.
    EXPECT_EQ(md->Get("authorization"), c.want) << c.name;
    // Looks only at the first header of a case, so a case with a Grpc-Metadata-Authorization
    // header must list it first, or the expected count of notes is wrong.
    const bool forwarded = c.headers.front().first != "Authorization";
    EXPECT_EQ(notes.size(), forwarded ? 1u : 0u) << c.name;
    for (const auto& n : notes) EXPECT_EQ(n.find("mallory"), std::string::npos) << n;
  }
}

// Input that fails the whole call instead of being dropped: a binary value that does not decode,
// and a timeout with an unknown unit.
TEST(HeaderRules, Failures) {
  http::Request req;
  req.headers.Append("Grpc-Metadata-Blob-Bin", "***");
  auto md = IncomingMetadataFromHeaders(req, nullptr);
  ASSERT_FALSE(md);
  // Only the start of the text is compared; what follows the colon is the decoder's own message.
  EXPECT_TRUE(md.error().text().starts_with("invalid binary header Grpc-Metadata-Blob-Bin: ")) << md.error().text();

  http::Request t;
  t.headers.Append("Grpc-Timeout", "10x");
  auto timeout = GrpcTimeout(t);
  ASSERT_FALSE(timeout);
  EXPECT_EQ(timeout.error().text(), "invalid grpc-timeout: 10x");
  // Set replaces the bad value, so the same request now parses: "250m" is 250 milliseconds. The
  // result holds an optional, hence the two dereferences below.
  t.headers.Set("Grpc-Timeout", "250m");
  ASSERT_TRUE(GrpcTimeout(t));
  EXPECT_EQ(**GrpcTimeout(t), std::chrono::milliseconds(250));
}

// Headers the server sets give the metadata, the notes and the failure that
// a request holding them in place of the client's own gives: wherever their
// names sort among the client's, whatever the client sent under them.
TEST(HeaderRules, ServerSetHeadersReadAsIfTheRequestHeldThem) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // A mix that gives each rule something to act on: a repeated name, a value that is dropped, a
  // forwarding source, a header named in `forwarded` beside its prefixed form, and a name that
  // sorts late.
  const Headers client = {{"Authorization", "Bearer t"},
                          {"Grpc-Metadata-X-Real-Ip", "6.6.6.6"},
                          {"Grpc-Metadata-X-Real-Ip", "7.7.7.7"},
                          {"Grpc-Metadata-Bad", "caf\xc3\xa9"},
                          {"Host", "api.example"},
                          {"X-Event-Secret", "s"},
                          {"Grpc-Metadata-X-Event-Secret", "forged"},
                          {"Zz-Last", "z"}};
  const struct {
    const char* name;
    Headers client, server;
  } cases[] = {
      {"nothing set", client, {}},
      {"a client's header replaced", client, {{"Grpc-Metadata-X-Real-Ip", "10.2.3.4"}}},
      {"set in lower case", client, {{"grpc-metadata-x-real-ip", "10.2.3.4"}}},
      {"none sent under the name", {{"Host", "h"}}, {{"Grpc-Metadata-X-Real-Ip", "10.2.3.4"}}},
      {"sorted first", client, {{"Accept", "text/plain"}}},
      {"sorted last", client, {{"Zzz", "x"}, {"Zz-Last", "server"}}},
      {"several values, one invalid", client, {{"Grpc-Metadata-Aaa", "a"}, {"Grpc-Metadata-Aaa", "caf\xc3\xa9"}}},
      {"a forwarding source", client, {{"Host", "inner"}, {"X-Forwarded-For", "192.0.2.1"}}},
      {"credentials", client, {{"Authorization", "Bearer\tserver"}, {"Grpc-Metadata-Authorization", "x"}}},
      {"a bad binary value", client, {{"Grpc-Metadata-Blob-Bin", "***"}}},
      {"no client headers", {}, {{"Grpc-Metadata-X-Real-Ip", "10.2.3.4"}}},
  };
  const std::vector<std::string> forwarded = {"X-Event-Secret"};
  for (const auto& c : cases) {
    http::Request sent, held;
    sent.remote_address = held.remote_address = "10.1.2.3:5555";
    for (const auto& [k, v] : c.client) sent.headers.Append(k, v);
    // Copied before the server's headers go in, so `sent` keeps only what the client sent while
    // `held` becomes the request the result must match.
    held.headers = sent.headers;
    Metadata server;
    for (const auto& [k, v] : c.server) server.Append(k, v);
    // Walks the grouped map and not the list of pairs, so each name is erased once and then gets
    // all its values. Erasing per pair would lose the first of the two Grpc-Metadata-Aaa values.
    for (const auto& [k, values] : server.map()) {
      held.headers.Erase(k);
      for (const auto& v : values) held.headers.Append(k, v);
    }
    std::vector<std::string> notes_sent, notes_held;
    auto from_set = IncomingMetadataFromHeaders(
        sent, [&](std::string_view n) { notes_sent.emplace_back(n); }, forwarded, &server);
    auto from_held = IncomingMetadataFromHeaders(held, [&](std::string_view n) { notes_held.emplace_back(n); }, forwarded);
    ASSERT_EQ(from_set.has_value(), from_held.has_value()) << c.name;
    if (from_set) {
      EXPECT_EQ(from_set->map(), from_held->map()) << c.name;
    } else {
      EXPECT_EQ(from_set.error().text(), from_held.error().text()) << c.name;
    }
    // Compared as ordered lists, so the notes must also come in the same order, even when the call
    // fails.
    EXPECT_EQ(notes_sent, notes_held) << c.name;
  }
}

// The key is capitalized at its start and after each dash and then prefixed, while the value
// passes unchanged.
TEST(HeaderRules, ResponseMetadataHeaders) {
  Metadata md;
  md.Append("content-disposition", "attachment; filename=a.xlsx");
  http::Headers headers;
  AddResponseMetadataHeaders(md, headers);
  EXPECT_EQ(headers.First("Grpc-Metadata-Content-Disposition"), "attachment; filename=a.xlsx");
  EXPECT_EQ(CanonicalHeaderKey("grpc-metadata-x-real-ip"), "Grpc-Metadata-X-Real-Ip");
}

}  // namespace
}  // namespace orvane::gateway::header_rules_test
