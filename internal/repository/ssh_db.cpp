/*
 * Keeps users' SSH keys in ssh_key_config for two SQL dialects, PostgreSQL and one that takes ON
 * DUPLICATE KEY. Plain operations open a session and run their statements directly. The checked
 * create and update work inside a transaction: they lock the owner's row in ssh_key_owners, read
 * the owner's keys, hand them to the caller's check and write only if it agrees. Reads end in
 * QuerySSHKeys, which turns rows into domain keys through SSHKeyRow. Failures come back as error
 * results, and a write that matches no row counts as success.
 */
#include "internal/repository/ssh_db.h"

#include <algorithm>

#include "internal/infra/db/soci_types.h"
#include "internal/repository/db_time.h"
#include "internal/repository/sql_args.h"

namespace orvane::repository {
namespace {

using domain::SSHKey;

// SOCI matches columns to targets by position, so this order must stay the same as the order of
// the calls in SSHKeyRow::Bind.
const std::string kSSHKeyColumns =
    "id, user_id, ssh_key_name, public_key_base64, enabled, expired_at, created_at, updated_at";

// The most ids one statement lists (PostgreSQL takes at most 65535 bound
// values in one statement).
constexpr size_t kSSHOwnerChunk = 1000;

// The buffer one statement fetches into, row after row. SOCI keeps the addresses of these members,
// so the object must stay in place for as long as the statement is fetched from.
struct SSHKeyRow {
  long long id = 0;
  std::string user_id, name, key;
  // SOCI throws when a NULL arrives for a plain string without an indicator; with it, a NULL key
  // reads as empty text.
  soci::indicator key_ind = soci::i_ok;
  bool enabled = false;
  std::optional<types::Time> expired_at, created_at, updated_at;

