// A silent identity server: a loopback socket that accepts connections and
// never answers. Every call through the wrapper's own HTTP transport must end
// at the configured limit with an error that says so, also the admin login
// of Init.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "internal/infra/config/decode.h"
#include "internal/infra/keycloak/keycloak.h"

namespace orvane::keycloak {
namespace request_timeout_test {
namespace {

const Context timeoutCtx = Context::Background();

class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::jthread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;  // the listening socket was shut down
        std::lock_guard lock(mu_);
        held_.push_back(c);  // kept open, never read from or written to
      }
    });
  }
  ~SilentServer() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);  // wakes the acceptor
    if (acceptor_.joinable()) acceptor_.join();
    if (fd_ >= 0) ::close(fd_);
    for (int c : held_) ::close(c);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  size_t accepted() {
    std::lock_guard lock(mu_);
    return held_.size();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::jthread acceptor_;
  std::mutex mu_;
  std::vector<int> held_;
};

Config SilentConfig(const std::string& url) {
  Config c;
  c.url = url;
  c.adminUsername = "admin";
  c.adminPassword = "admin";
  c.orvaneClient = config::OrvaneClient{"orvane", ""};
  config::OrvaneRealmRepresentation realm;
  realm.realm = "orvane";
  c.orvaneRealmRepresentation = realm;
  c.requestTimeoutSeconds = 1;
  return c;
}

TEST(RequestTimeout, TheConfiguredLimitOrTheDefault) {
  auto file = config::decode::ParseConfig("keycloak: {url: x, requestTimeoutSeconds: 3}\n");
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(RequestTimeout(file->keycloak), std::chrono::seconds(3));
  EXPECT_FALSE(config::decode::ParseConfig("keycloak: {requestTimeoutSeconds: soon}\n"));

  Config c;
  EXPECT_EQ(RequestTimeout(c), std::chrono::seconds(10));  // not configured
  for (auto [configured, limit] : {std::pair<int64_t, int64_t>{3, 3}, {0, 10}, {-5, 10}}) {
    c.requestTimeoutSeconds = configured;
    EXPECT_EQ(RequestTimeout(c), std::chrono::seconds(limit)) << configured;
  }
}

TEST(RequestTimeout, ASilentServerEndsInitAndEveryCallAtTheLimit) {
  SilentServer silent;
  Settings s;
  auto kc = NewKeycloakClient(SilentConfig(silent.url()), s).value();

  // Init's first step is the admin login; it must give up rather than hold
  // the start for good.
  auto init = kc->Init();
  ASSERT_FALSE(init);
  const std::string text = init.error().text();
  // The cause without the server's address, which callers may answer to
  // clients; the address goes to the log only.
  EXPECT_TRUE(text.starts_with("failed to instantiate refresher: could not get token: context deadline exceeded "
                               "(Operation timed out after "))
      << text;
  EXPECT_EQ(text.find(silent.url().substr(silent.url().find("://") + 3)), std::string::npos) << text;
  EXPECT_GE(silent.accepted(), 1u);

  // Calls without the admin session are bounded the same way.
  auto certs = kc->admin_client()->GetCerts(timeoutCtx, "orvane");
  ASSERT_FALSE(certs);
  EXPECT_NE(certs.error().text().find("Operation timed out after "), std::string::npos)
      << certs.error().text();
  auto known = kc->GetWellKnownConfig(timeoutCtx);
  ASSERT_FALSE(known);
  EXPECT_NE(known.error().text().find("timed out"), std::string::npos) << known.error().text();
  kc->Close();
}

}  // namespace
}  // namespace request_timeout_test
}  // namespace orvane::keycloak
