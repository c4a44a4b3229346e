// The user-info store over table user_infos: the console language each user
// chose, one row per identity-server user id.
#pragma once

#include <memory>

#include "internal/domain/user_info_repository.h"
#include "internal/infra/db/db.h"

namespace orvane::repository {

// Writes are single statements that the id's primary key makes atomic: any
// number of concurrent writers for one id leave exactly one row, and none of
// them fails for a row another one inserted meanwhile.
class UserInfoDBRepository : public domain::IUserInfoRepository {
 public:
  explicit UserInfoDBRepository(db::DBPtr db) : db_(std::move(db)) {}

  Result<domain::UserInfo> CreateUserInfo(const Context& ctx, const domain::UserInfo& record) override;
  Result<domain::UserInfo> GetUserInfo(const Context& ctx, const std::string& id) override;
  Result<void> UpdateUserInfo(const Context& ctx, const domain::UserInfo& record) override;

 private:
  db::DBPtr db_;
};

}  // namespace orvane::repository
