// SSH public keys of users: table ssh_key_config. The key text is kept
// exactly as submitted (base64 of the submitted authorized_keys text); only
// verification parses it. A key's enabled flag follows its owner's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/user.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::domain {

// The record SSHKey (table ssh_key_config) is declared with the other user
// records in user.h.

// The store's operations; the service passes each call through unchanged.
class ISSHRepository {
 public:
  virtual ~ISSHRepository() = default;

  // Inserts the record; the database assigns the id, both times are now.
  virtual Result<void> CreateUserSSHKey(const Context& ctx, const SSHKey& key) = 0;
  // Deletes every key of the user.
  virtual Result<void> DeleteAllUserSSHKey(const Context& ctx, const std::string& userID) = 0;
  // Deletes the user's key of that id; none is no error.
  virtual Result<void> DeleteUserSSHKey(const Context& ctx, const std::string& userID, int64_t sshKeyID) = 0;
  // The user's keys with no expiry or one after now; disabled ones included.
  virtual Result<std::vector<SSHKey>> ListNonExpiredUserSSHKeys(const Context& ctx, const std::string& userID) = 0;
  // Every key of the user.
  virtual Result<std::vector<SSHKey>> ListUserSSHKeys(const Context& ctx, const std::string& userID) = 0;
  // The enabled keys of these users, expired ones included.
  virtual Result<std::vector<SSHKey>> ListUsersSSHKeys(const Context& ctx, const std::vector<std::string>& userIDs) = 0;
  // Sets the name and the key text (each only when not empty) of the user's
  // key of that id; none matching is no error.
  virtual Result<void> UpdateUserSSHKey(const Context& ctx, int64_t sshKeyID, const std::string& userID,
                                        const std::string& sshKeyName, const std::string& pubKeyBase64) = 0;
  // Sets the enabled flag of every key of the user.
  virtual Result<void> UpdateUserSSHKeys(const Context& ctx, const std::string& userID, bool enabled) = 0;

  // A check of a write against the owner's other stored keys; its error
  // refuses the write.
  using KeysCheck = std::function<Result<void>(const std::vector<SSHKey>& others)>;
  // CreateUserSSHKey once `check` passed on every stored key of the owner.
  // The keys are read in the insert's transaction with the owner's keys
  // locked, so writers of one user's keys run one after the other and two of
  // them cannot both pass a check that only one of them should.
  virtual Result<void> CreateCheckedUserSSHKey(const Context& ctx, const SSHKey& key, const KeysCheck& check) = 0;
  // UpdateUserSSHKey the same way; the check sees the owner's keys other
  // than the one updated. No matching key: nothing is checked or changed.
  virtual Result<void> UpdateCheckedUserSSHKey(const Context& ctx, int64_t sshKeyID, const std::string& userID,
                                               const std::string& sshKeyName, const std::string& pubKeyBase64,
                                               const KeysCheck& check) = 0;
};

// The store's operations passed through, and the writes of a user's own key
// texts, which must hold valid keys that the user has not registered yet.
class ISSHService : public ISSHRepository {
 public:
  // Stores a new key of its owner after reading the submitted text
  // (`key.PublicKeyBase64` is its base64): every line must be blank, a
  // comment or a valid authorized_keys line, at least one a key, and none of
  // its keys one that the owner already has (or that the text repeats).
  // A refusal is ErrSSHKeyInvalid or ErrSSHKeyDuplicate with the reason.
  virtual Result<void> AddUserSSHKey(const Context& ctx, const SSHKey& key) = 0;
  // UpdateUserSSHKey with the same checks of a new key text (an empty one
  // keeps the stored text and is not checked).
  virtual Result<void> ChangeUserSSHKey(const Context& ctx, int64_t sshKeyID, const std::string& userID,
                                        const std::string& sshKeyName, const std::string& pubKeyBase64) = 0;
};

// Refusals of AddUserSSHKey and ChangeUserSSHKey: the error wraps one of
// these, with the reason in its text.
inline const Error& ErrSSHKeyInvalid() {
  static const Error e("invalid ssh public key");
  return e;
}
inline const Error& ErrSSHKeyDuplicate() {
  static const Error e("ssh public key already added");
  return e;
}

}  // namespace orvane::domain
