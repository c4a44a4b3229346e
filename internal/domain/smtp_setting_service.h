// The SMTP settings of the platform as the API sees them: the saved
// settings (the platform configuration object "smtp", whose watcher copies
// them into the identity server's realm), the stored form of the password,
// and the test mail with settings that are not saved yet.
#pragma once

#include <string>
#include <string_view>

#include "internal/domain/orvane_config.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace v1alpha1::smtpsetting {
class SmtpConnTestRequest;
}

namespace orvane::domain {

// What the API shows and takes in place of a saved password.
inline constexpr std::string_view kSmtpPasswordMask = "**********";

// A mail host reached without leaving this machine by its loopback name or
// address; only to such a host may credentials travel without TLS.
inline bool IsLoopbackMailHost(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

class ISmtpSettingService {
 public:
  virtual ~ISmtpSettingService() = default;

  // The saved settings (password in its stored form).
  virtual Result<SmtpSetting> GetSmtpConfig(const Context& ctx) = 0;
  // Saves `setting`, whose password is already in its stored form.
  virtual Result<void> SetSmtpConfig(const Context& ctx, const SmtpSetting& setting) = 0;
  // Sends one test mail with the request's settings and plain password.
  virtual Result<void> SmtpServerConnTest(const Context& ctx,
                                          const v1alpha1::smtpsetting::SmtpConnTestRequest& req) = 0;

  // The stored form of a plain password and back (empty stays empty).
  virtual Result<std::string> EncodeSmtpPassword(std::string_view plain) const = 0;
  virtual Result<std::string> DecodeSmtpPassword(std::string_view stored) const = 0;
};

}  // namespace orvane::domain
