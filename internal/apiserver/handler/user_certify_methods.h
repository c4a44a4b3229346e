// The certification methods of the user API as functions of the services
// they use, so that they are exercised without a served handler.
#pragma once

#include <functional>
#include <string>

#include "api/protogen/v1alpha1/user/user.pb.h"
#include "internal/domain/feature_gate.h"
#include "internal/domain/user_certify_service.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::apiserver::handler::certify_methods {

// Whether a user id names an account: false when the identity server knows
// none, an error when it cannot tell.
using CertifyUserExists = std::function<Result<bool>(const Context&, const std::string&)>;

// `certify` and `gates` may be null (the process has no such service).
Result<::v1alpha1::user::UpdateUserCertifyResponse> UpdateUserCertify(
    domain::IUserCertifyService* certify, const CertifyUserExists& userExists, const Context& ctx,
    const ::v1alpha1::user::UpdateUserCertifyRequest& req);
Result<::v1alpha1::user::GetUserCertifyInfoResponse> GetUserCertifyInfo(
    domain::IUserCertifyService* certify, domain::IFeatureGateService* gates, const Context& ctx,
    const ::v1alpha1::user::GetUserCertifyInfoRequest& req);

}  // namespace orvane::apiserver::handler::certify_methods
