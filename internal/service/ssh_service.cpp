/*
 * Checks the key texts a user submits and passes the remaining key operations to the store. An
 * added or replaced text is decoded and parsed strictly first, which yields a set of wire-form
 * keys. That set travels to the store inside a callback, and the comparison happens when the
 * callback is run on the user's other stored texts, which are read leniently. Some writes also
 * pass through the optional Guard, which hands the store call its own context.
 */
#include "internal/service/ssh_service.h"

#include <set>

#include "internal/domain/role.h"
#include "internal/infra/utils/smtp_password_cipher.h"
#include "pkg/sshkey/authorized_keys.h"

namespace orvane::service {
namespace {

using domain::SSHKey;
using KeyBlobs = std::set<std::string>;

// The sentinel is kept as the cause, so callers can still match it with Is while the text adds the
// reason, as in "invalid ssh public key: longer than 32768 bytes".
std::unexpected<Error> InvalidSSHKey(const std::string& why) {
  return Fail(Error(domain::ErrSSHKeyInvalid().text() + ": " + why, domain::ErrSSHKeyInvalid()));
}

// The wire forms of the keys of a submitted text, every line read strictly;
// a key the text repeats is a duplicate.
Result<KeyBlobs> SubmittedKeys(const std::string& keyBase64) {
  auto text = utils::Base64StdDecode(keyBase64);
  if (!text) return InvalidSSHKey(text.error().text());
  // The limit counts decoded bytes and is inclusive: 32768 bytes pass, 32769 do not. Testing it
  // before the parse bounds the work a submitted text can cause.
  if (text->size() > kMaxSSHKeyTextBytes) {
    return InvalidSSHKey("longer than " + std::to_string(kMaxSSHKeyTextBytes) + " bytes");
  }
  auto keys = sshkey::ParseAuthorizedKeys(*text);
  if (!keys) return InvalidSSHKey(keys.error().text());
  KeyBlobs blobs;
  for (const auto& k : *keys) {
    // The wire form leaves out comment and options, so two lines that differ only there collide
    // here. A certificate has another wire form than the key it certifies, so both may appear.
    if (!blobs.insert(k.key.Marshal()).second) {
      return Fail(Error(domain::ErrSSHKeyDuplicate().text() + ": the text repeats a key", domain::ErrSSHKeyDuplicate()));
    }
  }
  return blobs;
}

// The keys of a stored text, read as verification reads it: lines that are
// no key are passed over, and a text that is not base64 holds none.
KeyBlobs StoredKeys(const std::string& keyBase64) {
  // Strict reading would be wrong here: one unreadable line in an old text would hide the valid
  // keys beside it from the duplicate check.
  KeyBlobs blobs;
  auto text = utils::Base64StdDecode(keyBase64);
  if (!text) return blobs;
  std::string_view rest = *text;
  // rest views the buffer of text, so text has to outlive the loop. Each round continues after the
  // key just found and the loop ends when no further key turns up.
  for (auto next = sshkey::NextAuthorizedKey(rest); next; next = sshkey::NextAuthorizedKey(rest)) {
    blobs.insert(next->key.key.Marshal());
    rest = next->rest;
  }
  return blobs;
}

// The returned callback owns the submitted set, so it stays valid after the caller's local result
// is gone.
domain::ISSHRepository::KeysCheck NoneRegistered(KeyBlobs submitted) {
  return [submitted = std::move(submitted)](const std::vector<SSHKey>& others) -> Result<void> {
    for (const SSHKey& other : others) {
      for (const std::string& blob : StoredKeys(other.PublicKeyBase64)) {
        // The first match ends the search, and the error names the entry that holds the key so the
        // user can find it.
        if (submitted.contains(blob)) {
          return Fail(Error(domain::ErrSSHKeyDuplicate().text() + ": it is already registered as \"" +
                                other.SSHKeyName + "\"",
                            domain::ErrSSHKeyDuplicate()));
        }
      }
    }
    return Ok();
  };
}

}  // namespace

// The lambda must pass on c, the context received from withLiveUser, and not the outer ctx, so
// that the store works within what the guard has set up.
Result<void> SSHService::CreateUserSSHKey(const Context& ctx, const SSHKey& key) {
  return withLiveUser(ctx, key.UserID, [&](const Context& c) { return sshrepo->CreateUserSSHKey(c, key); });
}
Result<void> SSHService::DeleteAllUserSSHKey(const Context& ctx, const std::string& userID) {
  return WithMemberLock(Guard, ctx, domain::kMemberTypeUser, userID,
                        [&](const Context& c) { return sshrepo->DeleteAllUserSSHKey(c, userID); });
}
Result<void> SSHService::DeleteUserSSHKey(const Context& ctx, const std::string& userID, int64_t sshKeyID) {
  return sshrepo->DeleteUserSSHKey(ctx, userID, sshKeyID);
}
Result<std::vector<SSHKey>> SSHService::ListNonExpiredUserSSHKeys(const Context& ctx, const std::string& userID) {
  return sshrepo->ListNonExpiredUserSSHKeys(ctx, userID);
}
Result<std::vector<SSHKey>> SSHService::ListUserSSHKeys(const Context& ctx, const std::string& userID) {
  return sshrepo->ListUserSSHKeys(ctx, userID);
}
Result<std::vector<SSHKey>> SSHService::ListUsersSSHKeys(const Context& ctx, const std::vector<std::string>& userIDs) {
  return sshrepo->ListUsersSSHKeys(ctx, userIDs);
}
Result<void> SSHService::UpdateUserSSHKey(const Context& ctx, int64_t sshKeyID, const std::string& userID,
                                          const std::string& sshKeyName, const std::string& pubKeyBase64) {
  return sshrepo->UpdateUserSSHKey(ctx, sshKeyID, userID, sshKeyName, pubKeyBase64);
}
Result<void> SSHService::UpdateUserSSHKeys(const Context& ctx, const std::string& userID, bool enabled) {
  return WithMemberLock(Guard, ctx, domain::kMemberTypeUser, userID,
                        [&](const Context& c) { return sshrepo->UpdateUserSSHKeys(c, userID, enabled); });
}
// The check travels into the guarded call, so the comparison and the insert belong to one store
// operation under the user's guard.
Result<void> SSHService::CreateCheckedUserSSHKey(const Context& ctx, const SSHKey& key, const KeysCheck& check) {
  return withLiveUser(ctx, key.UserID,
                      [&](const Context& c) { return sshrepo->CreateCheckedUserSSHKey(c, key, check); });
}
Result<void> SSHService::UpdateCheckedUserSSHKey(const Context& ctx, int64_t sshKeyID, const std::string& userID,
                                                 const std::string& sshKeyName, const std::string& pubKeyBase64,
                                                 const KeysCheck& check) {
  return sshrepo->UpdateCheckedUserSSHKey(ctx, sshKeyID, userID, sshKeyName, pubKeyBase64, check);
}

Result<void> SSHService::AddUserSSHKey(const Context& ctx, const SSHKey& key) {
  auto submitted = SubmittedKeys(key.PublicKeyBase64);
  // A text that fails to parse is refused here, before the guard or the store is involved.
  if (!submitted) return std::unexpected(submitted.error());
  return CreateCheckedUserSSHKey(ctx, key, NoneRegistered(std::move(*submitted)));
}

Result<void> SSHService::ChangeUserSSHKey(const Context& ctx, int64_t sshKeyID, const std::string& userID,
                                          const std::string& sshKeyName, const std::string& pubKeyBase64) {
  // An empty text means that only the name changes: there are no keys to compare, and the stored
  // text stays as it is.
  if (pubKeyBase64.empty()) return sshrepo->UpdateUserSSHKey(ctx, sshKeyID, userID, sshKeyName, pubKeyBase64);
  auto submitted = SubmittedKeys(pubKeyBase64);
  if (!submitted) return std::unexpected(submitted.error());
  return sshrepo->UpdateCheckedUserSSHKey(ctx, sshKeyID, userID, sshKeyName, pubKeyBase64,
                                          NoneRegistered(std::move(*submitted)));
}

Result<void> SSHService::withLiveUser(const Context& ctx, const std::string& userId,
                                      const std::function<Result<void>(const Context&)>& fn) const {
  // Without a Guard the write runs directly on the caller's context. With one, the user record it
  // supplies is dropped, because the writes here need only the context.
  if (!Guard) return fn(ctx);
  return Guard->WithLiveUser(ctx, userId, true, [&](const Context& c, const domain::User&) { return fn(c); });
}

}  // namespace orvane::service
