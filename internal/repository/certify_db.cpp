/*
 * Stores certification orders and each user's resulting certification in two tables, holding real
 * names and card numbers sealed. Writes pass both values through Seal before the SQL runs; reads
 * go through ReadOrder or ReadInfo, which fetch a row, optionally lock it, and hand back opened
 * values. An update therefore locks the row, merges plain values, seals them again and writes, all
 * within one transaction. A certification normally starts with CreateCertifyOrder and ends with
 * CertifySuccess, which copies the stored order's values into the user's row, while
 * UpdateCertifyInfo sets that row by hand under a rule on its subject.
 */
#include "internal/repository/certify_db.h"

#include "internal/infra/db/soci_types.h"
#include "internal/repository/db_time.h"

namespace orvane::repository {
namespace {

using domain::CertifyOrder;
using domain::UserCertifyInfo;

// These texts are part of what a value is sealed under, not just column labels. Changing one would
// leave the values already stored unable to open.
constexpr char kRealNameColumn[] = "real_name";
constexpr char kIDCardColumn[] = "id_card";

// Writes a user's certification whether or not the row exists, in one
// statement; the creation time of an existing row stays.
std::string UpsertCertifyInfo(db::Dialect d) {
  const std::string insert =
      "INSERT INTO certify_infos (user_id, real_name, id_card, subject, created_at, updated_at) "
      "VALUES (:u, :n, :c, :s, :ca, :ua)";
  // The dialects name the proposed row differently, EXCLUDED here and VALUES() below, so the two
  // update lists must be kept in step by hand.
  if (d == db::Dialect::kPostgres) {
    return insert +
           " ON CONFLICT (user_id) DO UPDATE SET real_name = EXCLUDED.real_name, id_card = EXCLUDED.id_card, "
           "subject = EXCLUDED.subject, updated_at = EXCLUDED.updated_at";
  }
  return insert +
         " ON DUPLICATE KEY UPDATE real_name = VALUES(real_name), id_card = VALUES(id_card), "
         "subject = VALUES(subject), updated_at = VALUES(updated_at)";
}

// Adds the row only when the user has none and leaves an existing one untouched. UpdateCertifyInfo
// reads the affected-row count to learn which of the two happened.
std::string InsertCertifyInfoIfAbsent(db::Dialect d) {
  const std::string insert =
      "INSERT INTO certify_infos (user_id, real_name, id_card, subject, created_at, updated_at) "
      "VALUES (:u, :n, :c, :s, :ca, :ua)";
  if (d == db::Dialect::kPostgres) return insert + " ON CONFLICT (user_id) DO NOTHING";
  // Assigning the key to itself changes nothing; it only turns the duplicate-key error into a
  // successful statement.
  return insert + " ON DUPLICATE KEY UPDATE user_id = user_id";
}

}  // namespace

// Binds the value to its column and user: the card number of user u1 is sealed under "id_card:u1".
// The same column and user must be given to Open later.
Result<std::string> UserCertifyDBRepository::Seal(const std::string& plain, const char* column,
                                                  const std::string& userId) const {
  if (!cipher_) return Fail(ErrCertifyDataKeyMissing());
  return cipher_->Seal(plain, std::string(column) + ":" + userId);
}

// Reverses Seal. Without a cipher, a value lacking the "v1:" mark is returned as it stands, and a
// marked one is an error rather than being passed on as ciphertext.
Result<std::string> UserCertifyDBRepository::Open(const std::string& stored, const char* column,
                                                  const std::string& userId) const {
  if (!cipher_) {
    if (stored.starts_with("v1:")) return Fail(ErrCertifyDataKeyMissing());
    return stored;
  }
  return cipher_->Open(stored, std::string(column) + ":" + userId);
}

// Finds an order by number and returns it with name and number in plain text, so a caller that
// writes them back must seal them again. With lock set, the row stays locked until the surrounding
// transaction ends, so pass true only inside one.
Result<CertifyOrder> UserCertifyDBRepository::ReadOrder(db::Session& s, const std::string& orderId, bool lock) const {
  CertifyOrder o;
  bool found = false;
  const std::string statement =
      std::string("SELECT user_id, real_name, id_card, order_id, channel, certify_id, created_at, updated_at, "
                  "finished_at FROM certify_orders WHERE order_id = :o") +
      (lock ? " FOR UPDATE" : "");
  auto r = s.Run([&](soci::session& sql) {
    sql << statement, soci::use(orderId), soci::into(o.UserID), soci::into(o.RealName), soci::into(o.IDCard),
        soci::into(o.OrderID), soci::into(o.Channel), soci::into(o.CertifyID), soci::into(o.CreatedAt),
        soci::into(o.UpdatedAt), soci::into(o.FinishedAt);
    // SOCI does not treat an empty result as an error, so this flag is what tells an unknown order
    // from a failed query.
    found = sql.got_data();
  });
  if (!r) return std::unexpected(r.error());
  if (!found) return Fail(domain::ErrCertifyRecordNotFound());
  // The user id comes from the row just read, since that is the user the values were sealed for.
  auto name = Open(o.RealName, kRealNameColumn, o.UserID);
  if (!name) return std::unexpected(name.error());
  auto card = Open(o.IDCard, kIDCardColumn, o.UserID);
  if (!card) return std::unexpected(card.error());
  o.RealName = std::move(*name);
  o.IDCard = std::move(*card);
  return o;
}

// Works like ReadOrder, except that a missing row is an empty optional and not an error: a user
// without a certification is an ordinary case here.
Result<std::optional<UserCertifyInfo>> UserCertifyDBRepository::ReadInfo(db::Session& s, const std::string& userId,
                                                                         bool lock) const {
  UserCertifyInfo info;
  bool found = false;
  const std::string statement =
      std::string("SELECT user_id, real_name, id_card, subject, created_at, updated_at FROM certify_infos "
                  "WHERE user_id = :u") +
      (lock ? " FOR UPDATE" : "");
  auto r = s.Run([&](soci::session& sql) {
    sql << statement, soci::use(userId), soci::into(info.UserID), soci::into(info.RealName), soci::into(info.IDCard),
        soci::into(info.Subject), soci::into(info.CreatedAt), soci::into(info.UpdatedAt);
    found = sql.got_data();
  });
  if (!r) return std::unexpected(r.error());
  if (!found) return std::optional<UserCertifyInfo>();
  auto name = Open(info.RealName, kRealNameColumn, info.UserID);
  if (!name) return std::unexpected(name.error());
  auto card = Open(info.IDCard, kIDCardColumn, info.UserID);
  if (!card) return std::unexpected(card.error());
  info.RealName = std::move(*name);
  info.IDCard = std::move(*card);
  return std::optional<UserCertifyInfo>(std::move(info));
}

// Sealing comes before the session is opened, so a missing data key is reported without touching
// the database. An order number already in use makes the insert fail.
Result<void> UserCertifyDBRepository::CreateCertifyOrder(const Context& ctx, const CertifyOrder& order) {
  if (order.UserID.empty() || order.OrderID.empty()) return Fail("certify order needs a user id and an order id");
  auto name = Seal(order.RealName, kRealNameColumn, order.UserID);
  if (!name) return std::unexpected(name.error());
  auto card = Seal(order.IDCard, kIDCardColumn, order.UserID);
  if (!card) return std::unexpected(card.error());
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  const types::Time now = NowMS();
  return s->Exec(
      "INSERT INTO certify_orders (user_id, real_name, id_card, order_id, channel, certify_id, created_at, "
      "updated_at, finished_at) VALUES (:u, :n, :c, :o, :ch, :ci, :ca, :ua, :fa)",
      order.UserID, *name, *card, order.OrderID, order.Channel, order.CertifyID, now, now, order.FinishedAt);
}

Result<CertifyOrder> UserCertifyDBRepository::GetCertifyOrder(const Context& ctx, const std::string& orderId) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  return ReadOrder(*s, orderId, false);
}

