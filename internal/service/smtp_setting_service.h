// The SMTP setting service: the saved settings and the password's stored
// form come from the platform configuration cache, the test mail goes out
// through the identity-server mail store. It keeps no state of its own.
#pragma once

#include <memory>

#include "internal/domain/orvane_config.h"
#include "internal/domain/smtp_setting_repository.h"
#include "internal/domain/smtp_setting_service.h"

namespace orvane::service {

class SmtpSettingService : public domain::ISmtpSettingService {
 public:
  SmtpSettingService(std::shared_ptr<domain::ISmtpSettingRepository> smtpSettingRepo,
                     std::shared_ptr<domain::IOrvaneConfigCacheRepository> orvaneConfigCacheRepo)
      : SmtpSettingRepo(std::move(smtpSettingRepo)), OrvaneConfigCacheRepo(std::move(orvaneConfigCacheRepo)) {}

  Result<domain::SmtpSetting> GetSmtpConfig(const Context& ctx) override {
    return OrvaneConfigCacheRepo->GetSmtpConfig(ctx);
  }
  Result<void> SetSmtpConfig(const Context& ctx, const domain::SmtpSetting& setting) override {
    return OrvaneConfigCacheRepo->SetSmtpConfig(ctx, setting);
  }
  Result<void> SmtpServerConnTest(const Context& ctx, const v1alpha1::smtpsetting::SmtpConnTestRequest& req) override {
    return SmtpSettingRepo->SmtpServerConnTest(ctx, req);
  }
  Result<std::string> EncodeSmtpPassword(std::string_view plain) const override {
    return OrvaneConfigCacheRepo->EncodeSmtpPassword(plain);
  }
  Result<std::string> DecodeSmtpPassword(std::string_view stored) const override {
    return OrvaneConfigCacheRepo->DecodeSmtpPassword(stored);
  }

  const std::shared_ptr<domain::ISmtpSettingRepository> SmtpSettingRepo;
  const std::shared_ptr<domain::IOrvaneConfigCacheRepository> OrvaneConfigCacheRepo;
};

std::shared_ptr<domain::ISmtpSettingService> NewSmtpSettingService(
    std::shared_ptr<domain::ISmtpSettingRepository> smtpSettingRepo,
    std::shared_ptr<domain::IOrvaneConfigCacheRepository> orvaneConfigCacheRepo);

}  // namespace orvane::service
