/*
 * Keeps per-user messages in a SQL table, reached through SOCI. Apart from the insert, each
 * statement is limited by user_id, so an id belonging to another user matches no row. Methods
 * build the SQL text and its bound values side by side: Args holds the values and hands back the
 * placeholders, while Where collects the conditions. Reads go through QueryMessages or Count, and
 * writes by id list go through ForIdChunks. Database errors come back to the caller as the error
 * of the Result.
 */
#include "internal/repository/message_db.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <span>
#include <variant>

#include "internal/infra/db/dialect.h"
#include "internal/infra/db/soci_types.h"
#include "internal/infra/errs/code_error.h"
#include "internal/repository/sql_args.h"
#include "internal/repository/like_pattern.h"

namespace orvane::repository {
namespace {

using domain::Message;

// The most ids one statement lists: a long list is written in chunks of this
// many within one transaction (PostgreSQL takes at most 65535 bound values
// in one statement).
constexpr size_t kIdChunk = 1000;

// The order matters: MessageRow::Bind attaches its fields to the result columns by position, so a
// column added or moved here must be added or moved there too.
const std::string kColumns = "id, type, user_id, message_uid, subject, message, read_at, created_at";

// The two errors share the code MS001: this one answers a negative id, the other an empty id list.
// A valid id that matches no row gets MS002 in GetMessage instead.
Error NotFoundMessageId() { return errs::New("MS001", "not found message id"); }
Error NotFoundMessageIds() { return errs::New("MS001", "not found message ids"); }

using sql::Args;

// " AND "-joined conditions, always starting with the recipient.
class Where {
 public:
  // Adds the recipient to args at once, so values that stand earlier in the statement, such as the
  // SET time in SetReadMessages, must be added before a Where is built.
  Where(const std::string& userId, Args& args) : text_(" WHERE user_id = " + args.Add(userId)) {}
  // The condition is appended as it stands, so one containing OR would need its own parentheses to
  // keep the recipient check in force.
  void And(const std::string& condition) { text_ += " AND " + condition; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

using sql::Execute;

// Fetch buffer for one row of kColumns. SOCI writes into these fields on each fetch, so the object
// must stay in place for as long as the bound statement is in use.
struct MessageRow {
  int id = 0;
  std::string type, user_id, message_uid, subject, message;
  // Optional so that a NULL reads as absent instead of the previous row's value.
  std::optional<types::Time> read_at, created_at;

  void Bind(soci::statement& st) {
    st.exchange(soci::into(id));
    st.exchange(soci::into(type));
    st.exchange(soci::into(user_id));
    st.exchange(soci::into(message_uid));
    st.exchange(soci::into(subject));
    st.exchange(soci::into(message));
    st.exchange(soci::into(read_at));
    st.exchange(soci::into(created_at));
  }
  // Copies rather than moves, because the same fields receive the next row. A NULL created_at
  // becomes a default Time, while a NULL read_at stays absent and marks the message as unread.
  Message Take() const {
    return Message{.ID = id,
                   .Type = type,
                   .UserID = user_id,
                   .MessageUid = message_uid,
                   .Subject = subject,
                   .Message = message,
                   .ReadAt = read_at,
                   .CreatedAt = created_at.value_or(types::Time{})};
  }
};

// Runs a SELECT whose columns are exactly kColumns and returns the rows in the order the database
// gives them. No matching row is a success with an empty vector; callers decide whether that is an
// error.
Result<std::vector<Message>> QueryMessages(db::Session& s, const std::string& text, const Args& args) {
  std::vector<Message> out;
  auto r = s.Run([&](soci::session& sql) {
    MessageRow row;
    soci::statement st(sql);
    args.BindTo(st);
    // Values and result fields are attached before define_and_bind, which is the step that ties
    // them to the prepared statement.
    row.Bind(st);
    st.alloc();
    st.prepare(text);
    st.define_and_bind();
    // execute(true) also fetches the first row and returns false when there is none, hence the
    // do-while: fetching before the first Take would lose that row.
    if (st.execute(true)) {
      do {
        out.push_back(row.Take());
        row.read_at.reset();
        row.created_at.reset();
      } while (st.fetch());
    }
  });
  // Rows gathered before a failure are dropped, so a caller never sees a partial list.
  if (!r) return std::unexpected(r.error());
  return out;
}

Result<int64_t> Count(db::Session& s, const std::string& text, const Args& args) {
  long long n = 0;
  auto r = s.Run([&](soci::session& sql) {
    soci::statement st(sql);
    args.BindTo(st);
    st.exchange(soci::into(n));
    st.alloc();
    st.prepare(text);
    st.define_and_bind();
    // COUNT(*) without GROUP BY yields one row even when nothing matches, so the return value
    // needs no check and n is then 0.
    st.execute(true);
  });
  if (!r) return std::unexpected(r.error());
  return static_cast<int64_t>(n);
}

// Inserts the row unless the recipient holds its uid already; one statement,
// so racing publishers of one uid leave one row and none of them fails.
std::string InsertMessageIfAbsent(db::Dialect d) {
  // The placeholders stand in the order in which CreateMessage passes its values; the two lists
  // must change together.
  const std::string insert =
      "INSERT INTO messages (type, user_id, message_uid, subject, message, created_at) "
      "VALUES (:type, :user_id, :message_uid, :subject, :message, :created_at)";
  // PostgreSQL accepts this conflict target only if a unique index or constraint covers user_id
  // and message_uid.
  if (d == db::Dialect::kPostgres) return insert + " ON CONFLICT (user_id, message_uid) DO NOTHING";
  // Setting id to itself leaves the stored row as it was. This form reacts to a clash on any
  // unique key of the table, not just the uid.
  return insert + " ON DUPLICATE KEY UPDATE id = id";
}

// The ids once each, in chunks of at most kIdChunk; fn writes one chunk. More
// than one chunk runs in one transaction, so the list is written whole or not
// at all.
Result<void> ForIdChunks(db::DB& db, const Context& ctx, std::vector<int32_t> ids,
                         const std::function<Result<void>(db::Session&, std::span<const int32_t>)>& fn) {
  // Sorting brings equal ids together, which unique needs in order to drop them; the list is taken
  // by value, so the caller's order is untouched.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  auto all = [&](db::Session& s) -> Result<void> {
    for (size_t at = 0; at < ids.size(); at += kIdChunk) {
      // With 2500 distinct ids the chunks hold 1000, 1000 and 500. The first chunk that fails ends
      // the loop and its error is returned.
      const size_t n = std::min(kIdChunk, ids.size() - at);
      if (auto r = fn(s, std::span<const int32_t>(ids).subspan(at, n)); !r) return r;
    }
    return Ok();
  };
  // Measured after duplicates are gone: 1000 distinct ids need one statement and no explicit
  // transaction, 1001 need two statements and get one.
  if (ids.size() <= kIdChunk) {
    auto s = db.Session(ctx);
    if (!s) return std::unexpected(s.error());
    return all(*s);
  }
  return db.Transaction(ctx, all);
}

// "id IN (:2, :3, ...)" of the chunk.
std::string IdIn(std::span<const int32_t> ids, Args& args) {
  std::string text = "id IN (";
  // An empty chunk would produce "id IN ()", which is a syntax error in PostgreSQL and MySQL.
  // ForIdChunks never passes one, since its loop does not run for an empty list.
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) text += ", ";
    text += args.Add(static_cast<long long>(ids[i]));
  }
  return text + ")";
}

}  // namespace

