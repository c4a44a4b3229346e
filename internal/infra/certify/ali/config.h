// Settings of the face-verification platform's open API as the client uses
// them: the application's id and RSA keys, the environment (production or
// sandbox), the gateway to call and how long one call may take.
#pragma once

#include <chrono>
#include <string>

#include "pkg/base/result.h"

namespace orvane::certify::ali {

// The platform's gateways of its two environments.
inline constexpr char kProductionGateway[] = "https://openapi.alipay.com/gateway.do";
inline constexpr char kSandboxGateway[] = "https://openapi-sandbox.dl.alipaydev.com/gateway.do";

// One platform call, connection included, when the settings give no limit.
inline constexpr std::chrono::seconds kDefaultCallTimeout{10};

// The path of the notify address made from NotifyHost.
inline constexpr char kNotifyPath[] = "/apis/pelmora.io/wallet/ali/notify";

struct Config {
  std::string AppID;
  std::string AppPrivateKey;    // PEM or bare base64 (PKCS#8 or PKCS#1); never logged
  std::string AlipayPublicKey;  // PEM or bare base64 of the SubjectPublicKeyInfo
  bool IsProduction = false;
  std::string NotifyHost;
  // Where the calls go; empty: the gateway of the environment above.
  std::string GatewayURL;
  // The limit of each call; zero or less: kDefaultCallTimeout.
  std::chrono::milliseconds Timeout{0};

  // The gateway the client calls.
  std::string Gateway() const;
  std::chrono::milliseconds CallTimeout() const;
  // NotifyHost (an absolute address with scheme and host) with its path
  // replaced by `path`, query and fragment kept; otherwise
  // "invalid NotifyHost URL: <host text>".
  Result<std::string> GenNotifyUrl(const std::string& path) const;
};

}  // namespace orvane::certify::ali
