/*
 * Sends text messages through a channel's sender and keeps the database rows that later decide
 * whether a code may be sent or accepted. A send is validated first, takes its places in the daily
 * counters if it is a verification code, goes to the provider, and is then recorded whatever the
 * outcome. Verification works on those records alone and reads the newest successful one. The code
 * being sent and the code being stored part ways early: the sender gets the real variables, the
 * database a masked copy and a hash.
 */
#include "internal/repository/sms_db.h"

#include <ctime>

#include "internal/infra/db/soci_types.h"
#include "internal/infra/sms/code_hash.h"
#include "internal/infra/sms/sender.h"
#include "internal/infra/utils/phone_number.h"

namespace orvane::repository {
namespace {

using domain::Sms;

constexpr std::string_view kMasked = "******";

// The prefixes keep both kinds of counter apart in the one counter_key column, even if a user id
// reads like a phone number.
std::string UserKey(const std::string& id) { return "user:" + id; }
std::string PhoneKey(const std::string& phone) { return "phone:" + phone; }

// The variables as stored: every value that is the code masked.
sms::TemplateVars Masked(const Sms& s) {
  sms::TemplateVars out = s.TemplateVars;
  // An empty code would equal every empty variable, so a message without a code would have its
  // blank values stored as asterisks.
  if (s.VerificationCode.empty()) return out;
  for (auto& [k, v] : out) {
    if (v == s.VerificationCode) v = std::string(kMasked);
  }
  return out;
}

// Makes sure the counter row exists and leaves a present count alone. Reserve needs this because
// its update of a missing row would touch no rows, which it reads as a full counter.
std::string CreateCounter(db::Dialect d) {
  const std::string insert = "INSERT INTO sms_daily_counts (counter_key, day, sent) VALUES (:k, :d, 0)";
  if (d == db::Dialect::kPostgres) return insert + " ON CONFLICT (counter_key, day) DO NOTHING";
  return insert + " ON DUPLICATE KEY UPDATE sent = sent";
}

}  // namespace

SmsRepository::SmsRepository(db::DBPtr db, config::SMSConfig conf, Clock clock)
    : db_(std::move(db)), conf_(std::move(conf)), clock_(std::move(clock)) {
  // Calling an empty std::function throws, and the header's default argument is an empty one.
  if (!clock_) clock_ = [] { return types::Time::Now(); };
}

int64_t SmsRepository::UserLimit() const {
  return conf_.maxDailyVerificationCount > 0 ? conf_.maxDailyVerificationCount : kDefaultDailyVerificationLimit;
}

// Falls back in two steps: a user limit of 7 and a phone limit of 0 give 7, and 0 for both gives
// the default of 20.
int64_t SmsRepository::PhoneLimit() const {
  return conf_.maxDailyVerificationCountPerPhone > 0 ? conf_.maxDailyVerificationCountPerPhone : UserLimit();
}

std::string SmsRepository::Today() const {
  const std::time_t t = static_cast<std::time_t>(clock_().UnixSeconds());
  std::tm local{};
  localtime_r(&t, &local);
  char out[16];
  // Year first and zero-padded, so text order is also date order: 2031-09-30 sorts before
  // 2031-10-01.
  std::strftime(out, sizeof out, "%Y-%m-%d", &local);
  return out;
}

// Only reads and takes no place, so false is no promise: requests arriving in between can fill the
// counter, and Reserve has the final say.
Result<bool> SmsRepository::CheckVerificationCodeAbuse(const Context& ctx, const std::string& userId,
                                                       const std::string&, const std::string&) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  const std::string day = Today();
  auto sent = [&](const std::string& key) -> Result<int64_t> {
    // Stays 0 when the query finds no row, which is the case before the user's first code of the
    // day.
    int n = 0;
    auto r = s->Run([&](soci::session& sql) {
      sql << "SELECT sent FROM sms_daily_counts WHERE counter_key = :k AND day = :d", soci::use(key), soci::use(day),
          soci::into(n);
    });
    if (!r) return std::unexpected(r.error());
    return n;
  };
  auto by_user = sent(UserKey(userId));
  if (!by_user) return std::unexpected(by_user.error());
  return *by_user >= UserLimit();
}

