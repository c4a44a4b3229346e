/*
 * Turns cron specs into schedules and runs jobs when they fall due. Parse sends five-field specs,
 * and named ones such as @daily, through ParseFields, which makes each field a 64-bit mask with
 * bit v set for an allowed value v; @every specs become a fixed period. Next steps through local
 * time until the masks match. The scheduler's timer thread starts due jobs on threads of their own
 * and joins them later; mu_ guards its entries and runs.
 */
#include "pkg/cron/cron.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>

namespace orvane::cron {
namespace {

struct Bounds {
  int min, max;
  const char* const* names;  // index = value - min_name_value; null when none
  int names_base;
};

const char* const kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                   "jul", "aug", "sep", "oct", "nov", "dec"};
const char* const kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

constexpr Bounds kMinutes{0, 59, nullptr, 0};
constexpr Bounds kHours{0, 23, nullptr, 0};
constexpr Bounds kDom{1, 31, nullptr, 0};
constexpr Bounds kMonths{1, 12, kMonthNames, 1};
constexpr Bounds kDow{0, 6, kDayNames, 0};

// The largest value of a field is 59, so bit 63 is free for this flag.
constexpr uint64_t kStar = uint64_t{1} << 63;  // the field was "*" or "?"

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    // Empty parts are kept and there is at least one part, so callers may read the first
    // unchecked, and "1,,2" fails later in ParseValue.
    out.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) return out;
    start = p + 1;
  }
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Result<int> ParseValue(std::string_view text, const Bounds& b) {
  if (b.names != nullptr) {
    std::string lower = Lower(text);
    // Names match in either case: for months "Mar" is found at i = 2 and gives 3.
    for (int i = 0; i <= b.max - b.names_base; ++i) {
      if (lower == b.names[i]) return i + b.names_base;
    }
  }
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < 0) {
    return Fail("failed to parse int from " + std::string(text));
  }
  return v;
}

// One comma-separated element: "*", "a", "a-b", with an optional "/step".
Result<uint64_t> ParseRange(std::string_view expr, const Bounds& b) {
  // The step is cut off before a hyphen is looked for. In the minutes field "10-20/5" gives 10, 15
  // and 20, while "10/20" runs on to 59 and gives 10, 30 and 50.
  auto step_parts = Split(expr, '/');
  if (step_parts.size() > 2) return Fail("too many slashes: " + std::string(expr));
  auto range = Split(step_parts[0], '-');
  if (range.size() > 2) return Fail("too many hyphens: " + std::string(expr));
  int start, end;
  uint64_t extra = 0;
  if (range[0] == "*" || range[0] == "?") {
    if (range.size() > 1) return Fail("a range cannot start with *: " + std::string(expr));
    start = b.min;
    end = b.max;
    extra = kStar;
  } else {
    auto s = ParseValue(range[0], b);
    if (!s) return Fail(s.error());
    start = *s;
    end = start;
    if (range.size() == 2) {
      auto e = ParseValue(range[1], b);
      if (!e) return Fail(e.error());
      end = *e;
    }
  }
  int step = 1;
  if (step_parts.size() == 2) {
    auto st = ParseValue(step_parts[1], Bounds{0, 0, nullptr, 0});
    if (!st) return Fail(st.error());
    step = *st;
    if (step <= 0) return Fail("step of range should be a positive number: " + std::string(expr));
    // "a/n" runs from a to the end of the field.
    if (range.size() == 1 && extra == 0) end = b.max;
    if (step > 1) extra = 0;  // "*/2" is a restriction, not a star
  }
  const std::string e(expr);
  // These checks keep the values below the star bit. A range cannot wrap: "fri-mon" is 5 to 1 and
  // fails, and so does 7 for Sunday.
  if (start < b.min) return Fail("beginning of range (" + std::to_string(start) + ") below minimum (" +
                                 std::to_string(b.min) + "): " + e);
  if (end > b.max) return Fail("end of range (" + std::to_string(end) + ") above maximum (" +
                               std::to_string(b.max) + "): " + e);
  if (start > end) return Fail("beginning of range (" + std::to_string(start) + ") beyond end of range (" +
                               std::to_string(end) + "): " + e);
  uint64_t bits = 0;
  for (int v = start; v <= end; v += step) bits |= uint64_t{1} << v;
  return bits | extra;
}

Result<uint64_t> ParseField(std::string_view field, const Bounds& b) {
  uint64_t bits = 0;
  for (std::string_view part : Split(field, ',')) {
    auto r = ParseRange(part, b);
    if (!r) return Fail(r.error());
    bits |= *r;
  }
  return bits;
}

bool Has(uint64_t bits, int v) { return (bits >> v) & 1; }

class FieldSchedule final : public Schedule {
 public:
  uint64_t minute = 0, hour = 0, dom = 0, month = 0, dow = 0;

  bool DayMatches(const std::tm& tm) const {
    bool dom_ok = Has(dom, tm.tm_mday), dow_ok = Has(dow, tm.tm_wday);
    // A star field has every day set, so the other one decides: "0 0 13 * *" means the 13th. With
    // both restricted either is enough: "0 0 13 * 5" fires on each 13th and each Friday.
    if ((dom & kStar) || (dow & kStar)) return dom_ok && dow_ok;
    return dom_ok || dow_ok;
  }

