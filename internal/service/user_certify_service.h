// Real-name certification by face verification: starting an order with the
// platform, checking it, and the user's certification record.
//
// The feature is decided once, at start: the platform client exists only
// when the feature gates hold "IsCSP", userCertify.enabled is true, the
// platform settings load and a data key is configured (names and numbers
// are stored only sealed). Without a client, starting and checking orders
// fail at once, before any platform call or write; reading and the manual
// setting of a record work either way.
#pragma once

#include <functional>

#include <memory>

#include "internal/domain/user_certify_service.h"
#include "internal/infra/certify/ali/client.h"
#include "internal/infra/certify/data_cipher.h"
#include "internal/infra/config/config.h"
#include "internal/service/member_guard.h"

namespace orvane::service {

// What starting or checking an order fails with when certification is off.
inline const Error& ErrCertifyDisabled() {
  static const Error e("real-name certification is not enabled");
  return e;
}

class UserCertifyService : public domain::IUserCertifyService {
 public:
  UserCertifyService(std::shared_ptr<certify::ali::AlipayClient> aliClient,
                     std::shared_ptr<domain::IUserCertifyRepository> repo)
      : aliClient_(std::move(aliClient)), UserCertifyRepo(std::move(repo)) {}

  Result<bool> CheckCertify(const Context& ctx, const std::string& orderId, const std::string& userId) override;
  Result<std::pair<std::string, std::string>> CreateCertifyOrder(const Context& ctx,
                                                                 const domain::CertifyOrder& order) override;
  Result<domain::UserCertifyInfo> GetCertifyInfo(const Context& ctx, const std::string& userId) override;
  Result<void> UpdateCertifyInfo(const Context& ctx, const domain::UserCertifyInfo& info) override;
  Result<void> DeleteUserCertifyData(const Context& ctx, const std::string& userId) override;

  bool Enabled() const { return aliClient_ != nullptr; }

  // Serializes the writes with the other changes of the same user, and
  // refuses them for an account that is gone or disabled (see
  // member_guard.h); null in assemblies that serialize nothing.
  std::shared_ptr<const MemberGuard> Guard;

 private:
  Result<void> withLiveUser(const Context& ctx, const std::string& userId,
                            const std::function<Result<void>(const Context&)>& fn) const;

  const std::shared_ptr<certify::ali::AlipayClient> aliClient_;
  const std::shared_ptr<domain::IUserCertifyRepository> UserCertifyRepo;
};

// The platform settings as the client takes them.
certify::ali::Config AliClientConfig(const config::AliConfig& conf);

// The cipher of stored names and numbers from userCertify.dataKey; null
// (logged, the key never) when there is none or it does not parse.
std::shared_ptr<const certify::DataCipher> CertifyDataCipher(const config::Config& conf);

// Decides the feature switch (see above) and builds the service; each
// reason the feature stays off is logged (never a key).
std::shared_ptr<UserCertifyService> NewUserCertifyService(const config::Config& conf,
                                                          std::shared_ptr<domain::IUserCertifyRepository> repo);

}  // namespace orvane::service
