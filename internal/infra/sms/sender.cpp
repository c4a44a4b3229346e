/*
 * Serialises template variables to JSON, chooses a sender by channel name, and implements the
 * sender that only logs. Failures travel as Result values: a JSON exception is turned into one,
 * and the cloud factory's error is passed on unchanged.
 */
#include "internal/infra/sms/sender.h"

#include <nlohmann/json.hpp>

#include "internal/infra/log/log.h"
#include "internal/infra/sms/cloud_sender.h"
#include "pkg/base/gofmt.h"

namespace orvane::sms {

Result<std::string> VarsJson(const TemplateVars& vars) {
  std::string dumped;
  try {
    // The strict handler makes dump throw on invalid UTF-8. With ASCII escaping off, other
    // characters stay as raw UTF-8, which the byte comparisons below depend on.
    dumped = nlohmann::json(vars).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return Fail(gofmt::Sprintf("json marshal vars error: %s", e.what()));
  }
  // These characters stand only inside strings here, so escaping them in
  // the text is escaping them in the strings.
  std::string out;
  out.reserve(dumped.size());
  for (size_t i = 0; i < dumped.size(); ++i) {
    const char c = dumped[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < dumped.size() && dumped[i + 1] == '\x80' &&
               (dumped[i + 2] == '\xa8' || dumped[i + 2] == '\xa9')) {
      // U+2028 is the bytes E2 80 A8 and U+2029 is E2 80 A9, so the last byte picks the escape.
      // Skipping two more bytes keeps the tail of the sequence out of the output.
      out += dumped[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

Result<std::unique_ptr<Sender>> GetSMSSender(const std::string& channel, const config::SMSConfig& conf) {
  // Names are compared exactly, so "DUMMY" is not a channel.
  if (channel == "dummy") return std::unique_ptr<Sender>(std::make_unique<DummySender>());
  if (channel == "aliyun") {
    auto sender = NewSender(conf.aliyun);
    if (!sender) return std::unexpected(sender.error());
    return std::unique_ptr<Sender>(std::move(*sender));
  }
  return Fail(gofmt::Sprintf("channel %s not support", channel));
}

Result<void> DummySender::Send(const Context&, const std::string& phone, const std::string& message) {
  // Only the length of the message is logged, not its text.
  log::Infof("dummy sender send message: phoneNumber: %s, message length: %d", phone, message.size());
  return Ok();
}

Result<void> DummySender::SendTemplateMessage(const Context&, const std::string& phone,
                                              const std::string& templateCode, const TemplateVars& vars) {
  std::string names;
  for (const auto& [k, v] : vars) names += (names.empty() ? "" : " ") + k;
  log::Infof("dummy send template message: phone number: %s, template: %s, vars: [%s]", phone, templateCode, names);
  return Ok();
}

}  // namespace orvane::sms