  // Registers the targets in the order of kSSHKeyColumns. A column added there needs its line at
  // the same position here.
  void Bind(soci::statement& st) {
    st.exchange(soci::into(id));
    st.exchange(soci::into(user_id));
    st.exchange(soci::into(name));
    st.exchange(soci::into(key, key_ind));
    st.exchange(soci::into(enabled));
    st.exchange(soci::into(expired_at));
    st.exchange(soci::into(created_at));
    st.exchange(soci::into(updated_at));
  }
  // Turns the fetched row into a key and resets the buffer for the next fetch. A NULL expiry stays
  // empty, while a NULL creation or update time becomes the zero Time.
  SSHKey Take() {
    SSHKey k{.Id = id,
             .UserID = user_id,
             .SSHKeyName = name,
             .PublicKeyBase64 = key_ind == soci::i_null ? std::string() : key,
             .Enabled = enabled,
             .ExpiredAt = expired_at,
             .CreatedAt = created_at.value_or(types::Time{}),
             .UpdatedAt = updated_at.value_or(types::Time{})};
    // A NULL leaves the target as it was: start every row afresh.
    *this = SSHKeyRow{};
    return k;
  }
};

// Appends to `out` without clearing it, so that ListUsersSSHKeys can gather several statements in
// one vector. After an error `out` may hold part of the rows; the callers here return the error
// and drop it.
Result<void> QuerySSHKeys(db::Session& s, const std::string& text, const sql::Args& args, std::vector<SSHKey>& out) {
  return s.Run([&](soci::session& session) {
    SSHKeyRow row;
    soci::statement st(session);
    // Values are bound before the text is prepared: the guard against text holding NUL can stop a
    // statement only in this order.
    args.BindTo(st);
    row.Bind(st);
    st.alloc();
    st.prepare(text);
    st.define_and_bind();
    // execute(true) already fetches the first row and tells whether there was one, so that row is
    // taken before fetch() is called.
    if (st.execute(true)) {
      do {
        out.push_back(row.Take());
      } while (st.fetch());
    }
  });
}

// The condition goes into the SQL as it is, so values belong in `args`, with only their
// placeholders in the text. It may also carry ORDER BY and FOR UPDATE, as in LockedOwnerKeys.
Result<std::vector<SSHKey>> SelectSSHKeys(db::Session& s, const std::string& condition, const sql::Args& args) {
  std::vector<SSHKey> out;
  if (auto r = QuerySSHKeys(s, "SELECT " + kSSHKeyColumns + " FROM ssh_key_config WHERE " + condition, args, out);
      !r) {
    return std::unexpected(r.error());
  }
  return out;
}

// The Id and the two times of `key` are ignored: the database assigns the id, and one clock
// reading fills both times, so a new row has them equal.
Result<void> InsertSSHKey(db::Session& s, const SSHKey& key) {
  const types::Time now = NowMS();
  return s.Exec(
      "INSERT INTO ssh_key_config (user_id, ssh_key_name, public_key_base64, enabled, expired_at, created_at, "
      "updated_at) VALUES (:u, :n, :k, :e, :x, :c, :m)",
      key.UserID, key.SSHKeyName, key.PublicKeyBase64, key.Enabled, key.ExpiredAt, now, now);
}

// An empty name or key text is left out of the SET list, so this cannot blank a column. With name
// "" and key "bmV3" only updated_at and public_key_base64 change. The owner is part of the WHERE
// clause, so another user's id matches no row.
Result<void> UpdateSSHKeyRow(db::Session& s, int64_t id, const std::string& userID, const std::string& name,
                             const std::string& keyBase64) {
  sql::Args args;
  std::string sets = "updated_at = " + args.Add(NowMS());
  if (!name.empty()) sets += ", ssh_key_name = " + args.Add(name);
  if (!keyBase64.empty()) sets += ", public_key_base64 = " + args.Add(keyBase64);
  // One Add per statement: the placeholders number in the order of the calls.
  const std::string idAt = args.Add(static_cast<long long>(id));
  const std::string userAt = args.Add(userID);
  return sql::Execute(s, "UPDATE ssh_key_config SET " + sets + " WHERE id = " + idAt + " AND user_id = " + userAt, args);
}

// Takes the owner's lock row (made on first use) for the transaction.
Result<void> LockSSHKeyOwner(db::Session& tx, const std::string& userID) {
  const std::string insert = "INSERT INTO ssh_key_owners (user_id) VALUES (:u)";
  // Both forms leave an existing row as it is. The row has to exist before it can be locked, and a
  // user without keys has no key rows that could serve instead.
  const std::string create = tx.dialect() == db::Dialect::kPostgres ? insert + " ON CONFLICT (user_id) DO NOTHING"
                                                                     : insert + " ON DUPLICATE KEY UPDATE user_id = user_id";
  if (auto r = tx.Exec(create, userID); !r) return r;
  std::string locked;
  // The insert alone does not hold an existing row on PostgreSQL, so FOR UPDATE takes it here. A
  // second caller for the same user waits until the first transaction ends.
  return tx.Run([&](soci::session& sql) {
    sql << "SELECT user_id FROM ssh_key_owners WHERE user_id = :u FOR UPDATE", soci::use(userID), soci::into(locked);
  });
}

// The owner's keys, read after the lock (a locking read sees every committed
// row, whatever the isolation level's snapshot).
Result<std::vector<SSHKey>> LockedOwnerKeys(db::Session& tx, const std::string& userID) {
  sql::Args args;
  return SelectSSHKeys(tx, "user_id = " + args.Add(userID) + " ORDER BY id FOR UPDATE", args);
}

}  // namespace

Result<void> SSHDBRepository::CreateUserSSHKey(const Context& ctx, const SSHKey& key) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  return InsertSSHKey(*s, key);
}

// The check sees the owner's keys under the lock, so no other checked write can slip in between
// its verdict and the insert. Its error is returned as it is and nothing is inserted. Should the
// transaction be retried, the check runs again on a fresh read.
Result<void> SSHDBRepository::CreateCheckedUserSSHKey(const Context& ctx, const SSHKey& key, const KeysCheck& check) {
  return db_->RetryingTransaction(ctx, [&](db::Session& tx) -> Result<void> {
    if (auto r = LockSSHKeyOwner(tx, key.UserID); !r) return r;
    auto others = LockedOwnerKeys(tx, key.UserID);
    if (!others) return std::unexpected(others.error());
    if (auto ok = check(*others); !ok) return ok;
    return InsertSSHKey(tx, key);
  });
}