Result<void> SmsRepository::Reserve(const Context& ctx, const std::string& userId, const std::string& phone) {
  // Taken once, so both counters and any retry use the same day even when midnight passes
  // meanwhile.
  const std::string day = Today();
  struct Counter {
    std::string key;
    long long limit;
    const Error& reached;
  };
  std::vector<Counter> counters = {{UserKey(userId), UserLimit(), domain::ErrSmsDailyLimitReached()}};
  if (!phone.empty()) counters.push_back({PhoneKey(phone), PhoneLimit(), domain::ErrSmsPhoneDailyLimitReached()});
  return db_->RetryingTransaction(ctx, [&](db::Session& tx) -> Result<void> {
    // Always the user's counter first, then the number's: two requests never
    // wait for each other's rows in opposite orders.
    for (const auto& [key, limit, reached] : counters) {
      // Past days are cleared per key as it is used again, so no separate cleanup is needed for
      // active keys.
      if (auto r = tx.Exec("DELETE FROM sms_daily_counts WHERE counter_key = :k AND day < :d", key, day); !r) return r;
      if (auto r = tx.Exec(CreateCounter(tx.dialect()), key, day); !r) return r;
      // Test and increment are one statement, so no other request can slip in between. With a
      // limit of 3, a count of 2 becomes 3 and one row is reported; a count of 3 matches nothing
      // and reports 0.
      auto taken = tx.ExecCount(
          "UPDATE sms_daily_counts SET sent = sent + 1 WHERE counter_key = :k AND day = :d AND sent < :l", key, day,
          limit);
      if (!taken) return std::unexpected(taken.error());
      // The error rolls back the whole transaction, so a full phone counter also gives back the
      // place just taken from the user.
      if (*taken == 0) return Fail(reached);
    }
    return Ok();
  });
}

Result<domain::SmsChannel> SmsRepository::GetSmsChannel(const Context& ctx, const std::string& type) {
  // The match is exact and case-sensitive. It has to come before the statement is built, because a
  // column name cannot be a bound parameter.
  if (type != domain::kSmsTypeVerification && type != domain::kSmsTypeNotification &&
      type != domain::kSmsTypeMarketing) {
    return Fail(domain::ErrSmsUnknownType());
  }
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  // The column names come from the three checked above, never from input.
  const std::string statement = "SELECT name FROM sms_channels WHERE " + type + " = 1 ORDER BY " + type +
                                "_priority DESC, name ASC LIMIT 1";
  domain::SmsChannel channel;
  bool found = false;
  auto r = s->Run([&](soci::session& sql) {
    sql << statement, soci::into(channel.Name);
    found = sql.got_data();
  });
  if (!r) return std::unexpected(r.error());
  if (!found) return Fail(domain::ErrSmsRecordNotFound());
  return channel;
}

Result<domain::SmsTemplate> SmsRepository::GetSmsTemplate(const Context& ctx, const std::string& channel,
                                                          const std::string& templateName) {
  // These channels need no provider template, so the caller gets an empty one with success instead
  // of a not-found error.
  if (channel.empty() || channel == "dummy") return domain::SmsTemplate{};
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  domain::SmsTemplate t;
  long long id = 0;
  bool found = false;
  auto r = s->Run([&](soci::session& sql) {
    sql << "SELECT id, template, channel, channel_template, enable FROM sms_templates "
           "WHERE channel = :c AND template = :t AND enable = 1 ORDER BY id DESC LIMIT 1",
        soci::use(channel), soci::use(templateName), soci::into(id), soci::into(t.Template), soci::into(t.Channel),
        soci::into(t.ChannelTemplate), soci::into(t.Enable);
    found = sql.got_data();
  });
  if (!r) return std::unexpected(r.error());
  if (!found) return Fail(domain::ErrSmsRecordNotFound());
  t.Id = id;
  return t;
}

Result<void> SmsRepository::SendTemplateSms(const Context& ctx, const Sms& in) {
  // Resolved before Reserve, so an unsupported or unconfigured channel costs the user no place.
  auto sender = sms::GetSMSSender(in.Channel, conf_);
  if (!sender) return std::unexpected(sender.error());
  // Callers hand over the canonical number (one number, one spelling): any
  // other text would count apart from it or name several recipients.
  if (!utils::IsCanonicalPhoneNumber(in.Phone)) return Fail("invalid phone number");
  // Both texts are checked before anything is sent or counted.
  if (auto sent_json = sms::VarsJson(in.TemplateVars); !sent_json) return std::unexpected(sent_json.error());
  auto stored_json = sms::VarsJson(Masked(in));
  if (!stored_json) return std::unexpected(stored_json.error());

  // The places are committed before the provider is called, so no counter row stays locked during
  // the send.
  if (in.Type == domain::kSmsTypeVerification) {
    if (auto r = Reserve(ctx, in.UserId, in.Phone); !r) return r;
  }

  auto sent = (*sender)->SendTemplateMessage(ctx, in.Phone, in.Template, in.TemplateVars);
  Sms record = in;
  record.Content = *stored_json;
  record.Status = std::string(domain::kSmsStatusSuccess);
  record.FailedReason.clear();
  if (!sent) {
    record.Status = std::string(domain::kSmsStatusFailed);
    // The provider's error text can repeat the variables, code included, so it is redacted before
    // it is stored or returned.
    record.FailedReason = sms::Redact(sent.error().text(), in.VerificationCode);
  }
  auto inserted = Insert(record);
  if (!sent) {
    // The caller sees the provider's words, without the code.
    return Fail(Error(record.FailedReason));
  }
  // The message has already gone out here, so an error concerns the record and not the delivery.
  return inserted;
}

