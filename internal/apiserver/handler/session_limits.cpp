/*
 * Decides whether a login may hold a session under the per-user and system-wide limits. Check is
 * the test for a session not yet opened and compares plain counts. Decide judges one that is
 * already open by its place among the user's sessions, and Admit acts on that verdict by ending a
 * refused session. The limits and sessions are read anew on each call and nothing is kept between
 * calls, so simultaneous logins agree only because they sort the same session list in the same
 * way.
 */
#include "internal/apiserver/handler/session_limits.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "internal/infra/errs/i18n_error.h"
#include "internal/infra/keycloak/keycloak.h"
#include "internal/infra/log/log.h"
#include "pkg/base/blocking_hint.h"
#include "pkg/rpc/status.h"

namespace orvane::apiserver::handler {
namespace {

// The longest a decision waits for its start's second to pass: beyond it
// the clocks disagree and the sessions are read as they are.
constexpr std::chrono::milliseconds kLongestSettle{5000};

int64_t NowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The id breaks ties between equal start times, so every decision sees the same order: {1000, "a"}
// comes before {1000, "b"} whichever login asks.
bool SortsBefore(const SessionStart& a, const SessionStart& b) {
  return a.startMs != b.startMs ? a.startMs < b.startMs : a.id < b.id;
}

Error UserLimitReached() { return errs::NewI18n(errs::ErrType::SessionLimitUserErr, rpc::Code::kInvalidArgument); }
Error SystemLimitReached() { return errs::NewI18n(errs::ErrType::SessionLimitSystemErr, rpc::Code::kInvalidArgument); }

}  // namespace

std::chrono::milliseconds SessionLimits::SettleFromEnvironment() {
  const char* v = std::getenv("ORVANE_SESSION_ORDER_SETTLE_MS");
  if (v == nullptr || *v == '\0') return kDefaultSettle;
  char* end = nullptr;
  const long long ms = std::strtoll(v, &end, 10);
  // One test covers all bad input: trailing text such as "20x", negative values, and numbers too
  // large for strtoll, which come back as its maximum and exceed 5000. Zero is accepted and turns
  // the wait in Decide off.
  if (*end != '\0' || ms < 0 || ms > kLongestSettle.count()) {
    log::Warnw("ORVANE_SESSION_ORDER_SETTLE_MS is not a number of milliseconds up to 5000: the default holds",
               "value", v);
    return kDefaultSettle;
  }
  return std::chrono::milliseconds(ms);
}

SessionLimits::SessionLimits(std::shared_ptr<ILoginIdentityServer> identity,
                             std::shared_ptr<domain::ISecurityPolicyService> security, bool refuseWithoutLimits,
                             std::chrono::milliseconds settle)
    : identity_(std::move(identity)),
      security_(std::move(security)),
      refuseWithoutLimits_(refuseWithoutLimits),
      settle_(settle) {}

// Has three outcomes: an error, an empty optional meaning no limits apply, or the limits. Without
// a policy service, refuseWithoutLimits_ chooses between the first two.
Result<std::optional<domain::SessionLimit>> SessionLimits::limits(const Context& ctx) const {
  if (!security_) {
    if (!refuseWithoutLimits_) return std::optional<domain::SessionLimit>();
    return Fail(rpc::StatusError(rpc::Code::kUnavailable, "the session limits cannot be read"));
  }
  auto limit = security_->GetSessionLimit(ctx);
  if (!limit) return Fail(limit.error());
  return std::optional<domain::SessionLimit>(std::move(*limit));
}

Result<void> SessionLimits::Check(const Context& ctx, const std::string& userId) const {
  auto read = limits(ctx);
  if (!read) return Fail(read.error());
  if (!*read) return Ok();
  const domain::SessionLimit& limit = **read;
  if (limit.UserLimitOn()) {
    auto sessions = identity_->UserSessions(ctx, userId);
    if (!sessions) return Fail(sessions.error());
    // The session to come is not in the list yet, so reaching the limit already refuses: with a
    // limit of 3, two open sessions pass and three do not.
    if (static_cast<int64_t>(sessions->size()) >= limit.UserLimit) return Fail(UserLimitReached());
  }
  if (limit.SystemLimitOn()) {
    auto count = identity_->ClientSessionCount(ctx);
    if (!count) return Fail(count.error());
    if (*count >= limit.SystemLimit) return Fail(SystemLimitReached());
  }
  return Ok();
}

Result<void> SessionLimits::Decide(const Context& ctx, const std::string& userId, const std::string& sessionId) const {
  auto read = limits(ctx);
  if (!read) return Fail(read.error());
  if (!*read) return Ok();
  const domain::SessionLimit& limit = **read;
  if (limit.UserLimitOn()) {
    auto sessions = identity_->UserSessions(ctx, userId);
    if (!sessions) return Fail(sessions.error());
    auto own = std::find_if(sessions->begin(), sessions->end(), [&](const SessionStart& s) { return s.id == sessionId; });
    // A session missing from the list skips the wait and is refused below.
    if (own != sessions->end() && settle_.count() > 0) {
      // Until the start's second has passed, a session opened later may
      // still sort before this one: read again once it has.
      const int64_t wait = std::min<int64_t>(own->startMs + settle_.count() - NowUnixMs(), kLongestSettle.count());
      // With a start at 10000, a settle time of 1000 and the clock at 10300, the wait is 700 ms.
      // An older start gives zero or less, and the first reading stands.
      if (wait > 0) {
        // Up to a second: the thread's other clients (a loop thread serves
        // many, REST and gRPC alike) move on to another thread meanwhile.
        WillBlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        sessions = identity_->UserSessions(ctx, userId);
        if (!sessions) return Fail(sessions.error());
        // The new list replaced the one `own` pointed into, so the session must be looked up
        // again; it may also have ended during the wait.
        own = std::find_if(sessions->begin(), sessions->end(), [&](const SessionStart& s) { return s.id == sessionId; });
      }
    }
    // A session that is already gone holds no place.
    if (own == sessions->end()) return Fail(UserLimitReached());
    const SessionStart mine = *own;
    const auto before = std::count_if(sessions->begin(), sessions->end(),
                                      [&](const SessionStart& s) { return SortsBefore(s, mine); });
    // The session does not sort before itself, so only earlier ones count. With a limit of 2 and
    // starts at 1000, 2000 and 3000, the first two have 0 and 1 before them and stay; the third
    // has 2 and is refused.
    if (before >= limit.UserLimit) return Fail(UserLimitReached());
  }
  if (limit.SystemLimitOn()) {
    // The new session already counts.
    auto count = identity_->ClientSessionCount(ctx);
    if (!count) return Fail(count.error());
    // Goes by the count alone, not by start order: with a limit of 100, a count of 100 leaves 99
    // others and passes, while 101 is refused.
    if (*count - 1 >= limit.SystemLimit) return Fail(SystemLimitReached());
  }
  return Ok();
}

Result<void> SessionLimits::Admit(const Context& ctx, const std::string& userId, const std::string& sessionId) const {
  // Any failure counts as a refusal, including limits or sessions that could not be read, so the
  // session is ended in those cases too.
  auto decided = Decide(ctx, userId, sessionId);
  if (decided) return Ok();
  if (sessionId.empty()) {
    log::Errorw("session beyond the session limit not ended: the token names none", "userId", userId);
    return decided;
  }
  // Uses a background context so that a caller who has hung up or timed out does not cancel the
  // removal.
  auto ended = identity_->DeleteUserSession(Context::Background(), sessionId);
  // Not found means the session is already gone, which is the result wanted. Other failures are
  // only logged, and the caller still gets Decide's error.
  if (!ended && !keycloak::IsNotFound(ended.error())) {
    log::Errorw("end session beyond the session limit failed", "userId", userId, "error", ended.error());
  }
  return decided;
}

}  // namespace orvane::apiserver::handler
