// Real-name certification of the current user: start an order, check it,
// read one's own record (masked). Every method acts on the caller that the
// bearer token names.
#include "internal/apiserver/handler/certify_view.h"
#include "internal/apiserver/handler/current_user_handler.h"
#include "internal/infra/utils/random.h"
#include "internal/infra/utils/token.h"
#include "pkg/validate/validate.h"

namespace orvane::apiserver::handler {

// The request is not read: the record shown is the one of the uid in the token. The stored name
// and ID number pass through MaskName and MaskIDCard here, so the unmasked values must not be
// copied into the response.
Result<cupb::GetCertifyInfoResponse> CurrentUserHandler::GetCertifyInfo(const Context& ctx,
                                                                        const cupb::GetCertifyInfoRequest&) {
  auto uid = utils::GetUidByJwtToken(ctx);
  if (!uid) return Fail(certify_view::InvalidArgument(certify_view::ErrorMessage(uid.error())));
  // Checked after the token, so a caller without one gets the argument error even when no
  // certification service was given.
  if (!UserCertify) return Fail(certify_view::Unavailable());
  auto info = UserCertify->GetCertifyInfo(ctx, *uid);
  if (!info) return Fail(certify_view::Internal(info.error().text()));
  cupb::GetCertifyInfoResponse out;
  out.set_cert_name(domain::MaskName(info->RealName));
  out.set_cert_no(domain::MaskIDCard(info->IDCard));
  out.set_cert_time(certify_view::CertifyTime(info->CreatedAt));
  out.set_subject(static_cast<cupb::CertifySubject>(certify_view::SubjectNumber(info->Subject)));
  return out;
}

Result<cupb::CertifyInitResponse> CurrentUserHandler::CertifyInit(const Context& ctx,
                                                                  const cupb::CertifyInitRequest& req) {
  if (auto v = validate::ValidateAll(&req); !v) return Fail(certify_view::InvalidArgument(v.error().text()));
  auto uid = utils::GetUidByJwtToken(ctx);
  if (!uid) return Fail(certify_view::InvalidArgument(certify_view::ErrorMessage(uid.error())));
  // CheckLengths returns a finished error, so it is passed on as it is instead of being wrapped
  // like the others.
  if (auto sized = certify_view::CheckLengths(req.cert_name(), req.cert_no()); !sized) {
    return std::unexpected(sized.error());
  }
  if (!UserCertify) return Fail(certify_view::Unavailable());
  domain::CertifyOrder order;
  order.UserID = *uid;
  order.RealName = req.cert_name();
  order.IDCard = req.cert_no();
  // The order number is made here, not taken from the client; the response carries the one that
  // CreateCertifyOrder returns.
  order.OrderID = utils::Generate28RandomString();
  const auto* type = cupb::CertifyType_descriptor()->FindValueByNumber(req.cert_type());
  // A proto3 enum field can hold a number that the enum does not define. FindValueByNumber then
  // gives null and the number itself becomes the channel: 99 would be stored as "99".
  order.Channel = type ? type->name() : std::to_string(req.cert_type());
  auto created = UserCertify->CreateCertifyOrder(ctx, order);
  if (!created) return Fail(certify_view::WriteFailure(created.error()));
  cupb::CertifyInitResponse out;
  out.set_cert_order(created->first);
  out.set_qr_code(created->second);
  return out;
}

Result<cupb::CertifyCheckResponse> CurrentUserHandler::CertifyCheck(const Context& ctx,
                                                                    const cupb::CertifyCheckRequest& req) {
  auto uid = utils::GetUidByJwtToken(ctx);
  if (!uid) return Fail(certify_view::InvalidArgument(certify_view::ErrorMessage(uid.error())));
  if (!UserCertify) return Fail(certify_view::Unavailable());
  // The order id comes from the client, so the token's uid goes with it to tie the check to the
  // caller.
  auto passed = UserCertify->CheckCertify(ctx, req.cert_order(), *uid);
  if (!passed) return Fail(certify_view::WriteFailure(passed.error()));
  cupb::CertifyCheckResponse out;
  out.set_passed(true);
  return out;
}

}  // namespace orvane::apiserver::handler
