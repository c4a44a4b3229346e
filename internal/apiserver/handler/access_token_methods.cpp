/*
 * Turns protobuf requests for access tokens into calls on domain::IUserService, and its results
 * into response messages. The Own functions take the user id from the bearer token in ctx, the
 * ForUser functions from the request; both groups then share the same list and issue templates.
 * Nothing is kept between calls, as the service, context and configuration are passed in. Failures
 * of validation, token reading and the service leave as InvalidArgument, while a bad expiry keeps
 * its own code error. Checks come before the create or delete call, so a request they refuse
 * changes no record.
 */
#include "internal/apiserver/handler/access_token_methods.h"

#include <charconv>

#include "internal/domain/configured_admin.h"
#include "internal/infra/errs/code_error.h"
#include "internal/infra/utils/token.h"
#include "pkg/rpc/status.h"
#include "pkg/validate/validate.h"

namespace orvane::apiserver::handler::access_tokens {
namespace {

Error TokenRequestInvalid(const Error& err) { return rpc::StatusError(rpc::Code::kInvalidArgument, err.text()); }

// The error is already a status here, so callers pass it on as it is and must not wrap it again;
// the same holds for TokenCaller.
Result<void> ValidateTokenRequest(const google::protobuf::Message& req) {
  if (auto v = validate::ValidateAll(&req); !v) return Fail(TokenRequestInvalid(v.error()));
  return Ok();
}

Result<std::string> TokenCaller(const Context& ctx) {
  auto uid = utils::GetUidByJwtToken(ctx);
  if (!uid) return Fail(TokenRequestInvalid(uid.error()));
  return uid;
}

// One list item per record, in the store's order; the enabled flag is not
// shown.
template <class Response>
Result<Response> ListTokensResponse(domain::IUserService& users, const Context& ctx, const std::string& uid) {
  auto records = users.ListUserAccessTokenInfos(ctx, uid);
  if (!records) return Fail(TokenRequestInvalid(records.error()));
  Response out;
  for (const auto& r : *records) {
    auto* item = out.add_items();
    item->set_id(r.Id);
    item->set_name(r.Name);
    item->set_updated_at(r.UpdatedAt.String());
    item->set_created_at(r.CreatedAt.String());
    // Milliseconds as decimal text, the form ParseExpiry reads; an empty text stands for no expiry
    // in both directions.
    item->set_expired_at(r.ExpiredAt ? std::to_string(r.ExpiredAt->UnixMS()) : "");
  }
  return out;
}

template <class Response>
Result<Response> IssueTokenResponse(domain::IUserService& users, const Context& ctx, const std::string& uid,
                       const std::string& name, int64_t expiredAt) {
  auto issued = users.CreateUserAccessTokenInfo(ctx, uid, name, expiredAt);
  if (!issued) return Fail(TokenRequestInvalid(issued.error()));
  Response out;
  out.set_id(issued->Id);
  // Moves the text out, so issued->Token must not be read after this line.
  out.set_token(std::move(issued->Token));
  return out;
}

}  // namespace

Result<int64_t> ParseExpiry(std::string_view text) {
  if (text.empty()) return int64_t{0};
  auto refused = [] { return Fail(errs::New("AT002", "can not format expired time")); };
  const size_t sign = text.front() == '+' || text.front() == '-' ? 1 : 0;
  // A lone sign would pass the scan below, which would have no character to check.
  if (text.size() == sign) return refused();
  // The scan must come before the "+" is dropped: "+-5" would otherwise become "-5", which
  // from_chars accepts.
  for (char c : text.substr(sign)) {
    if (c < '0' || c > '9') return refused();
  }
  // from_chars reads a "-" itself but not a "+".
  const std::string_view number = text.front() == '+' ? text.substr(1) : text;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value, 10);
  // 9223372036854775808 passes the digit scan but is one above INT64_MAX, so it is refused here;
  // -9223372036854775808 still fits.
  if (ec != std::errc() || end != number.data() + number.size()) return refused();  // out of range
  return value;
}

