// An access-token store of test rows: records by id, an id listed in
// `broken` fails as a database would, and every read is counted. Only the
// read by id is served; the other operations fail.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "internal/domain/access_token_repository.h"
#include "internal/infra/errs/code_error.h"

namespace orvane::testsupport {

class AccessTokenRowsFake : public domain::IAccessTokenRepository {
 public:
  std::map<std::string, domain::AccessTokenInfo> rows;
  std::map<std::string, std::string> broken;
  std::atomic<int> reads{0};

  Result<domain::AccessTokenInfo> GetAccessTokenInfo(const Context&, const std::string& id) override {
    ++reads;
    if (auto b = broken.find(id); b != broken.end()) return Fail(b->second);
    auto it = rows.find(id);
    if (it == rows.end()) return Fail(errs::New("AT001", "not found access token info"));
    return it->second;
  }
  Result<void> CreateUserAccessTokenInfo(const Context&, const std::string&, const std::string&, const std::string&,
                                         int64_t, bool) override {
    return Fail("unused");
  }
  Result<void> DeleteUserAccessTokenInfo(const Context&, const std::string&, const std::string&) override {
    return Fail("unused");
  }
  Result<void> DeleteUserAccessTokenInfos(const Context&, const std::string&) override { return Fail("unused"); }
  Result<std::vector<domain::AccessTokenInfo>> ListUserAccessTokenInfos(const Context&, const std::string&) override {
    return Fail("unused");
  }
  Result<void> UpdateUserAccessTokenInfos(const Context&, const std::string&, bool) override { return Fail("unused"); }
};

}  // namespace orvane::testsupport
