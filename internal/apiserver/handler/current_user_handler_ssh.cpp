// SSH public keys of the current-user API: the caller's own keys.
#include "internal/apiserver/handler/current_user_handler.h"
#include "internal/apiserver/handler/member_write_refusal.h"
#include "internal/apiserver/handler/ssh_key_text.h"
#include "internal/domain/ssh_service.h"
#include "internal/infra/keycloak/keycloak.h"
#include "internal/infra/utils/smtp_password_cipher.h"
#include "internal/infra/utils/token.h"
#include "pkg/rpc/status.h"
#include "pkg/validate/validate.h"

namespace orvane::apiserver::handler {
namespace {

using rpc::Code;

// Keeps the error's own text as the status message, so the code passed in is all that this step
// adds.
Error SSHStatus(Code code, const Error& err) { return rpc::StatusError(code, err.text()); }

// A refusal of the key text is the caller's to mend; an account deleted
// before the write took its turn is not found, and one disabled meanwhile is
// refused (nothing was stored either way); anything else is the store's
// failure.
Error SSHWriteFailure(const Error& err) {
  // Tested first and returned unchanged, so a disabled member's refusal keeps the status it was
  // built with instead of being wrapped by one of the codes below.
  if (auto disabled = DisabledMemberRefusal(err)) return *disabled;
  if (err.Is(domain::ErrSSHKeyInvalid())) return SSHStatus(Code::kInvalidArgument, err);
  if (err.Is(domain::ErrSSHKeyDuplicate())) return SSHStatus(Code::kAlreadyExists, err);
  if (keycloak::IsNotFound(err)) return SSHStatus(Code::kNotFound, err);
  return SSHStatus(Code::kInternal, err);
}

// The service pointer may be null. Each handler here calls this after resolving the caller and
// before its first use of SSHService, so a null pointer ends in kUnimplemented rather than a
// dereference.
Result<void> SSHServed(const std::shared_ptr<domain::ISSHService>& service) {
  if (!service) return Fail(rpc::StatusError(Code::kUnimplemented, "ssh keys are not served"));
  return Ok();
}

// The expiry field: empty or 0 for none, else Unix milliseconds.
Result<std::optional<types::Time>> SSHKeyExpiry(const std::string& text) {
  // Success with nullopt means "no expiry", while an unexpected result means the text did not
  // parse. Empty text has to leave here, before the parser sees it.
  if (text.empty()) return std::nullopt;
  types::Time at;
  if (auto r = at.UnmarshalJSON(text); !r) return std::unexpected(r.error());
  // Zero is tested on the parsed value, not on the text: "0" parses to UnixMS() == 0 and becomes
  // nullopt, so it is stored as no expiry and not as the 1970 epoch.
  if (at.UnixMS() == 0) return std::nullopt;
  return at;
}

}  // namespace

// Checks run in order: request, caller, service, expiry. The key is built and handed to the
// service only after all four pass, so an early return stores nothing.
Result<cupb::CreateSSHKeyResponse> CurrentUserHandler::CreateSSHKey(const Context& ctx,
                                                                    const cupb::CreateSSHKeyRequest& req) {
  if (auto v = validate::ValidateAll(&req); !v) return Fail(SSHStatus(Code::kInvalidArgument, v.error()));
  auto uid = utils::GetUidByJwtToken(ctx);
  if (!uid) return Fail(SSHStatus(Code::kInvalidArgument, uid.error()));
  if (auto served = SSHServed(SSHService); !served) return std::unexpected(served.error());
  auto expiry = SSHKeyExpiry(req.expired_at());
  if (!expiry) return Fail(SSHStatus(Code::kInternal, expiry.error()));
  domain::SSHKey key;
  // The owner comes from the caller's token, not from a request field, so a request cannot name
  // another user.
  key.UserID = *uid;
  key.SSHKeyName = req.ssh_key_name();
  // The key text is stored base64-encoded; ListSSHKeys decodes it again, so the two must change
  // together.
  key.PublicKeyBase64 = utils::Base64StdEncode(req.public_key());
  key.Enabled = true;
  // Unwraps only the Result; what is assigned is still an optional, empty when the key has no
  // expiry.
  key.ExpiredAt = *expiry;
  if (auto r = SSHService->AddUserSSHKey(ctx, key); !r) return Fail(SSHWriteFailure(r.error()));
  return cupb::CreateSSHKeyResponse{};
}

Result<cupb::UpdateSSHKeyResponse> CurrentUserHandler::UpdateSSHKey(const Context& ctx,
                                                                    const cupb::UpdateSSHKeyRequest& req) {
  if (auto v = validate::ValidateAll(&req); !v) return Fail(SSHStatus(Code::kInvalidArgument, v.error()));
  auto uid = utils::GetUidByJwtToken(ctx);
  if (!uid) return Fail(SSHStatus(Code::kInvalidArgument, uid.error()));
  if (auto served = SSHServed(SSHService); !served) return std::unexpected(served.error());
  // The key id comes before the user id here, whereas DeleteUserSSHKey takes the user id first.
  // The text is encoded as in CreateSSHKey, and no expiry is passed.
  if (auto r = SSHService->ChangeUserSSHKey(ctx, req.sshkey_id(), *uid, req.ssh_key_name(),
                                            utils::Base64StdEncode(req.public_key()));
      !r) {
    return Fail(SSHWriteFailure(r.error()));
  }
  return cupb::UpdateSSHKeyResponse{};
}

Result<cupb::DeleteSSHKeyResponse> CurrentUserHandler::DeleteSSHKey(const Context& ctx,
                                                                    const cupb::DeleteSSHKeyRequest& req) {
  auto uid = utils::GetUidByJwtToken(ctx);
  if (!uid) return Fail(SSHStatus(Code::kInvalidArgument, uid.error()));
  if (auto served = SSHServed(SSHService); !served) return std::unexpected(served.error());
  // The caller's id goes along with the key id, so the service is told whose key is meant.
  if (auto r = SSHService->DeleteUserSSHKey(ctx, *uid, req.sshkey_id()); !r) {
    return Fail(SSHStatus(Code::kInternal, r.error()));
  }
  return cupb::DeleteSSHKeyResponse{};
}

Result<cupb::ListSSHKeysResponse> CurrentUserHandler::ListSSHKeys(const Context& ctx, const cupb::ListSSHKeysRequest&) {
  auto uid = utils::GetUidByJwtToken(ctx);
  if (!uid) return Fail(SSHStatus(Code::kInvalidArgument, uid.error()));
  if (auto served = SSHServed(SSHService); !served) return std::unexpected(served.error());
  auto keys = SSHService->ListUserSSHKeys(ctx, *uid);
  if (!keys) return Fail(SSHStatus(Code::kInternal, keys.error()));
  cupb::ListSSHKeysResponse resp;
  for (const auto& key : *keys) {
    // Decoding comes before add_items, and one key that fails to decode fails the whole call; no
    // partial list is returned.
    auto text = utils::Base64StdDecode(key.PublicKeyBase64);
    if (!text) return Fail(SSHStatus(Code::kInternal, text.error()));
    // The response owns the new item; this pointer only fills it in place.
    cupb::SSHKey* out = resp.add_items();
    out->set_id(static_cast<int32_t>(key.Id));
    out->set_ssh_key_name(key.SSHKeyName);
    out->set_public_key(*text);
    out->set_updated_at(key.UpdatedAt.String());
    out->set_created_at(key.CreatedAt.String());
    out->set_expired_at(SSHKeyExpiryText(key.ExpiredAt));
  }
  return resp;
}

}  // namespace orvane::apiserver::handler