Result<void> MessageDBRepository::CreateMessage(const Context& ctx, const std::string& userId, const std::string& type,
                                                const std::string& messageUid, const std::string& subject,
                                                const std::string& message) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  auto r = s->Exec(InsertMessageIfAbsent(s->dialect()), type, userId, messageUid, subject, message, types::Time::Now());
  // The statement itself passes over a duplicate; should the server still
  // report one, the stored row is the message.
  if (!r && db::IsUniqueViolationError(r.error())) return Ok();
  return r;
}

Result<void> MessageDBRepository::DeleteMessages(const Context& ctx, const std::vector<int32_t>& ids,
                                                 const std::string& userId) {
  // Without this check an empty list would run no statement and report success.
  if (ids.empty()) return Fail(NotFoundMessageIds());
  return ForIdChunks(*db_, ctx, ids, [&](db::Session& s, std::span<const int32_t> chunk) {
    // Each chunk builds its own Args and Where, so values and placeholders from an earlier chunk
    // don't carry over.
    Args args;
    Where where(userId, args);
    where.And(IdIn(chunk, args));
    return Execute(s, "DELETE FROM messages" + where.text(), args);
  });
}

Result<void> MessageDBRepository::DeleteMessagesByUserID(const Context& ctx, const std::string& userId) {
  // Refused before a session is opened.
  if (userId.empty()) return Fail(errs::New("MS003", "user_id not found"));
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  return s->Exec("DELETE FROM messages WHERE user_id = :user_id", userId);
}

Result<domain::Message> MessageDBRepository::GetMessage(const Context& ctx, int32_t id, const std::string& userId) {
  // Zero passes this check and goes to the query; without a matching row it ends as MS002, as does
  // an id held by another user.
  if (id < 0) return Fail(NotFoundMessageId());
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  Args args;
  Where where(userId, args);
  where.And("id = " + args.Add(static_cast<long long>(id)));
  auto rows = QueryMessages(*s, "SELECT " + kColumns + " FROM messages" + where.text(), args);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return Fail(errs::New("MS002", "not found message"));
  return std::move(rows->front());
}

Result<domain::MessageCounts> MessageDBRepository::GetMessagesCount(const Context& ctx, const std::string& userId) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  domain::MessageCounts counts;
  {
    // The block keeps this Args apart from the one below, as each statement needs its own set of
    // bound values.
    Args args;
    Where where(userId, args);
    auto total = Count(*s, "SELECT COUNT(*) FROM messages" + where.text(), args);
    if (!total) return std::unexpected(total.error());
    counts.Total = *total;
  }
  Args args;
  Where where(userId, args);
  where.And("read_at IS NOT NULL");
  auto read = Count(*s, "SELECT COUNT(*) FROM messages" + where.text(), args);
  if (!read) return std::unexpected(read.error());
  counts.Read = *read;
  // Derived instead of queried: 10 messages with 4 read give 6 unread.
  counts.Unread = counts.Total - counts.Read;
  return counts;
}

