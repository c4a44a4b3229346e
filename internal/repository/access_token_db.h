// The access-token store over table access_token_infos: one record per
// personal access token issued (id, name, owner, enabled flag, expiry), never
// the token text. A unique key on (user_id, name) makes a user's token names
// unique however many creations race: the losers get AT003.
//
// AccessTokenRecords lets the token verifier read these records: a token is
// honoured only while its record is live.
#pragma once

#include <memory>

#include "internal/domain/access_token_repository.h"
#include "internal/infra/db/db.h"
#include "internal/infra/utils/token_verifier.h"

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

// The records as the token verifier reads them: AT001 (no such record) is
// "none"; any other failure is an error, so the token is refused.
class AccessTokenRecords : public utils::IOpenApiTokenRecords {
 public:
  explicit AccessTokenRecords(std::shared_ptr<domain::IAccessTokenRepository> store) : store_(std::move(store)) {}
  Result<std::optional<utils::OpenApiTokenRecord>> Find(const Context& ctx,
                                                        const openapi::AccessToken& token) override;

 private:
  std::shared_ptr<domain::IAccessTokenRepository> store_;
};

}  // namespace orvane::repository