// Changes only the fields that are filled in: an empty text or an unset finish time means "keep",
// so this method cannot clear a field. The locked read keeps a concurrent update from being lost
// between the merge and the write.
Result<void> UserCertifyDBRepository::UpdateCertifyOrder(const Context& ctx, const CertifyOrder& order) {
  if (order.OrderID.empty()) return Fail("certify order needs an order id");
  return db_->Transaction(ctx, [&](db::Session& tx) -> Result<void> {
    // The stored user names the place the values are sealed under.
    auto stored = ReadOrder(tx, order.OrderID, true);
    if (!stored) return std::unexpected(stored.error());
    // Both values are sealed again even if neither changed, because the order may move to another
    // user. Going from u1 to u2, a name opened under "real_name:u1" must be stored under
    // "real_name:u2".
    const std::string& user = order.UserID.empty() ? stored->UserID : order.UserID;
    CertifyOrder next = *stored;
    if (!order.UserID.empty()) next.UserID = order.UserID;
    if (!order.RealName.empty()) next.RealName = order.RealName;
    if (!order.IDCard.empty()) next.IDCard = order.IDCard;
    if (!order.Channel.empty()) next.Channel = order.Channel;
    if (!order.CertifyID.empty()) next.CertifyID = order.CertifyID;
    if (order.FinishedAt) next.FinishedAt = order.FinishedAt;
    auto name = Seal(next.RealName, kRealNameColumn, user);
    if (!name) return std::unexpected(name.error());
    auto card = Seal(next.IDCard, kIDCardColumn, user);
    if (!card) return std::unexpected(card.error());
    return tx.Exec(
        "UPDATE certify_orders SET user_id = :u, real_name = :n, id_card = :c, channel = :ch, certify_id = :ci, "
        "finished_at = :fa, updated_at = :ua WHERE order_id = :o",
        next.UserID, *name, *card, next.Channel, next.CertifyID, next.FinishedAt, NowMS(), order.OrderID);
  });
}

