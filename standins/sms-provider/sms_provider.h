// An SMS provider for tests and local runs: it speaks the cloud SMS
// provider's RPC-style SendSms call (form or query parameters, HMAC-SHA1
// signature version 1.0 over the sorted parameters), checks each request's
// signature, timestamp and nonce against the access keys it was given,
// records the messages it accepted, and can be told to answer an error code.
//
//   POST /                 (or GET /?...) the SendSms call
//   GET  /admin/messages   the accepted messages, oldest first, as JSON
//   DELETE /admin/messages forgets them
//   GET  /admin/rejected   the refused calls: [{"code": ..., "reason": ...}]
//   PUT  /admin/error      {"code": "...", "message": "..."}: answer every
//                          later call with that code (status 200, as the
//                          provider does for business errors)
//   DELETE /admin/error    answers OK again
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/result.h"

namespace orvane::standins::sms {

struct ReceivedSms {
  std::string access_key_id;
  std::string phone_numbers;
  std::string sign_name;
  std::string template_code;
  std::string template_param;  // the JSON text as sent
};

class SmsProvider {
 public:
  // Access key id -> secret.
  explicit SmsProvider(std::map<std::string, std::string> access_keys);
  ~SmsProvider();

  // Listens on host:port (0: any free port) and serves in the background.
  Result<void> Start(const std::string& host, uint16_t port);
  uint16_t port() const;
  void Stop();

  std::vector<ReceivedSms> Messages() const;
  // The error code of each refused call, in order.
  std::vector<std::string> Rejected() const;
  void SetError(std::string code, std::string message);
  void ClearError();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvane::standins::sms