  Clock::time_point Next(Clock::time_point t) const override {
    // The next whole minute after t.
    std::time_t secs = Clock::to_time_t(t);
    if (Clock::from_time_t(secs) > t) --secs;  // to_time_t may round up
    // The added 60 keeps the remainder from being negative for times before 1970. A time on a
    // whole minute still moves on, so the result is later than t: 120 s and 125 s both give 180 s.
    secs = secs - (secs % 60 + 60) % 60 + 60;
    std::tm tm{};
    localtime_r(&secs, &tm);
    // The parser checks each field by itself, so a date that does not exist, such as 30 February,
    // gets this far; the limit ends the search for it.
    const int year_limit = tm.tm_year + 5;
    auto normalize = [&] {
      // With -1 the library decides whether summer time applies to the new date. mktime carries
      // overflowing fields, so 32 January becomes 1 February, and the weekday is refreshed for
      // DayMatches.
      tm.tm_isdst = -1;
      std::time_t n = std::mktime(&tm);
      localtime_r(&n, &tm);
    };
    while (tm.tm_year <= year_limit) {
      // The largest unit is settled first, and each step starts over, because a carry can leave a
      // month or day already accepted. For "30 2 * * *" from 14:10 the hours step past midnight to
      // 02:00, then the minutes to 02:30.
      if (!Has(month, tm.tm_mon + 1)) {
        tm.tm_mon += 1;
        tm.tm_mday = 1;
        tm.tm_hour = 0;
        tm.tm_min = 0;
        normalize();
        continue;
      }
      if (!DayMatches(tm)) {
        tm.tm_mday += 1;
        tm.tm_hour = 0;
        tm.tm_min = 0;
        normalize();
        continue;
      }
      if (!Has(hour, tm.tm_hour)) {
        tm.tm_hour += 1;
        tm.tm_min = 0;
        normalize();
        continue;
      }
      if (!Has(minute, tm.tm_min)) {
        tm.tm_min += 1;
        normalize();
        continue;
      }
      tm.tm_sec = 0;
      tm.tm_isdst = -1;
      return Clock::from_time_t(std::mktime(&tm));
    }
    return Clock::time_point::max();
  }
};

class EverySchedule final : public Schedule {
 public:
  explicit EverySchedule(std::chrono::seconds every) : every_(every) {}
  Clock::time_point Next(Clock::time_point t) const override {
    // Whole seconds, as the period is.
    auto whole = std::chrono::time_point_cast<std::chrono::seconds>(t);
    // The cast cuts toward zero, which for a time before 1970 is later than t. From 12:00:00.7 a
    // period of 5 s gives 12:00:05.
    if (whole > t) whole -= std::chrono::seconds(1);
    return whole + every_;
  }

 private:
  std::chrono::seconds every_;
};

Result<std::shared_ptr<const Schedule>> ParseFields(std::string_view spec) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < spec.size()) {
    while (i < spec.size() && std::isspace(static_cast<unsigned char>(spec[i]))) ++i;
    size_t start = i;
    while (i < spec.size() && !std::isspace(static_cast<unsigned char>(spec[i]))) ++i;
    if (i > start) fields.push_back(spec.substr(start, i - start));
  }
  if (fields.size() != 5) {
    return Fail("expected exactly 5 fields, found " + std::to_string(fields.size()) + ": " + std::string(spec));
  }
  auto s = std::make_shared<FieldSchedule>();
  // Both arrays follow the order of the fields in a spec and must stay in step.
  const Bounds* bounds[] = {&kMinutes, &kHours, &kDom, &kMonths, &kDow};
  uint64_t* slots[] = {&s->minute, &s->hour, &s->dom, &s->month, &s->dow};
  for (int f = 0; f < 5; ++f) {
    auto bits = ParseField(fields[f], *bounds[f]);
    if (!bits) return Fail(bits.error());
    *slots[f] = *bits;
  }
  return std::shared_ptr<const Schedule>(std::move(s));
}

}  // namespace