// A plain insert: a second call for the same user fails on the primary key. UpdateCertifyInfo is
// the method that copes with an existing row.
Result<void> UserCertifyDBRepository::CreateCertifyInfo(const Context& ctx, const UserCertifyInfo& info) {
  if (info.UserID.empty()) return Fail("certify info needs a user id");
  auto name = Seal(info.RealName, kRealNameColumn, info.UserID);
  if (!name) return std::unexpected(name.error());
  auto card = Seal(info.IDCard, kIDCardColumn, info.UserID);
  if (!card) return std::unexpected(card.error());
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  const types::Time now = NowMS();
  return s->Exec(
      "INSERT INTO certify_infos (user_id, real_name, id_card, subject, created_at, updated_at) "
      "VALUES (:u, :n, :c, :s, :ca, :ua)",
      info.UserID, *name, *card, info.Subject, now, now);
}

Result<UserCertifyInfo> UserCertifyDBRepository::GetCertifyInfo(const Context& ctx, const std::string& userId) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  auto info = ReadInfo(*s, userId, false);
  if (!info) return std::unexpected(info.error());
  // A user without a row yields a default record and no error; callers recognise it by the empty
  // UserID.
  return info->value_or(UserCertifyInfo{});
}

// Takes only the order number from the caller. The user, name and card number come from the stored
// order, so other values in the argument have no effect.
Result<void> UserCertifyDBRepository::CertifySuccess(const Context& ctx, const CertifyOrder& order) {
  if (!cipher_) return Fail(ErrCertifyDataKeyMissing());
  // All reads and timestamps are taken inside the lambda, so running it again starts from the rows
  // as they are then.
  return db_->RetryingTransaction(ctx, [&](db::Session& tx) -> Result<void> {
    auto stored = ReadOrder(tx, order.OrderID, true);
    if (!stored) return std::unexpected(stored.error());
    const types::Time now = NowMS();
    const std::optional<types::Time> finished = now;
    // Marking the order finished and writing the certification share one transaction, so neither
    // should be kept without the other.
    if (auto r = tx.Exec("UPDATE certify_orders SET finished_at = :f, updated_at = :u WHERE order_id = :o", finished,
                         now, stored->OrderID);
        !r) {
      return r;
    }
    auto name = Seal(stored->RealName, kRealNameColumn, stored->UserID);
    if (!name) return std::unexpected(name.error());
    auto card = Seal(stored->IDCard, kIDCardColumn, stored->UserID);
    if (!card) return std::unexpected(card.error());
    const std::string individual(domain::kCertifySubjectIndividual);
    // The subject becomes individual whatever it was before. The first time value counts only for
    // a new row, as the upsert does not update created_at.
    return tx.Exec(UpsertCertifyInfo(tx.dialect()), stored->UserID, *name, *card, individual, now, now);
  });
}

