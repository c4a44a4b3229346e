// SSH public keys of the user API: whether a presented key belongs to a named
// user, and the enabled keys of many users at once (gRPC only).
#include <set>

#include "internal/apiserver/handler/ssh_key_text.h"
#include "internal/apiserver/handler/user_handler.h"
#include "internal/domain/ssh_service.h"
#include "internal/domain/user_service.h"
#include "internal/infra/log/log.h"
#include "internal/infra/utils/smtp_password_cipher.h"
#include "pkg/rpc/status.h"
#include "pkg/sshkey/authorized_keys.h"
#include "pkg/validate/validate.h"

namespace orvane::apiserver::handler {
namespace {

using rpc::Code;

// Whether the authorized_keys text holds a key whose wire form is `blob`;
// the error says why not: the text was used up, or the reader stopped.
Result<void> TextHoldsKey(std::string_view text, const std::string& blob) {
  // The text is used up from the front: a miss moves on to what follows that key, so a text with
  // several keys is searched to its end.
  while (true) {
    auto next = sshkey::NextAuthorizedKey(text);
    if (!next) {
      // The reader's wording is the only sign that the text is used up, so this string must stay
      // equal to the one it gives. A text without a key ends here too.
      if (next.error().text() == "ssh: no key found") return Fail("failed to verify public key");
      return std::unexpected(next.error());
    }
    if (next->key.key.Marshal() == blob) return Ok();
    text = next->rest;
  }
}

}  // namespace

Result<userpb::VerifyUserSSHPublicKeyResponse> UserHandler::VerifyUserSSHPublicKey(
    const Context& ctx, const userpb::VerifyUserSSHPublicKeyRequest& req) {
  if (!SSHService) return Fail(rpc::StatusError(Code::kUnimplemented, "ssh keys are not served"));
  auto user = UserService->GetUserByUsername(ctx, req.username());
  // A failed lookup is kInternal, an unknown name included; kPermissionDenied is kept for a
  // disabled user, a user without keys and a key that matches none.
  if (!user) return Fail(rpc::StatusError(Code::kInternal, user.error().text()));
  if (!user->Enabled) return Fail(rpc::StatusError(Code::kPermissionDenied, "user is disabled"));
  auto keys = SSHService->ListNonExpiredUserSSHKeys(ctx, user->ID);
  if (!keys) return Fail(rpc::StatusError(Code::kInternal, keys.error().text()));
  if (keys->empty()) return Fail(rpc::StatusError(Code::kPermissionDenied, "no ssh keys found for user"));
  for (const auto& key : *keys) {
    auto text = utils::Base64StdDecode(key.PublicKeyBase64);
    if (!text) return Fail(rpc::StatusError(Code::kInternal, text.error().text()));
    auto held = TextHoldsKey(*text, req.public_key());
    if (held) return userpb::VerifyUserSSHPublicKeyResponse{};
    // A miss in one stored key is no answer yet: it goes to the debug log and the next key is
    // tried.
    log::Debugw("failed to verify ssh public key", "error", held.error());
  }
  return Fail(rpc::StatusError(Code::kPermissionDenied, "no matched ssh public key"));
}

Result<userpb::ListUsersSSHPublicKeysResponse> UserHandler::ListUsersSSHPublicKeys(
    const Context& ctx, const userpb::ListUsersSSHPublicKeysRequest& req) {
  if (auto v = validate::ValidateAll(&req); !v) return Fail(rpc::StatusError(Code::kInvalidArgument, v.error().text()));
  if (!SSHService) return Fail(rpc::StatusError(Code::kUnimplemented, "ssh keys are not served"));
  // The ids are needed twice, for the query and for the closing loop that gives each one an entry.
  const std::vector<std::string> ids(req.user_ids().begin(), req.user_ids().end());
  auto keys = SSHService->ListUsersSSHKeys(ctx, ids);
  if (!keys) return Fail(rpc::StatusError(Code::kInternal, keys.error().text()));
  log::Infof("found %d ssh keys", static_cast<int>(keys->size()));
  userpb::ListUsersSSHPublicKeysResponse resp;
  auto& values = *resp.mutable_values();
  for (const auto& key : *keys) {
    auto text = utils::Base64StdDecode(key.PublicKeyBase64);
    // A stored key that does not decode is left out, and the remaining keys are still returned.
    if (!text) continue;
    // The map's operator[] makes a user's list at the first key and finds it again for later ones,
    // so two keys of u-1 share one entry.
    userpb::SSHKey* out = values[key.UserID].add_values();
    out->set_name(key.SSHKeyName);
    out->set_public_key(*text);
    out->set_created_at(key.CreatedAt.String());
    out->set_updated_at(key.UpdatedAt.String());
    out->set_expired_at(SSHKeyExpiryText(key.ExpiredAt));
    out->set_enabled(key.Enabled);
  }
  // This adds an empty list for an asked user without keys and leaves filled lists alone. Asking
  // for u-1 and u-2 when only u-1 has keys still answers with two entries.
  for (const auto& id : ids) values[id];
  return resp;
}

}  // namespace orvane::apiserver::handler