Result<void> SmsRepository::Insert(const Sms& in) {
  // Stored whatever became of the request: a cancelled request still leaves
  // its record of what was sent.
  auto s = db_->Session(Context::Background().WithTimeout(std::chrono::seconds(30)));
  if (!s) return std::unexpected(s.error());
  // Messages without a code store an empty string, not the hash of one.
  const std::string code_hash = in.VerificationCode.empty() ? "" : sms::HashVerificationCode(in.VerificationCode);
  const int verified = in.Verified ? 1 : 0;
  const int failed_attempts = 0;
  const types::Time created = clock_();
  return s->Run([&](soci::session& sql) {
    sql << "INSERT INTO sms (user_id, phone, country_code, type, scene, channel, verification_code, verified, "
           "verify_at, expire_at, failed_attempts, template, content, status, failed_reason, created_at) VALUES "
           "(:user_id, :phone, :country_code, :type, :scene, :channel, :code, :verified, :verify_at, :expire_at, "
           ":failed_attempts, :template, :content, :status, :failed_reason, :created_at)",
        soci::use(in.UserId), soci::use(in.Phone), soci::use(in.CountryCode), soci::use(in.Type), soci::use(in.Scene),
        soci::use(in.Channel), soci::use(code_hash), soci::use(verified), soci::use(in.VerifyAt),
        soci::use(in.ExpireAt), soci::use(failed_attempts), soci::use(in.Template), soci::use(in.Content),
        soci::use(in.Status), soci::use(in.FailedReason), soci::use(created);
  });
}

Result<bool> SmsRepository::VerifyVerificationCode(const Context& ctx, const std::string& userId,
                                                   const std::string& phone, const std::string& code,
                                                   const std::string& scene) {
  bool accepted = false;
  const std::string type(domain::kSmsTypeVerification), success(domain::kSmsStatusSuccess);
  auto done = db_->RetryingTransaction(ctx, [&](db::Session& tx) -> Result<void> {
    // A retry runs this body again, so a result from an attempt that was rolled back must not
    // survive.
    accepted = false;
    long long id = 0;
    std::string stored;
    int verified = 0, failed_attempts = 0;
    std::optional<types::Time> expire_at;
    bool found = false;
    // The row is locked until the end of the transaction, so concurrent
    // guesses are counted one after the other and a code is used once.
    auto r = tx.Run([&](soci::session& sql) {
      // Used, expired and locked rows are deliberately not filtered out here: otherwise using up
      // the newest code would bring the one before it back to life. The id decides between rows
      // created at the same time.
      sql << "SELECT id, verification_code, verified, expire_at, failed_attempts FROM sms "
             "WHERE user_id = :u AND type = :t AND phone = :p AND scene = :s AND status = :st "
             "ORDER BY created_at DESC, id DESC LIMIT 1 FOR UPDATE",
          soci::use(userId), soci::use(type), soci::use(phone), soci::use(scene), soci::use(success), soci::into(id),
          soci::into(stored), soci::into(verified), soci::into(expire_at), soci::into(failed_attempts);
      found = sql.got_data();
    });
    if (!r) return r;
    if (!found) return Fail(domain::ErrSmsRecordNotFound());
    // Comes before the comparison, so even the right code is refused once the row is used or
    // locked.
    if (verified != 0 || failed_attempts >= domain::kVerificationCodeMaxWrongAttempts) return Ok();
    const types::Time now = clock_();
    // The expiry moment itself still counts as valid, and a row without one does not expire.
    if (expire_at && *expire_at < now) return Ok();
    if (!sms::VerificationCodeMatches(stored, code)) {
      // A wrong guess has to end in success: returning an error would roll back the increment, and
      // guesses would never add up to the lock.
      return tx.Exec("UPDATE sms SET failed_attempts = failed_attempts + 1 WHERE id = :id", id);
    }
    if (auto u = tx.Exec("UPDATE sms SET verified = 1, verify_at = :at WHERE id = :id", now, id); !u) return u;
    accepted = true;
    return Ok();
  });
  // Looked at before accepted, which may already be true when the commit fails.
  if (!done) return std::unexpected(done.error());
  return accepted;
}

}  // namespace orvane::repository
