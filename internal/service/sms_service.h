// The SMS service: completes a record from the recipient's account (phone
// number, user name), picks the channel and the provider's template, and
// hands the record to the SMS store, which sends and records it.
#pragma once

#include <memory>

#include "internal/domain/sms.h"
#include "internal/domain/user_repository.h"

namespace orvane::service {

class SmsService : public domain::ISmsService {
 public:
  SmsService(std::shared_ptr<domain::ISmsRepository> sms, std::shared_ptr<domain::IUserRepository> user)
      : sms_(std::move(sms)), user_(std::move(user)) {}

  Result<bool> CheckVerificationCodeAbuse(const Context& ctx, const std::string& userId, const std::string& phone,
                                          const std::string& scene) override;
  // Fails with the user store's error, "invalid phone number" (no number in
  // the record nor on the account), "failed to get sms channel: %v" or
  // "template not found"; nothing is sent or stored then. Otherwise the
  // store's answer.
  Result<void> SendTemplateSms(const Context& ctx, domain::Sms sms) override;
  Result<bool> VerifyVerificationCode(const Context& ctx, const std::string& userId, const std::string& phone,
                                      const std::string& code, const std::string& scene) override;

 private:
  std::shared_ptr<domain::ISmsRepository> sms_;
  std::shared_ptr<domain::IUserRepository> user_;
};

}  // namespace orvane::service
