// The mail server of the identity server: a direct SMTP test mail with
// settings that are not saved yet. (Saving the settings into the realm is an
// operation of the store itself, called by the platform-configuration
// watcher.)
#pragma once

#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace v1alpha1::smtpsetting {
class SmtpConnTestRequest;
}

namespace orvane::domain {

class ISmtpSettingRepository {
 public:
  virtual ~ISmtpSettingRepository() = default;

  // Sends one test mail to the request's recipient through its mail server.
  virtual Result<void> SmtpServerConnTest(const Context& ctx, const v1alpha1::smtpsetting::SmtpConnTestRequest& req) = 0;
};

}  // namespace orvane::domain
