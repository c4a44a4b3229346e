// The SMTP setting API (gRPC service v1alpha1.smtpsetting.SmtpSetting and its
// three REST routes under /apis/orvane.io/v1alpha1/smtp-setting): read and
// save the mail server of the identity server, and send a test mail with
// settings that are not saved yet.
//
// A saved password never leaves the system: it is answered as ten
// asterisks, and ten asterisks in a request stand for it. The saved
// password is only ever used with the saved host, port and user, so a
// caller cannot point it at a server of their own. Credentials go only over
// TLS (ssl or starttls), except to a loopback host.
//
// Requests are checked before anything is read: the schema's rules, no
// member or field the schema does not know, and bounded lengths. Failures of
// the checks are InvalidArgument; failures of the store and of the test
// mail are Internal with their text. The routes are bound through the
// in-process path, so REST calls pass the gRPC interceptors.
#pragma once

#include <memory>
#include <string_view>

#include "api/protogen/v1alpha1/smtpsetting/smtpsetting.pb.h"
#include "internal/apiserver/server_options.h"
#include "internal/domain/smtp_setting_service.h"

namespace orvane::apiserver::handler {

namespace smtppb = ::v1alpha1::smtpsetting;

inline constexpr std::string_view kSmtpSettingServiceName = "v1alpha1.smtpsetting.SmtpSetting";

class SmtpSettingHandler : public IHandler, public std::enable_shared_from_this<SmtpSettingHandler> {
 public:
  explicit SmtpSettingHandler(std::shared_ptr<domain::ISmtpSettingService> smtpSettingService)
      : SmtpSettingService(std::move(smtpSettingService)) {}

  // Adds the three methods to the method table, makes the gateway refuse
  // unknown body members for the service, and binds the REST routes through
  // the in-process path. Must be held by a shared_ptr.
  Result<void> RegisterToServer(const ServerOptions& opts) override;

  Result<smtppb::SetSmtpServerResponse> SetSmtpServer(const Context& ctx, const smtppb::SetSmtpServerRequest& req);
  Result<smtppb::GetSmtpServerResponse> GetSmtpServer(const Context& ctx, const smtppb::GetSmtpServerRequest& req);
  Result<smtppb::SmtpConnTestResponse> SmtpServerConnTest(const Context& ctx, const smtppb::SmtpConnTestRequest& req);

  const std::shared_ptr<domain::ISmtpSettingService> SmtpSettingService;
};

std::shared_ptr<SmtpSettingHandler> NewSmtpSettingHandler(std::shared_ptr<domain::ISmtpSettingService> service);

}  // namespace orvane::apiserver::handler
