/*
 * Builds the SMTP setting service over the two stores it is given and hands it out as the domain
 * interface.
 */
#include "internal/service/smtp_setting_service.h"

namespace orvane::service {

std::shared_ptr<domain::ISmtpSettingService> NewSmtpSettingService(
    std::shared_ptr<domain::ISmtpSettingRepository> smtpSettingRepo,
    std::shared_ptr<domain::IOrvaneConfigCacheRepository> orvaneConfigCacheRepo) {
  return std::make_shared<SmtpSettingService>(std::move(smtpSettingRepo), std::move(orvaneConfigCacheRepo));
}

}  // namespace orvane::service