Result<cupb::ListAccessTokensResponse> ListOwn(domain::IUserService& users, const Context& ctx,
                                               const cupb::ListAccessTokensRequest&) {
  auto uid = TokenCaller(ctx);
  if (!uid) return Fail(uid.error());
  return ListTokensResponse<cupb::ListAccessTokensResponse>(users, ctx, *uid);
}

Result<cupb::CreateAccessTokenResponse> CreateOwn(domain::IUserService& users, const Context& ctx,
                                                  const cupb::CreateAccessTokenRequest& req) {
  if (auto v = ValidateTokenRequest(req); !v) return Fail(v.error());
  // Parsed before the caller is read, so a bad expiry gives AT002 even when ctx has no token.
  auto expiry = ParseExpiry(req.expired_at());
  if (!expiry) return Fail(expiry.error());
  auto uid = TokenCaller(ctx);
  if (!uid) return Fail(uid.error());
  return IssueTokenResponse<cupb::CreateAccessTokenResponse>(users, ctx, *uid, req.name(), *expiry);
}

Result<cupb::DeleteAccessTokenResponse> DeleteOwn(domain::IUserService& users, const Context& ctx,
                                                  const cupb::DeleteAccessTokenRequest& req) {
  if (auto v = ValidateTokenRequest(req); !v) return Fail(v.error());
  auto uid = TokenCaller(ctx);
  if (!uid) return Fail(uid.error());
  // The caller's id goes along with the record id, so another user's record stays untouched, and
  // the call still succeeds.
  if (auto r = users.DeleteUserAccessTokenInfo(ctx, *uid, req.id()); !r) return Fail(TokenRequestInvalid(r.error()));
  return cupb::DeleteAccessTokenResponse();
}

Result<userpb::ListUserAccessTokensResponse> ListForUser(domain::IUserService& users, const Context& ctx,
                                                         const userpb::ListUserAccessTokensRequest& req) {
  if (auto v = ValidateTokenRequest(req); !v) return Fail(v.error());
  return ListTokensResponse<userpb::ListUserAccessTokensResponse>(users, ctx, req.id());
}

Result<userpb::CreateUserAccessTokenResponse> CreateForUser(domain::IUserService& users,
                                                            const config::KeycloakConfig& kconfig, const Context& ctx,
                                                            const userpb::CreateUserAccessTokenRequest& req) {
  if (auto v = ValidateTokenRequest(req); !v) return Fail(v.error());
  auto expiry = ParseExpiry(req.expired_at());
  if (!expiry) return Fail(expiry.error());
  // The request has only an id, but the administrator is configured by name, so the account must
  // be looked up first. An unknown id ends here.
  auto target = users.GetUser(ctx, req.id());
  if (!target) return Fail(TokenRequestInvalid(target.error()));
  if (domain::IsConfiguredAdmin(kconfig, target->Name)) {
    auto caller = utils::GetUserNameAndGroupByJwt(ctx);
    // A caller who cannot be read is refused like a wrong one, with PermissionDenied rather than
    // InvalidArgument.
    if (!caller || !domain::IsConfiguredAdmin(kconfig, caller->username)) {
      return Fail(rpc::StatusError(rpc::Code::kPermissionDenied,
                                   "only the super administrator can issue access tokens for the super administrator"));
    }
  }
  return IssueTokenResponse<userpb::CreateUserAccessTokenResponse>(users, ctx, req.id(), req.name(), *expiry);
}

Result<userpb::DeleteUserAccessTokenResponse> DeleteForUser(domain::IUserService& users, const Context& ctx,
                                                            const userpb::DeleteUserAccessTokenRequest& req) {
  if (auto v = ValidateTokenRequest(req); !v) return Fail(v.error());
  // id names the owner and aid the record; both must match for a record to go.
  if (auto r = users.DeleteUserAccessTokenInfo(ctx, req.id(), req.aid()); !r) {
    return Fail(TokenRequestInvalid(r.error()));
  }
  return userpb::DeleteUserAccessTokenResponse();
}

}  // namespace orvane::apiserver::handler::access_tokens
