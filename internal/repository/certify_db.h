// The certification stores over certify_orders and certify_infos. Real names
// and identity-card numbers are sealed before they are written and opened
// when read (infra/certify/data_cipher.h), each under its column and user id.
// Without a data key no name or number is written: every write fails with
// ErrCertifyDataKeyMissing, and reading a sealed value fails too.
//
// certify_infos holds one row per user (its primary key); a passed check
// writes it in one statement whether or not a row exists, so two first
// certifications of one user cannot both insert.
#pragma once

#include <memory>

#include "internal/domain/user_certify_service.h"
#include "internal/infra/certify/data_cipher.h"
#include "internal/infra/db/db.h"

namespace orvane::repository {

inline const Error& ErrCertifyDataKeyMissing() {
  static const Error e(
      "certification data key is not configured (userCertify.dataKey or ORVANE_CERTIFY_DATA_KEY): "
      "real names and identity-card numbers are not stored without it");
  return e;
}

class UserCertifyDBRepository : public domain::IUserCertifyRepository {
 public:
  UserCertifyDBRepository(db::DBPtr db, std::shared_ptr<const certify::DataCipher> cipher)
      : db_(std::move(db)), cipher_(std::move(cipher)) {}

  Result<void> CertifySuccess(const Context& ctx, const domain::CertifyOrder& order) override;
  Result<void> CreateCertifyInfo(const Context& ctx, const domain::UserCertifyInfo& info) override;
  Result<void> CreateCertifyOrder(const Context& ctx, const domain::CertifyOrder& order) override;
  Result<domain::UserCertifyInfo> GetCertifyInfo(const Context& ctx, const std::string& userId) override;
  Result<domain::CertifyOrder> GetCertifyOrder(const Context& ctx, const std::string& orderId) override;
  Result<void> UpdateCertifyInfo(const Context& ctx, const domain::UserCertifyInfo& info) override;
  Result<void> UpdateCertifyOrder(const Context& ctx, const domain::CertifyOrder& order) override;
  Result<void> DeleteUserCertifyData(const Context& ctx, const std::string& userId) override;

  bool CanStoreForTest() const { return cipher_ != nullptr; }

 private:
  Result<std::string> Seal(const std::string& plain, const char* column, const std::string& userId) const;
  Result<std::string> Open(const std::string& stored, const char* column, const std::string& userId) const;
  Result<domain::CertifyOrder> ReadOrder(db::Session& s, const std::string& orderId, bool lock) const;
  Result<std::optional<domain::UserCertifyInfo>> ReadInfo(db::Session& s, const std::string& userId,
                                                          bool lock) const;

  db::DBPtr db_;
  std::shared_ptr<const certify::DataCipher> cipher_;
};

}  // namespace orvane::repository
