// Personal access tokens: the record the system keeps of each open-API token
// issued to a user (table access_token_infos), never the token text itself.
// A token is accepted only while its record exists and is enabled, so the
// record is what makes a token revocable.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/infra/types/time.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::domain {

struct AccessTokenInfo {
  std::string Id;  // primary key: a version-4 UUID, also the token's "id" claim
  std::string Name;
  std::string UserId;
  bool Enabled = false;
  types::Time CreatedAt;
  types::Time UpdatedAt;
  std::optional<types::Time> ExpiredAt;  // NULL: the token never expires

  static constexpr std::string_view TableName() { return "access_token_infos"; }
};

// Errors are CodeErrors where a code is named (AT001 "not found access token
// info", AT003 "name exited"), else the database's error unchanged.
class IAccessTokenRepository {
 public:
  virtual ~IAccessTokenRepository() = default;

  // expiredAt: Unix milliseconds; 0 stores no expiry. A clashing name fails
  // with AT003.
  virtual Result<void> CreateUserAccessTokenInfo(const Context& ctx, const std::string& id, const std::string& userId,
                                                 const std::string& name, int64_t expiredAt, bool enabled) = 0;
  // Deletes the record of the id when it belongs to the user; none is no
  // error.
  virtual Result<void> DeleteUserAccessTokenInfo(const Context& ctx, const std::string& userId,
                                                 const std::string& id) = 0;
  // Deletes every record of the user.
  virtual Result<void> DeleteUserAccessTokenInfos(const Context& ctx, const std::string& userId) = 0;
  // The record of the id; none fails with AT001.
  virtual Result<AccessTokenInfo> GetAccessTokenInfo(const Context& ctx, const std::string& id) = 0;
  // Every record of the user in database order; any failure is AT001.
  virtual Result<std::vector<AccessTokenInfo>> ListUserAccessTokenInfos(const Context& ctx,
                                                                        const std::string& userId) = 0;
  // Sets the enabled flag (and updated_at) of every record of the user.
  virtual Result<void> UpdateUserAccessTokenInfos(const Context& ctx, const std::string& userId, bool enabled) = 0;
};

}  // namespace orvane::domain
