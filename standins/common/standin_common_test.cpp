// The stand-ins' shared command-line and form reading, and the background
// server over a real loopback socket.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "pkg/http/client.h"
#include "standins/common/background_server.h"
#include "standins/common/form.h"
#include "standins/common/standin_main.h"

namespace orvane::standins::standin_common_test {
namespace {

TEST(ParseListen, TakesHostAndAPortOfSixteenBits) {
  struct Case {
    std::string text;
    bool ok;
    // `host` keeps the brackets of an IPv6 address, while `bind` is the bare address: "[::1]"
    // against "::1".
    std::string host, bind;
    uint16_t port;
  };
  // Ports are plain decimal digits: leading zeros are fine ("00080" is 80), but a sign, a trailing
  // letter or nothing at all is refused. 65536 is one past the 16-bit range, and the twenty-digit
  // number would overflow 64 bits as well.
  const std::vector<Case> cases = {
      {"127.0.0.1:0", true, "127.0.0.1", "127.0.0.1", 0},
      {"127.0.0.1:65535", true, "127.0.0.1", "127.0.0.1", 65535},
      {"[::1]:8080", true, "[::1]", "::1", 8080},
      {"localhost:00080", true, "localhost", "localhost", 80},
      {"127.0.0.1:65536", false, "", "", 0},
      {"127.0.0.1:99999999999999999999", false, "", "", 0},
      {"127.0.0.1:-1", false, "", "", 0},
      {"127.0.0.1:+80", false, "", "", 0},
      {"127.0.0.1:80x", false, "", "", 0},
      {"127.0.0.1:", false, "", "", 0},
      {"127.0.0.1", false, "", "", 0},
      {"", false, "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = ParseListen(c.text);
    ASSERT_EQ(a.has_value(), c.ok);
    if (!a) continue;
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->BindHost(), c.bind);
    EXPECT_EQ(a->port, c.port);
  }
}

TEST(ParseForm, DecodesAndRefusesWhatASignatureCannotCover) {
  struct Case {
    std::string text;
    bool ok;
    FormParams params;  // when ok
  };
  // In the first case '+' becomes a blank while %2B becomes a real plus, so "x+y%2Bz" reads "x
  // y+z". The refused ones include a cut-off escape, and a broken one in a name.
  const std::vector<Case> cases = {
      {"a=1&b=x+y%2Bz", true, {{"a", "1"}, {"b", "x y+z"}}},
      {"&&a=&b", true, {{"a", ""}, {"b", ""}}},
      {"sign=ab%3D%3D&biz_content=%7B%22k%22%3A1%7D", true, {{"sign", "ab=="}, {"biz_content", R"({"k":1})"}}},
      {"", true, {}},
      {"a=1&a=2", false, {}},
      {"a=%4", false, {}},
      {"a=%zz", false, {}},
      {"%=1", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FormParams params;
    ASSERT_EQ(ParseForm(c.text, params), c.ok);
    // A refused text may leave earlier pairs behind, as "a=1&a=2" leaves a=1, so the map is
    // compared only on success.
    if (c.ok) {
      EXPECT_EQ(params, c.params);
    }
  }
  // A name of the query repeated in the body is refused as well.
  FormParams both;
  ASSERT_TRUE(ParseForm("method=query", both));
  EXPECT_FALSE(ParseForm("method=initialize", both));
}

TEST(ReadFileText, WholeFileOrNothing) {
  // A writable array, because mkstemp replaces the X's in place with the name it chose.
  char path[] = "/tmp/standin-common-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string text = std::string("-----BEGIN KEY-----\n") + std::string(100000, 'k') + "\n\0tail";
  {
    // The inner scope closes the stream, which flushes the text to disk before it is read back.
    std::ofstream out(path, std::ios::binary);
    out << text;
  }
  EXPECT_EQ(ReadFileText(path), text);
  {
    std::ofstream truncate(path, std::ios::trunc);
  }
  // An empty file is still a file: it gives an empty string, whereas the missing one below gives
  // no value.
  EXPECT_EQ(ReadFileText(path), "");
  std::remove(path);
  EXPECT_EQ(ReadFileText(path), std::nullopt);
}

TEST(BackgroundServer, ServesUntilStoppedAndCanStartAgain) {
  BackgroundServer server;
  EXPECT_EQ(server.port(), 0);
  server.Stop();  // before Start: nothing to do
  // Echoes the path, so the body shows which request the handler saw.
  auto handler = [](const http::Request& r, http::ResponseWriter& w) { w.Reply(200, "text/plain", r.path); };
  ASSERT_TRUE(server.Start("127.0.0.1", 0, handler));
  // Port 0 asked for any free port, so the real one has to be read back before a client can
  // connect.
  const uint16_t first = server.port();
  ASSERT_NE(first, 0);
  http::Client client;
  auto get = [&](uint16_t port, const std::string& path) {
    http::ClientRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    return client.Do(Context::Background(), req);
  };
  auto got = get(first, "/ping");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "/ping");
  server.Stop();
  server.Stop();
  EXPECT_FALSE(get(first, "/ping"));
  // A port already taken is the start's error.
  BackgroundServer second;
  ASSERT_TRUE(second.Start("127.0.0.1", 0, handler));
  // `second` is still listening on that port, so the bind must fail; the next start shows that a
  // failed one does not spoil the object.
  EXPECT_FALSE(server.Start("127.0.0.1", second.port(), handler));
  ASSERT_TRUE(server.Start("127.0.0.1", 0, handler));
  EXPECT_TRUE(get(server.port(), "/again"));
}

}  // namespace
}  // namespace orvane::standins::standin_common_test
