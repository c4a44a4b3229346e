// Real-name certification: the store of certification orders (certify_orders)
// and of each user's certification record (certify_infos), the service over
// them, and the masks under which names and identity-card numbers are shown.
//
// The real name and the identity-card number are kept sealed in both tables
// (see repository/certify_db.h) and leave the system only masked.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/domain/user.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::domain {

// What the stores fail with when an order is not there (also for an order of
// another user, so that a caller learns nothing of it). Test with Error::Is.
inline const Error& ErrCertifyRecordNotFound() {
  static const Error e("record not found");
  return e;
}

// The longest real name and identity-card number accepted, in bytes.
inline constexpr size_t kMaxCertifyNameBytes = 255;
inline constexpr size_t kMaxCertifyIDCardBytes = 64;

class IUserCertifyRepository {
 public:
  virtual ~IUserCertifyRepository() = default;

  // In one transaction: marks the order (read again by its order id)
  // finished now, and writes the order's user, real name and identity-card
  // number as an "individual" certification, over any existing record.
  virtual Result<void> CertifySuccess(const Context& ctx, const CertifyOrder& order) = 0;
  virtual Result<void> CreateCertifyInfo(const Context& ctx, const UserCertifyInfo& info) = 0;
  virtual Result<void> CreateCertifyOrder(const Context& ctx, const CertifyOrder& order) = 0;
  // The user's record; an empty record (and no error) when there is none.
  virtual Result<UserCertifyInfo> GetCertifyInfo(const Context& ctx, const std::string& userId) = 0;
  // The order; ErrCertifyRecordNotFound when there is none.
  virtual Result<CertifyOrder> GetCertifyOrder(const Context& ctx, const std::string& orderId) = 0;
  // In one transaction: inserts the record when the user has none; refuses
  // with "unable to change certify info" a record whose subject is neither
  // "individual" nor the new one; otherwise writes the non-empty values.
  virtual Result<void> UpdateCertifyInfo(const Context& ctx, const UserCertifyInfo& info) = 0;
  // Writes the order's non-empty fields onto the row of its order id.
  virtual Result<void> UpdateCertifyOrder(const Context& ctx, const CertifyOrder& order) = 0;
  // Deletes every order and the record of the user, in one transaction.
  virtual Result<void> DeleteUserCertifyData(const Context& ctx, const std::string& userId) = 0;
};

class IUserCertifyService {
 public:
  virtual ~IUserCertifyService() = default;

  // Asks the platform whether the check of the caller's order passed and,
  // when it did, finishes the order and certifies the user. An unknown order
  // and another user's order both fail with ErrCertifyRecordNotFound, before
  // any platform call.
  virtual Result<bool> CheckCertify(const Context& ctx, const std::string& orderId, const std::string& userId) = 0;
  // Registers the verification with the platform, makes its certify address
  // and stores the order; returns (order number, address). Nothing is stored
  // unless both platform steps succeeded.
  virtual Result<std::pair<std::string, std::string>> CreateCertifyOrder(const Context& ctx,
                                                                         const CertifyOrder& order) = 0;
  virtual Result<UserCertifyInfo> GetCertifyInfo(const Context& ctx, const std::string& userId) = 0;
  virtual Result<void> UpdateCertifyInfo(const Context& ctx, const UserCertifyInfo& info) = 0;
  // Removes the user's orders and record (the user is being deleted).
  virtual Result<void> DeleteUserCertifyData(const Context& ctx, const std::string& userId) = 0;
};

// The name as shown: empty stays empty, one code point stays as it is,
// otherwise the first code point followed by one "*" per further code point.
std::string MaskName(std::string_view name);
// The number as shown: under 10 bytes unchanged, otherwise the first 3 bytes,
// "*" for each byte but the last 4, and the last 4 bytes.
std::string MaskIDCard(std::string_view idCard);

}  // namespace orvane::domain
