// The access-token store over table access_token_infos: one record per
// personal access token issued (id, name, owner, enabled flag, expiry), never
// the token text. A unique key on (user_id, name) makes a user's token names
// unique however many creations race: the losers get AT003.
//
// The token verifier reads these records through AccessTokenRecords
// (access_token_records.h).
#pragma once

#include <memory>

#include "internal/domain/access_token_repository.h"
#include "internal/infra/db/db.h"

namespace orvane::repository {

class AccessTokenDBRepository : public domain::IAccessTokenRepository {
 public:
  explicit AccessTokenDBRepository(db::DBPtr db) : db_(std::move(db)) {}

  // expiredAt is refused outside the years 1000 to 9999, the range both
  // databases keep.
  Result<void> CreateUserAccessTokenInfo(const Context& ctx, const std::string& id, const std::string& userId,
                                         const std::string& name, int64_t expiredAt, bool enabled) override;
  Result<void> DeleteUserAccessTokenInfo(const Context& ctx, const std::string& userId,
                                         const std::string& id) override;
  Result<void> DeleteUserAccessTokenInfos(const Context& ctx, const std::string& userId) override;
  Result<domain::AccessTokenInfo> GetAccessTokenInfo(const Context& ctx, const std::string& id) override;
  Result<std::vector<domain::AccessTokenInfo>> ListUserAccessTokenInfos(const Context& ctx,
                                                                        const std::string& userId) override;
  Result<void> UpdateUserAccessTokenInfos(const Context& ctx, const std::string& userId, bool enabled) override;

 private:
  db::DBPtr db_;
};

}  // namespace orvane::repository
