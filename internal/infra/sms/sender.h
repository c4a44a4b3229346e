// The SMS channels: a sender hands one message to a provider. "dummy" only
// writes a log line (installations without a provider); "aliyun" speaks the
// cloud SMS provider's signed HTTP API (cloud_sender.h).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "internal/infra/config/config.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::sms {

using TemplateVars = std::map<std::string, std::string>;

class Sender {
 public:
  virtual ~Sender() = default;
  // A free-text message. No channel of this system sends free text to a
  // provider; the cloud channel refuses it.
  virtual Result<void> Send(const Context& ctx, const std::string& phone, const std::string& message) = 0;
  virtual Result<void> SendTemplateMessage(const Context& ctx, const std::string& phone,
                                           const std::string& templateCode, const TemplateVars& vars) = 0;
};

// The variables as a JSON object: keys in ascending order, values as JSON
// strings, "<", ">", "&", U+2028 and U+2029 as \u escapes. Text that is not
// UTF-8 fails with "json marshal vars error: <cause>".
Result<std::string> VarsJson(const TemplateVars& vars);

// "dummy" gives the log-only sender, "aliyun" a new cloud sender from
// `conf.aliyun` (or NewSender's error); any other name fails with
// "channel <name> not support".
Result<std::unique_ptr<Sender>> GetSMSSender(const std::string& channel, const config::SMSConfig& conf);

// The log-only channel. It logs the phone number, the template and the
// variable names, never their values: a value may be a verification code.
class DummySender : public Sender {
 public:
  Result<void> Send(const Context& ctx, const std::string& phone, const std::string& message) override;
  Result<void> SendTemplateMessage(const Context& ctx, const std::string& phone, const std::string& templateCode,
                                   const TemplateVars& vars) override;
};

}  // namespace orvane::sms
