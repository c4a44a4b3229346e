// The store of what the system keeps about a user beside the identity
// server: table user_infos, one row per user id, holding the console
// language the user chose.
#pragma once

#include <string>

#include "internal/domain/user.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::domain {

// What GetUserInfo fails with when the user has no row: the text "record not
// found", the same as the database layer's not-found error. Test for it with
// Error::Is.
inline const Error& ErrUserInfoRecordNotFound() {
  static const Error e("record not found");
  return e;
}

class IUserInfoRepository {
 public:
  virtual ~IUserInfoRepository() = default;

  // First-or-create: the stored row when one with record.ID exists (nothing
  // is written then), otherwise the record as inserted.
  virtual Result<UserInfo> CreateUserInfo(const Context& ctx, const UserInfo& record) = 0;
  // The row of the id; no such row fails with "record not found".
  virtual Result<UserInfo> GetUserInfo(const Context& ctx, const std::string& id) = 0;
  // Sets only the locale (and updated_at) of the row of record.ID; when no
  // row was affected, CreateUserInfo(record) instead. Database errors come
  // back unchanged.
  virtual Result<void> UpdateUserInfo(const Context& ctx, const UserInfo& record) = 0;
};

}  // namespace orvane::domain
