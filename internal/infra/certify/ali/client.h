// A client of the face-verification platform's open API, for the three
// certification methods: initialize (a signed form POST that registers the
// verification and gives its certify id), certify (the signed address the
// user opens to take the face check; no call is made) and query (a signed
// form POST that tells whether the check passed).
//
// Every request is signed with the app's private key (RSA2); an answer is
// taken only when its signature, over the exact text of its
// "<method>_response" member, checks out with the platform's public key. An
// unsigned answer is taken only as a refusal. Each call has its own time
// limit and does not end with the caller's request.
#pragma once

#include <memory>
#include <string>

#include "internal/infra/certify/ali/config.h"
#include "internal/infra/certify/ali/open_api.h"
#include "internal/infra/certify/ali/rsa2.h"
#include "pkg/base/result.h"

namespace orvane::http {
class Client;
}

namespace orvane::certify::ali {

inline constexpr char kMethodInitialize[] = "alipay.user.certify.open.initialize";
inline constexpr char kMethodCertify[] = "alipay.user.certify.open.certify";
inline constexpr char kMethodQuery[] = "alipay.user.certify.open.query";
inline constexpr char kCodeSuccess[] = "10000";

class AlipayClient {
 public:
  // NewAlipayClient: loads both keys and makes the notify address. A key
  // that does not load is logged and returned; a bad NotifyHost is logged
  // and leaves the notify address empty.
  static Result<std::shared_ptr<AlipayClient>> New(const Config& conf);
  ~AlipayClient();

  // The certify id of a new verification of (real name, identity-card
  // number) under the order number. A refusal fails with the answer's msg.
  Result<std::string> UserCertifyOpenInit(const std::string& realName, const std::string& idCard,
                                          const std::string& orderNo);
  // The signed address of the face check of `certifyId`.
  Result<std::string> UserCertifyOpenCertify(const std::string& certifyId);
  // True when the platform reports the check passed ("T"); any other
  // answer fails with "certify failed".
  Result<bool> UserCertifyOpenQuery(const std::string& certifyId);

  const std::string& NotifyUrl() const { return notify_url_; }

 private:
  struct Answer;
  AlipayClient() = default;
  Params Signed(const std::string& method, const std::string& bizContent, Result<void>& failed) const;
  Result<Answer> Call(const std::string& method, const std::string& bizContent);

  Config conf_;
  std::shared_ptr<const RsaKey> app_key_;
  std::shared_ptr<const RsaKey> platform_key_;
  std::string notify_url_;
  std::unique_ptr<http::Client> http_;
};

}  // namespace orvane::certify::ali
