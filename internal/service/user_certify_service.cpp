/*
 * Runs real-name certification between the platform client and the store of orders and records.
 * NewUserCertifyService decides once whether a client exists, and a null client is what makes the
 * order methods refuse. Creating or checking an order talks to the platform first and writes only
 * after it has answered without error. The writes go through the optional Guard, which supplies
 * the context for the store call.
 */
#include "internal/service/user_certify_service.h"

#include <algorithm>

#include "internal/domain/feature_gate.h"
#include "internal/domain/role.h"
#include "internal/infra/certify/data_cipher.h"
#include "internal/infra/log/log.h"

namespace orvane::service {

certify::ali::Config AliClientConfig(const config::AliConfig& conf) {
  certify::ali::Config c;
  c.AppID = conf.appID;
  c.AppPrivateKey = conf.appPrivateKey;
  c.AlipayPublicKey = conf.alipayPublicKey;
  c.IsProduction = conf.isProduction;
  c.NotifyHost = conf.notifyHost;
  c.GatewayURL = conf.gatewayUrl;
  // Zero or a negative number leaves the client's own default timeout in place; 1 becomes one
  // second.
  if (conf.timeoutSeconds > 0) c.Timeout = std::chrono::seconds(conf.timeoutSeconds);
  return c;
}

std::shared_ptr<const certify::DataCipher> CertifyDataCipher(const config::Config& conf) {
  if (conf.userCertify.dataKey.empty()) return nullptr;
  auto cipher = certify::DataCipher::FromKeyText(conf.userCertify.dataKey);
  if (!cipher) {
    // Only the parse error is logged, not the configured text, so the key stays out of the logs.
    log::Errorw("certification data key not used", "error", cipher.error());
    return nullptr;
  }
  return *cipher;
}

std::shared_ptr<UserCertifyService> NewUserCertifyService(const config::Config& conf,
                                                          std::shared_ptr<domain::IUserCertifyRepository> repo) {
  const std::string csp = domain::String(domain::FeatureGateID::IsCSP);
  // The gate must match the whole string, so a list holding only "UserCertify" leaves
  // certification off.
  const bool is_csp = std::find(conf.featureGates.begin(), conf.featureGates.end(), csp) != conf.featureGates.end();
  std::shared_ptr<certify::ali::AlipayClient> client;
  if (is_csp && conf.userCertify.enabled) {
    // The conditions are tried in order and the first that fails decides. The key is parsed here
    // only to learn whether it is usable: the cipher is discarded, since the store is built
    // separately.
    if (conf.userCertify.dataKey.empty()) {
      log::Error("real-name certification is off: no data key (userCertify.dataKey or ORVANE_CERTIFY_DATA_KEY)");
    } else if (auto key = certify::DataCipher::FromKeyText(conf.userCertify.dataKey); !key) {
      log::Errorw("real-name certification is off", "error", key.error());
    } else if (!conf.userCertify.alipay) {
      log::Error("real-name certification is off: no userCertify.alipay settings");
    } else if (auto built = certify::ali::AlipayClient::New(AliClientConfig(*conf.userCertify.alipay))) {
      client = *built;
    }
  }
  // The service is built even with a null client, because reading and setting records does not
  // need the platform.
  return std::make_shared<UserCertifyService>(std::move(client), std::move(repo));
}

Result<std::pair<std::string, std::string>> UserCertifyService::CreateCertifyOrder(const Context& ctx,
                                                                                   const domain::CertifyOrder& order) {
  if (!aliClient_) return Fail(ErrCertifyDisabled());
  // Both platform steps come before the write, so a failure in either returns with no order
  // stored.
  auto certify_id = aliClient_->UserCertifyOpenInit(order.RealName, order.IDCard, order.OrderID);
  if (!certify_id) return std::unexpected(certify_id.error());
  auto address = aliClient_->UserCertifyOpenCertify(*certify_id);
  if (!address) return std::unexpected(address.error());
  // A copy, as the caller's order is const. It gains the platform's id, which CheckCertify later
  // queries by, and loses any finish time the caller set, so a new order starts unfinished.
  domain::CertifyOrder stored = order;
  stored.CertifyID = *certify_id;
  stored.FinishedAt.reset();
  // Stored only for an account that is there and enabled now, under its
  // lock: a delete that ran meanwhile leaves no name or number behind.
  auto stored_ok = withLiveUser(ctx, order.UserID, [&](const Context& c) -> Result<void> {
    return UserCertifyRepo->CreateCertifyOrder(c, stored);
  });
  if (!stored_ok) return std::unexpected(stored_ok.error());
  // Returns the caller's own order number, needed for the later check, and the address from the
  // second platform step.
  return std::make_pair(order.OrderID, *address);
}

Result<bool> UserCertifyService::CheckCertify(const Context& ctx, const std::string& orderId,
                                              const std::string& userId) {
  if (!aliClient_) return Fail(ErrCertifyDisabled());
  auto order = UserCertifyRepo->GetCertifyOrder(ctx, orderId);
  if (!order) return std::unexpected(order.error());
  // Another user's order reads like an unknown one, and costs no platform call.
  if (order->UserID != userId) return Fail(domain::ErrCertifyRecordNotFound());
  auto passed = aliClient_->UserCertifyOpenQuery(order->CertifyID);
  // Any error from the query ends the check before a write, so a successful result is always true
  // and never false.
  if (!passed) return std::unexpected(passed.error());
  // The guard is taken only now, so a slow platform answer does not hold up other changes of the
  // same user.
  auto stored = withLiveUser(ctx, userId, [&](const Context& c) -> Result<void> {
    return UserCertifyRepo->CertifySuccess(c, *order);
  });
  if (!stored) return std::unexpected(stored.error());
  return true;
}

Result<domain::UserCertifyInfo> UserCertifyService::GetCertifyInfo(const Context& ctx, const std::string& userId) {
  return UserCertifyRepo->GetCertifyInfo(ctx, userId);
}

Result<void> UserCertifyService::UpdateCertifyInfo(const Context& ctx, const domain::UserCertifyInfo& info) {
  // Does not look at the client, so a record can be set by hand while certification is off.
  return withLiveUser(ctx, info.UserID, [&](const Context& c) { return UserCertifyRepo->UpdateCertifyInfo(c, info); });
}

Result<void> UserCertifyService::DeleteUserCertifyData(const Context& ctx, const std::string& userId) {
  // Takes the member lock without withLiveUser, so deleting does not go through the live-account
  // check that the other writes here use.
  return WithMemberLock(Guard, ctx, domain::kMemberTypeUser, userId,
                        [&](const Context& c) { return UserCertifyRepo->DeleteUserCertifyData(c, userId); });
}

Result<void> UserCertifyService::withLiveUser(const Context& ctx, const std::string& userId,
                                              const std::function<Result<void>(const Context&)>& fn) const {
  // Without a Guard, fn runs at once on the caller's context, and its result is returned either
  // way.
  if (!Guard) return fn(ctx);
  return Guard->WithLiveUser(ctx, userId, true, [&](const Context& c, const domain::User&) { return fn(c); });
}

}  // namespace orvane::service