// Adds up pairs of number and unit, with one sign in front for the whole: "1h30m" and "1.5h" both
// come to 5.4e12 ns.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string orig(text);
  if (text.empty()) return Fail("invalid duration \"" + orig + "\"");
  bool negative = false;
  if (text[0] == '-' || text[0] == '+') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return Fail("invalid duration \"" + orig + "\"");
  long double total = 0;
  while (!text.empty()) {
    size_t n = 0;
    while (n < text.size() && (std::isdigit(static_cast<unsigned char>(text[n])) || text[n] == '.')) ++n;
    if (n == 0) return Fail("invalid duration \"" + orig + "\"");
    std::string number(text.substr(0, n));
    if (std::count(number.begin(), number.end(), '.') > 1 || number == ".") {
      return Fail("invalid duration \"" + orig + "\"");
    }
    text.remove_prefix(n);
    // The unit runs up to the next digit or dot, so the space in "1h 30m" becomes part of it and
    // the unit is refused.
    size_t u = 0;
    while (u < text.size() && !std::isdigit(static_cast<unsigned char>(text[u])) && text[u] != '.') ++u;
    std::string unit(text.substr(0, u));
    text.remove_prefix(u);
    long double scale;
    if (unit == "ns") scale = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") scale = 1e3;
    else if (unit == "ms") scale = 1e6;
    else if (unit == "s") scale = 1e9;
    else if (unit == "m") scale = 60e9;
    else if (unit == "h") scale = 3600e9;
    else if (unit.empty()) return Fail("missing unit in duration \"" + orig + "\"");
    else return Fail("unknown unit \"" + unit + "\" in duration \"" + orig + "\"");
    total += std::stold(number) * scale;
    // Just under the largest int64_t, about 9.22e18, so the cast and the negation after the loop
    // fit.
    if (total > 9.2e18L) return Fail("invalid duration \"" + orig + "\"");
  }
  auto ns = std::chrono::nanoseconds(static_cast<int64_t>(total));
  return negative ? -ns : ns;
}

Result<std::shared_ptr<const Schedule>> Parse(std::string_view spec) {
  while (!spec.empty() && std::isspace(static_cast<unsigned char>(spec.front()))) spec.remove_prefix(1);
  while (!spec.empty() && std::isspace(static_cast<unsigned char>(spec.back()))) spec.remove_suffix(1);
  if (spec.empty()) return Fail("empty spec string");
  if (spec.front() != '@') return ParseFields(spec);
  static constexpr struct {
    const char* name;
    const char* fields;
  } kNamed[] = {{"@yearly", "0 0 1 1 *"}, {"@annually", "0 0 1 1 *"}, {"@monthly", "0 0 1 * *"},
                {"@weekly", "0 0 * * 0"}, {"@daily", "0 0 * * *"},    {"@midnight", "0 0 * * *"},
                {"@hourly", "0 * * * *"}};
  for (const auto& n : kNamed) {
    if (spec == n.name) return ParseFields(n.fields);
  }
  constexpr std::string_view kEvery = "@every ";
  if (spec.starts_with(kEvery)) {
    auto d = ParseDuration(spec.substr(kEvery.size()));
    if (!d) return Fail("failed to parse duration " + std::string(spec) + ": " + d.error().text());
    // Cut to whole seconds, so "1.9s" becomes 1 s. Shorter periods, zero and negative ones
    // included, are raised to 1 s, which keeps Next later than the time it is given.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(*d);
    if (secs < std::chrono::seconds(1)) secs = std::chrono::seconds(1);
    return std::shared_ptr<const Schedule>(std::make_shared<EverySchedule>(secs));
  }
  return Fail("unrecognized descriptor: " + std::string(spec));
}

Scheduler::~Scheduler() { Stop(); }

void Scheduler::Add(std::shared_ptr<const Schedule> schedule, std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    Entry e{std::move(schedule), std::move(job), {}, nullptr};
    e.next = e.schedule->Next(Clock::now());
    entries_.push_back(std::move(e));
  }
  cv_.notify_all();
}

void Scheduler::Start() {
  std::lock_guard lock(mu_);
  // A second Start, or one after Stop, does nothing, so there is at most one timer thread.
  if (started_ || stopped_) return;
  started_ = true;
  timer_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

void Scheduler::Loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    auto now = Clock::now();
    auto earliest = Clock::time_point::max();
    for (auto& e : entries_) {
      if (e.next <= now) {
        // Null until the first run. While an entry's previous run is still going, this turn is
        // skipped and not made up, since next moves on regardless.
        if (!e.last_done || e.last_done->load()) {
          auto done = std::make_shared<std::atomic<bool>>(false);
          runs_.push_back(Run{done, std::thread([job = e.job, done] {
                                job();
                                done->store(true);
                              })});
          e.last_done = std::move(done);
        }
        e.next = e.schedule->Next(now);
      }
      earliest = std::min(earliest, e.next);
    }
    Reap(false);
    // Wake at least once a minute: the wall clock may jump.
    auto wake = std::min(earliest, now + std::chrono::minutes(1));
    cv_.wait_for(lock, stop, wake - now, [] { return false; });
  }
}

void Scheduler::Reap(bool all) {
  for (auto it = runs_.begin(); it != runs_.end();) {
    if (all || it->done->load()) {
      // Destroying a std::thread that is still joinable ends the program, so each is joined before
      // it is erased.
      if (it->thread.joinable()) it->thread.join();
      it = runs_.erase(it);
    } else {
      ++it;
    }
  }
}

void Scheduler::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  // mu_ is released by now, since Loop needs it to leave its wait. Without an earlier Start there
  // is no thread to stop or join.
  timer_.request_stop();
  if (timer_.joinable()) timer_.join();
  std::lock_guard lock(mu_);
  // The timer thread has ended, so no new run can appear while this waits for the jobs still
  // running.
  Reap(true);
}

}  // namespace orvane::cron
