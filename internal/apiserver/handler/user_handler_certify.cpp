// Real-name certification of the user API: an administrator's manual
// setting for enterprise and college subjects, and the masked record of any
// user (gRPC only). Neither checks a permission itself: the REST route of
// the setting needs "orvane.certify.update" at the authorization layer, the
// gRPC method "orvane.user.get" of a direct caller.
#include "internal/apiserver/handler/certify_view.h"
#include "internal/apiserver/handler/user_certify_methods.h"
#include "internal/apiserver/handler/user_handler.h"
#include "internal/domain/user_service.h"
#include "internal/infra/keycloak/keycloak.h"
#include "internal/infra/log/log.h"
#include "pkg/validate/validate.h"

namespace orvane::apiserver::handler {

namespace certify_methods {

Result<userpb::UpdateUserCertifyResponse> UpdateUserCertify(domain::IUserCertifyService* certify,
                                                            const CertifyUserExists& userExists, const Context& ctx,
                                                            const userpb::UpdateUserCertifyRequest& req) {
  if (auto v = validate::ValidateAll(&req); !v) return Fail(certify_view::InvalidArgument(v.error().text()));
  // Only the subjects set by hand: a number the enumeration does not name
  // would be stored as an empty subject, which reads as a face-verified
  // individual although no face check ran.
  if (req.subject() != userpb::Enterprise && req.subject() != userpb::College) {
    if (req.subject() == userpb::Individual) {
      return Fail(certify_view::InvalidArgument("cannot change certify to individual"));
    }
    return Fail(certify_view::InvalidArgument("invalid UpdateUserCertifyRequest.Subject: value must be one of the "
                                              "defined enum values"));
  }
  if (auto sized = certify_view::CheckLengths(req.cert_name(), req.cert_no()); !sized) {
    return std::unexpected(sized.error());
  }
  if (!certify) return Fail(certify_view::Unavailable());
  // A record for an id that names no account could never be reached again:
  // deleting a user is what removes its record.
  auto exists = userExists ? userExists(ctx, req.user_id()) : Result<bool>(false);
  if (!exists) {
    log::Errorf("certification of user %s: cannot read the user: %s", req.user_id(), exists.error().text());
    return Fail(certify_view::Internal("failed to get user"));
  }
  if (!*exists) return Fail(certify_view::InvalidArgument("user not found"));
  domain::UserCertifyInfo info;
  info.UserID = req.user_id();
  info.RealName = req.cert_name();
  info.IDCard = req.cert_no();
  info.Subject = certify_view::SubjectText(req.subject());
  if (auto r = certify->UpdateCertifyInfo(ctx, info); !r) return Fail(certify_view::WriteFailure(r.error()));
  return userpb::UpdateUserCertifyResponse{};
}

Result<userpb::GetUserCertifyInfoResponse> GetUserCertifyInfo(domain::IUserCertifyService* certify,
                                                              domain::IFeatureGateService* gates, const Context& ctx,
                                                              const userpb::GetUserCertifyInfoRequest& req) {
  if (auto v = validate::ValidateAll(&req); !v) return Fail(certify_view::InvalidArgument(v.error().text()));
  userpb::GetUserCertifyInfoResponse out;
  if (!gates || !gates->CheckFeatureGateEnabled(domain::FeatureGateID::IsCSP)) {
    out.set_certify_enabled(false);
    return out;
  }
  if (!certify) return Fail(certify_view::Unavailable());
  auto info = certify->GetCertifyInfo(ctx, req.id());
  if (!info) return Fail(certify_view::InvalidArgument(info.error().text()));
  out.set_certify_enabled(true);
  out.set_real_name(domain::MaskName(info->RealName));
  out.set_id_card(domain::MaskIDCard(info->IDCard));
  out.set_certify_at(certify_view::CertifyTime(info->CreatedAt));
  return out;
}

}  // namespace certify_methods

Result<userpb::UpdateUserCertifyResponse> UserHandler::UpdateUserCertify(const Context& ctx,
                                                                         const userpb::UpdateUserCertifyRequest& req) {
  auto userExists = [users = UserService](const Context& c, const std::string& id) -> Result<bool> {
    auto user = users->GetUser(c, id);
    if (user) return true;
    if (keycloak::IsNotFound(user.error())) return false;
    return Fail(user.error());
  };
  return certify_methods::UpdateUserCertify(CertifyService.get(), userExists, ctx, req);
}

Result<userpb::GetUserCertifyInfoResponse> UserHandler::GetUserCertifyInfo(
    const Context& ctx, const userpb::GetUserCertifyInfoRequest& req) {
  return certify_methods::GetUserCertifyInfo(CertifyService.get(), FeatureGateService.get(), ctx, req);
}

}  // namespace orvane::apiserver::handler