// Creates the user's row or merges into it, where empty fields keep their stored values. The row
// is locked before the subject is judged, so the decision holds until the write.
Result<void> UserCertifyDBRepository::UpdateCertifyInfo(const Context& ctx, const UserCertifyInfo& info) {
  if (info.UserID.empty()) return Fail("certify info needs a user id");
  return db_->RetryingTransaction(ctx, [&](db::Session& tx) -> Result<void> {
    const types::Time now = NowMS();
    auto existing = ReadInfo(tx, info.UserID, true);
    if (!existing) return std::unexpected(existing.error());
    // A locking read of a missing row need not stop another writer from inserting it, hence the
    // insert that tolerates a duplicate and the look at its count.
    if (!*existing) {
      auto name = Seal(info.RealName, kRealNameColumn, info.UserID);
      if (!name) return std::unexpected(name.error());
      auto card = Seal(info.IDCard, kIDCardColumn, info.UserID);
      if (!card) return std::unexpected(card.error());
      auto inserted = tx.ExecCount(InsertCertifyInfoIfAbsent(tx.dialect()), info.UserID, *name, *card, info.Subject,
                                   now, now);
      if (!inserted) return std::unexpected(inserted.error());
      if (*inserted == 1) return Ok();
      // A racing first write made the row meanwhile: decide over that row.
      existing = ReadInfo(tx, info.UserID, true);
      if (!existing) return std::unexpected(existing.error());
      // Reached when the row that blocked the insert was deleted before it could be read again.
      if (!*existing) return Fail("certify info vanished while it was written");
    }
    const UserCertifyInfo& row = **existing;
    // An individual record may take any subject; any other may only be rewritten with the same
    // one. Stored "enterprise" with a new "college" is refused, and so is an empty subject, since
    // it differs from "enterprise" too.
    if (row.Subject != domain::kCertifySubjectIndividual && row.Subject != info.Subject) {
      return Fail("unable to change certify info");
    }
    UserCertifyInfo next = row;
    if (!info.RealName.empty()) next.RealName = info.RealName;
    if (!info.IDCard.empty()) next.IDCard = info.IDCard;
    if (!info.Subject.empty()) next.Subject = info.Subject;
    auto name = Seal(next.RealName, kRealNameColumn, info.UserID);
    if (!name) return std::unexpected(name.error());
    auto card = Seal(next.IDCard, kIDCardColumn, info.UserID);
    if (!card) return std::unexpected(card.error());
    return tx.Exec(
        "UPDATE certify_infos SET real_name = :n, id_card = :c, subject = :s, updated_at = :ua WHERE user_id = :u",
        *name, *card, next.Subject, now, info.UserID);
  });
}

// Removes the orders first and then the certification, the same table order in which
// CertifySuccess writes. Deleting no rows is not an error, so the call can be repeated.
Result<void> UserCertifyDBRepository::DeleteUserCertifyData(const Context& ctx, const std::string& userId) {
  if (userId.empty()) return Fail("uid cannot be empty");
  return db_->Transaction(ctx, [&](db::Session& tx) -> Result<void> {
    if (auto r = tx.Exec("DELETE FROM certify_orders WHERE user_id = :u", userId); !r) return r;
    return tx.Exec("DELETE FROM certify_infos WHERE user_id = :u", userId);
  });
}

}  // namespace orvane::repository