Result<domain::MessagePage> MessageDBRepository::ListMessages(const Context& ctx, bool unreadCount,
                                                              const std::string& userId, const std::string& search,
                                                              int32_t read, int64_t page, int64_t pageSize) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  domain::MessagePage out;
  Args args;
  Where where(userId, args);
  // In this mode only Total is filled, with the user's unread messages; search, read and paging
  // are ignored and Messages stays empty.
  if (unreadCount) {
    where.And("read_at IS NULL");
    auto n = Count(*s, "SELECT COUNT(*) FROM messages" + where.text(), args);
    if (!n) return std::unexpected(n.error());
    out.Total = *n;
    return out;
  }
  if (!search.empty()) where.And("subject LIKE " + args.Add(ContainsPattern(search)));
  // Any read value other than these two adds no condition, so read and unread messages are both
  // listed.
  if (read == static_cast<int32_t>(domain::MessageReadFilter::kRead)) where.And("read_at IS NOT NULL");
  if (read == static_cast<int32_t>(domain::MessageReadFilter::kUnread)) where.And("read_at IS NULL");

  // Copied before LIMIT and OFFSET are added, because the count statement has no placeholders for
  // them. With a search text the list binds user, pattern, limit and offset as :1 to :4.
  Args listArgs = args;  // the same conditions, then the page cut
  auto total = Count(*s, "SELECT COUNT(*) FROM messages" + where.text(), args);
  if (!total) return std::unexpected(total.error());
  out.Total = *total;

  // Page and size come from 32-bit fields, so their product fits.
  std::string text = "SELECT " + kColumns + " FROM messages" + where.text() + " ORDER BY id DESC LIMIT " +
                     listArgs.Add(static_cast<long long>(std::max<int64_t>(pageSize, 0)));
  // Pages count from 1: page 3 of size 20 skips 40 rows. Page 1 gives 0 and page 0 gives -20; both
  // leave OFFSET out and show the first page. A size of zero or less becomes LIMIT 0, so only
  // Total carries information.
  const int64_t offset = (page - 1) * pageSize;
  if (pageSize > 0 && offset > 0) text += " OFFSET " + listArgs.Add(static_cast<long long>(offset));
  auto rows = QueryMessages(*s, text, listArgs);
  if (!rows) return std::unexpected(rows.error());
  out.Messages = std::move(*rows);
  return out;
}

Result<void> MessageDBRepository::SetReadMessages(const Context& ctx, const std::vector<int32_t>& ids, bool all,
                                                  const std::string& userId) {
  // Taken once, so all chunks of one call store the same read time.
  const types::Time now = types::Time::Now();
  // Here ids is ignored and may be empty. The read_at IS NULL condition keeps the time of messages
  // that were read earlier.
  if (all) {
    auto s = db_->Session(ctx);
    if (!s) return std::unexpected(s.error());
    Args args;
    const std::string set = "UPDATE messages SET read_at = " + args.Add(now);
    Where where(userId, args);
    where.And("read_at IS NULL");
    return Execute(*s, set + where.text(), args);
  }
  if (ids.empty()) return Fail(NotFoundMessageIds());
  return ForIdChunks(*db_, ctx, ids, [&](db::Session& s, std::span<const int32_t> chunk) {
    Args args;
    // The time is added first because SET precedes WHERE: it becomes :1, the recipient :2, and the
    // ids start at :3.
    const std::string set = "UPDATE messages SET read_at = " + args.Add(now);
    Where where(userId, args);
    where.And(IdIn(chunk, args));
    return Execute(s, set + where.text(), args);
  });
}

// Finds the nearest unread message on one side of id and changes nothing. With unread ids 3, 7 and
// 9, starting from 7 gives 9 when next is true and 3 otherwise. The starting id need not exist or
// be unread.
Result<std::optional<domain::Message>> MessageDBRepository::ToggleUnreadMessage(const Context& ctx,
                                                                                const std::string& userId, int32_t id,
                                                                                bool next) {
  if (id < 0) return Fail(NotFoundMessageId());
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  Args args;
  Where where(userId, args);
  where.And("read_at IS NULL");
  where.And(std::string(next ? "id > " : "id < ") + args.Add(static_cast<long long>(id)));
  // The sort direction follows the comparison, so LIMIT 1 picks the closest id rather than the
  // farthest.
  auto rows = QueryMessages(
      *s, "SELECT " + kColumns + " FROM messages" + where.text() + (next ? " ORDER BY id ASC" : " ORDER BY id DESC") +
              " LIMIT 1",
      args);
  if (!rows) return std::unexpected(rows.error());
  // Having no neighbour is a normal result, an empty optional, unlike GetMessage where a missing
  // row is an error.
  if (rows->empty()) return std::optional<domain::Message>();
  return std::optional<domain::Message>(std::move(rows->front()));
}

}  // namespace orvane::repository
