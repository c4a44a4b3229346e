// The identity server's mail-server settings (the product realm's
// `smtpServer` map, read-modify-write of the whole realm) and a direct SMTP
// test mail with settings that are not saved yet.
//
// The test mail goes out through libcurl as the request's flags say:
// implicit TLS with ssl, STARTTLS (required: a server that does not offer it
// fails the test) with starttls, plain SMTP with neither. The server's
// certificate is always verified against the host name. User and password
// are sent with AUTH PLAIN, and never over an unencrypted connection to
// another host than this one by its loopback name: such a test fails before
// connecting. Every step is bounded by the time limits below and by the
// request's context.
#pragma once

#include <chrono>
#include <memory>

#include "internal/domain/smtp_setting_repository.h"
#include "internal/infra/config/config.h"
#include "internal/infra/keycloak/keycloak_interface.h"

namespace v1alpha1::smtpsetting {
class SetSmtpServerRequest;
}

namespace orvane::repository {

struct SmtpTestOptions {
  // Extra certificate authorities for the mail server (the system roots are
  // always trusted).
  keycloak::kelvoro::TrustSettings trust;
  std::chrono::milliseconds connectTimeout{10000};
  // How long each reply of the server may take.
  std::chrono::milliseconds replyTimeout{10000};
  // The whole test, from connecting to QUIT.
  std::chrono::milliseconds totalTimeout{60000};
};

class SmtpSettingKeycloak : public domain::ISmtpSettingRepository {
 public:
  SmtpSettingKeycloak(std::shared_ptr<keycloak::KeycloakInterface> keycloak, config::KeycloakConfig config,
                      SmtpTestOptions options = {})
      : keycloak_(std::move(keycloak)), config_(std::move(config)), options_(std::move(options)) {}

  Result<void> SmtpServerConnTest(const Context& ctx, const v1alpha1::smtpsetting::SmtpConnTestRequest& req) override;

  // Writes the request into the realm's `smtpServer` map (created when
  // absent; keys it does not set stay as they were).
  Result<void> SetSmtpServerConfig(const Context& ctx, const v1alpha1::smtpsetting::SetSmtpServerRequest& req);

 private:
  std::shared_ptr<keycloak::KeycloakInterface> keycloak_;
  config::KeycloakConfig config_;
  SmtpTestOptions options_;
};

}  // namespace orvane::repository
