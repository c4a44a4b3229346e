/*
 * Issues and takes back signed login states that are good for one use. Issue joins a random nonce
 * and the current time and signs them with Mac; Redeem splits the value, recomputes the same MAC,
 * and only then reads the time and consults the record of used nonces. That record is held twice,
 * as a set by nonce and a multimap by issuing time, and both change together under one mutex.
 */
#include "internal/apiserver/handler/login_state.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <charconv>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <vector>

#include "pkg/jwt/base64url.h"

namespace orvane::apiserver::handler {
namespace {

constexpr char kLoginStateKeyEnv[] = "ORVANE_LOGIN_STATE_KEY";

std::string LoginStateRandomBytes(size_t n) {
  std::string out(n, '\0');
  // Anything but 1 means the buffer was not filled with random bytes; going on would give a nonce
  // or key of zeros, so this throws.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("the OS random source failed");
  }
  return out;
}

// Keeps empty parts: "a..b" gives "a", "" and "b", so Redeem can tell a missing part from a
// missing dot. The views point into s and must not outlive it.
std::vector<std::string_view> SplitLoginState(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t dot; (dot = s.find('.', start)) != std::string_view::npos; start = dot + 1) {
    parts.push_back(s.substr(start, dot - start));
  }
  parts.push_back(s.substr(start));
  return parts;
}

}  // namespace

LoginStateSigner::LoginStateSigner(std::string key, int64_t lifetimeSeconds, Clock clock)
    : key_(std::move(key)), lifetime_(lifetimeSeconds), clock_(std::move(clock)) {
  if (key_.empty()) key_ = LoginStateRandomBytes(32);
}

std::shared_ptr<LoginStateSigner> LoginStateSigner::FromEnvironment() {
  // An unset variable gives null, which std::string cannot be built from; the empty string passed
  // instead makes the constructor draw a key.
  const char* key = std::getenv(kLoginStateKeyEnv);
  return std::make_shared<LoginStateSigner>(key ? std::string(key) : std::string());
}

int64_t LoginStateSigner::Now() const { return clock_ ? clock_() : static_cast<int64_t>(std::time(nullptr)); }

std::string LoginStateSigner::Mac(std::string_view signed_part) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(), mac, &mac_len);
  return jwt::Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(mac), mac_len));
}

std::string LoginStateSigner::Issue() {
  std::string signed_part = jwt::Base64UrlEncode(LoginStateRandomBytes(16)) + "." + std::to_string(Now());
  return signed_part + "." + Mac(signed_part);
}

void LoginStateSigner::ForgetExpiredLocked(int64_t now) {
  // The same strict comparison as in Redeem, so a nonce is dropped only when its state would be
  // refused as expired: with a lifetime of 600, one issued at 1000 stays at 1600 and goes at 1601.
  while (!usedByTime_.empty() && now - usedByTime_.begin()->first > lifetime_) {
    used_.erase(usedByTime_.begin()->second);
    usedByTime_.erase(usedByTime_.begin());
  }
}

Result<void> LoginStateSigner::Redeem(std::string_view state) {
  if (state.empty()) return Fail("login state is missing");
  const auto parts = SplitLoginState(state);
  if (parts.size() != 3 || parts[0].empty() || parts[1].empty()) return Fail("login state is not valid");
  const std::string_view signed_part = state.substr(0, parts[0].size() + 1 + parts[1].size());
  const std::string expected = Mac(signed_part);
  // Sizes are compared first because CRYPTO_memcmp reads the full length from both sides. Its time
  // does not depend on where the bytes differ.
  if (expected.size() != parts[2].size() || CRYPTO_memcmp(expected.data(), parts[2].data(), expected.size()) != 0) {
    return Fail("login state is not valid");
  }
  int64_t issued = 0;
  auto [end, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), issued);
  // from_chars stops at the first character that is no digit, so "170x" parses as 170; the end
  // check refuses it.
  if (ec != std::errc() || end != parts[1].data() + parts[1].size()) return Fail("login state is not valid");
  const int64_t now = Now();
  // A little leeway for clocks of replicas that share the key.
  if (now - issued > lifetime_ || issued - now > 60) return Fail("login state has expired");

  std::lock_guard lock(mu_);
  ForgetExpiredLocked(now);
  // Looking up and recording are one step under the lock, so of two calls with the same nonce one
  // gets the refusal.
  if (!used_.emplace(parts[0]).second) return Fail("login state was already used");
  usedByTime_.emplace(issued, std::string(parts[0]));
  return Ok();
}

}  // namespace orvane::apiserver::handler
