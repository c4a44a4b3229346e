// The cloud SMS channel ("aliyun"): one SendSms call of the provider's
// RPC-style HTTP API (version 2017-05-25), signed with the account's access
// key (rpc_signature.h) and posted as a form to the configured endpoint.
//
// The endpoint is a host name ("dysmsapi.example.com", reached over HTTPS)
// or a base URL with its scheme ("http://127.0.0.1:8080" for a local
// stand-in). The access key secret only keys the signature: it is never
// sent, logged or put into an error text.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/infra/config/config.h"
#include "internal/infra/sms/sender.h"
#include "pkg/http/client.h"

namespace orvane::sms {

inline constexpr char kSmsApiVersion[] = "2017-05-25";
// The whole call, connection included, may take this long.
inline constexpr std::chrono::seconds kCloudCallTimeout{10};

class CloudSender : public Sender {
 public:
  // Unix seconds of "now" and a fresh nonce; replaceable for tests.
  struct Clock {
    std::function<int64_t()> now;
    std::function<std::string()> nonce;
  };

  CloudSender(config::AliyunConfig conf, Clock clock = {});
  ~CloudSender() override;

  // Refused: free text is never sent through this channel.
  Result<void> Send(const Context& ctx, const std::string& phone, const std::string& message) override;
  // Fails with "send sms failed, <cause>": the transport's error, or
  // "send template message error,code: %s, message: %s, template: %s, vars: %s"
  // for an answer whose Code is not "OK".
  Result<void> SendTemplateMessage(const Context& ctx, const std::string& phone, const std::string& templateCode,
                                   const TemplateVars& vars) override;

  // The URL the requests go to ("https://<host>/" or "<base URL>/").
  const std::string& url() const { return url_; }

 private:
  Result<void> Call(const Context& ctx, const std::string& phone, const std::string& templateCode,
                    const std::string& varsJson);

  config::AliyunConfig conf_;
  Clock clock_;
  std::string url_;
  std::unique_ptr<http::Client> client_;
};

// A new cloud sender for the settings; "aliyun config is nil" without them.
Result<std::unique_ptr<CloudSender>> NewSender(const std::optional<config::AliyunConfig>& conf);

}  // namespace orvane::sms