Result<void> SSHDBRepository::UpdateCheckedUserSSHKey(const Context& ctx, int64_t sshKeyID, const std::string& userID,
                                                      const std::string& sshKeyName, const std::string& pubKeyBase64,
                                                      const KeysCheck& check) {
  return db_->RetryingTransaction(ctx, [&](db::Session& tx) -> Result<void> {
    if (auto r = LockSSHKeyOwner(tx, userID); !r) return r;
    auto keys = LockedOwnerKeys(tx, userID);
    if (!keys) return std::unexpected(keys.error());
    std::vector<SSHKey> others;
    bool found = false;
    // The key being changed is kept out of the check, or it would be compared with its own old
    // value. With ids 4, 7 and 9, an update of 7 passes 4 and 9.
    for (auto& k : *keys) {
      if (k.Id == sshKeyID) {
        found = true;
      } else {
        others.push_back(std::move(k));
      }
    }
    // An unknown id, or one of another owner, succeeds without calling the check, just as the
    // unchecked update does when no row matches.
    if (!found) return Ok();
    if (auto ok = check(others); !ok) return ok;
    return UpdateSSHKeyRow(tx, sshKeyID, userID, sshKeyName, pubKeyBase64);
  });
}

// Keys and lock row go in one transaction, so a failure of the second delete does not leave the
// first one done. The next checked write makes the lock row anew.
Result<void> SSHDBRepository::DeleteAllUserSSHKey(const Context& ctx, const std::string& userID) {
  return db_->Transaction(ctx, [&](db::Session& tx) -> Result<void> {
    if (auto r = tx.Exec("DELETE FROM ssh_key_config WHERE user_id = :u", userID); !r) return r;
    return tx.Exec("DELETE FROM ssh_key_owners WHERE user_id = :u", userID);
  });
}

Result<void> SSHDBRepository::DeleteUserSSHKey(const Context& ctx, const std::string& userID, int64_t sshKeyID) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  const long long id = sshKeyID;
  return s->Exec("DELETE FROM ssh_key_config WHERE id = :id AND user_id = :u", id, userID);
}

// A key without expiry is listed, and one that expires exactly now is not, as the comparison is
// strict. The enabled flag plays no part.
Result<std::vector<SSHKey>> SSHDBRepository::ListNonExpiredUserSSHKeys(const Context& ctx, const std::string& userID) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  sql::Args args;
  const std::string user = args.Add(userID);
  // The process's clock decides, not the database's.
  const std::string now = args.Add(types::Time::Now());
  return SelectSSHKeys(*s, "user_id = " + user + " AND (expired_at IS NULL OR expired_at > " + now + ")", args);
}

Result<std::vector<SSHKey>> SSHDBRepository::ListUserSSHKeys(const Context& ctx, const std::string& userID) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  sql::Args args;
  return SelectSSHKeys(*s, "user_id = " + args.Add(userID), args);
}

Result<std::vector<SSHKey>> SSHDBRepository::ListUsersSSHKeys(const Context& ctx,
                                                              const std::vector<std::string>& userIDs) {
  std::vector<SSHKey> out;
  // An empty list would give "IN ()", which is not valid SQL, so it is answered before a session
  // is opened.
  if (userIDs.empty()) return out;
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  // 2500 ids make three statements, for positions 0 to 999, 1000 to 1999 and 2000 to 2499. Each
  // has its own Args, as placeholders and values belong to one statement.
  for (size_t at = 0; at < userIDs.size(); at += kSSHOwnerChunk) {
    sql::Args args;
    std::string in;
    for (size_t i = at; i < std::min(userIDs.size(), at + kSSHOwnerChunk); ++i) {
      in += (in.empty() ? "" : ", ") + args.Add(userIDs[i]);
    }
    const std::string condition = "user_id IN (" + in + ") AND enabled = TRUE";
    if (auto r = QuerySSHKeys(*s, "SELECT " + kSSHKeyColumns + " FROM ssh_key_config WHERE " + condition, args, out);
        !r) {
      return std::unexpected(r.error());
    }
  }
  return out;
}

Result<void> SSHDBRepository::UpdateUserSSHKey(const Context& ctx, int64_t sshKeyID, const std::string& userID,
                                               const std::string& sshKeyName, const std::string& pubKeyBase64) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  return UpdateSSHKeyRow(*s, sshKeyID, userID, sshKeyName, pubKeyBase64);
}

// Switches all keys of the user at once, expired ones included.
Result<void> SSHDBRepository::UpdateUserSSHKeys(const Context& ctx, const std::string& userID, bool enabled) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  return s->Exec("UPDATE ssh_key_config SET enabled = :e, updated_at = :m WHERE user_id = :u", enabled, NowMS(),
                 userID);
}

}  // namespace orvane::repository
