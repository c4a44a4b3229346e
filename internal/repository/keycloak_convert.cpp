/*
 * Turns the identity server's users and groups into domain values, reading each attribute as the
 * first entry of its value list. The text parsers serve these conversions: directory times are
 * first rewritten as RFC 3339 and then go through the same reader as other times. Bad input is
 * treated in two ways: an unreadable workspace or directory time is logged and skipped, while an
 * unreadable creation time of a group's own fails the conversion.
 */
#include "internal/repository/keycloak_convert.h"

#include <cctype>
#include <charconv>
#include <limits>
#include <optional>
#include <utility>

#include "internal/infra/log/log.h"
#include "internal/infra/types/time.h"
#include "pkg/base/gofmt.h"

namespace orvane::repository {
namespace kv = keycloak::kelvoro;
namespace {

// The bound is tested before the character, so callers may ask about positions beyond the end.
bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// The first value of a present attribute (one with a non-empty value list).
std::optional<std::string> Attribute(const kv::MultiValuedMap& attrs, const char* name) {
  auto it = attrs.find(name);
  if (it == attrs.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

// A decimal int64 with an optional sign, failing the way strconv.Atoi does.
Result<int64_t> Atoi(std::string_view s) {
  auto invalid = [&] { return Fail(gofmt::Sprintf("strconv.Atoi: parsing %q: invalid syntax", s)); };
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return invalid();
  // Checks the whole text before any arithmetic, so a number that is both too long and malformed,
  // like "99999999999999999999x", is reported as invalid syntax.
  for (char c : digits) {
    if (c < '0' || c > '9') return invalid();
  }
  // Accumulate as a negative number so that the smallest int64 fits.
  int64_t v = 0;
  for (char c : digits) {
    int d = c - '0';
    // Tests before multiplying, since signed overflow is undefined. With v at -922337203685477580,
    // a digit 8 gives the limit -922337203685477580 and passes, landing exactly on the minimum; a
    // digit 9 gives -922337203685477579 and is refused.
    if (v < (std::numeric_limits<int64_t>::min() + d) / 10) {
      return Fail(gofmt::Sprintf("strconv.Atoi: parsing %q: value out of range", s));
    }
    v = v * 10 - d;
  }
  if (!negative) {
    // 9223372036854775808 without a minus gets this far, but the minimum has no positive
    // counterpart, so negating it would overflow.
    if (v == std::numeric_limits<int64_t>::min()) {
      return Fail(gofmt::Sprintf("strconv.Atoi: parsing %q: value out of range", s));
    }
    v = -v;
  }
  return v;
}

// Expects a month from 1 to 12, which Read has checked by the time it calls. By the century rule
// 2000 has a 29 February and 1900 does not.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

// Reads the fixed layout "2006-01-02T15:04:05Z07:00" element by element, so
// that a failure names the element and the text left at that point.
class RFC3339Reader {
 public:
  // Both members are views, so the text must outlive the reader. text_ stays whole for the error
  // messages, while rest_ shrinks as elements are read.
  explicit RFC3339Reader(std::string_view text) : text_(text), rest_(text) {}

  Result<std::chrono::system_clock::time_point> Read() {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, offset = 0;
    int64_t nsec = 0;
    if (!Fixed(4, year)) return Bad("2006");
    if (!Literal("-")) return Bad("-");
    if (!Fixed(2, month)) return Bad("01");
    if (month < 1 || month > 12) return Range("month");
    if (!Literal("-")) return Bad("-");
    if (!Fixed(2, day)) return Bad("02");
    if (day < 1 || day > 31) return Range("day");
    if (!Literal("T")) return Bad("T");
    // The hour alone may have a single digit: "T5:04:05" reads as five o'clock.
    if (!OneOrTwo(hour)) return Bad("15");
    if (hour > 23) return Range("hour");
    if (!Literal(":")) return Bad(":");
    if (!Fixed(2, minute)) return Bad("04");
    if (minute > 59) return Range("minute");
    if (!Literal(":")) return Bad(":");
    if (!Fixed(2, second)) return Bad("05");
    // A leap second written as 60 is refused as well.
    if (second > 59) return Range("second");
    // A fraction of seconds is accepted though the layout has none.
    if (rest_.size() >= 2 && (rest_[0] == '.' || rest_[0] == ',') && IsDigit(rest_, 1)) {
      size_t n = 1;
      // The first digit counts 100,000,000 ns and each further one a tenth of that: ".25" gives
      // 200,000,000 + 50,000,000. After nine digits the scale is 0, and the rest are consumed
      // without effect.
      int64_t scale = 100'000'000;
      while (IsDigit(rest_, n)) {
        if (scale > 0) {
          nsec += (rest_[n] - '0') * scale;
          scale /= 10;
        }
        ++n;
      }
      rest_.remove_prefix(n);
    }
    if (!rest_.empty() && rest_[0] == 'Z') {
      rest_.remove_prefix(1);
    } else {
      // The length is tested first, which keeps the fixed positions read after it within the text.
      if (rest_.size() < 6 || rest_[3] != ':' || (rest_[0] != '+' && rest_[0] != '-') || !IsDigit(rest_, 1) ||
          !IsDigit(rest_, 2) || !IsDigit(rest_, 4) || !IsDigit(rest_, 5)) {
        return Bad("Z07:00");
      }
      int hh = (rest_[1] - '0') * 10 + (rest_[2] - '0');
      int mm = (rest_[4] - '0') * 10 + (rest_[5] - '0');
      if (hh > 24) return Range("time zone offset hour");
      if (mm > 60) return Range("time zone offset minute");
      // "+05:30" becomes 5 * 3600 + 30 * 60 = 19800 seconds, "-05:30" the same below zero.
      offset = (hh * 3600 + mm * 60) * (rest_[0] == '-' ? -1 : 1);
      rest_.remove_prefix(6);
    }
    if (!rest_.empty()) return Fail(gofmt::Sprintf("parsing time %q: extra text: %q", text_, rest_));
    // The earlier check let through up to 31 for every month, so 30 February is caught here,
    // before the date is built. Text left over at the end is reported ahead of it.
    if (day > DaysIn(month, year)) return Range("day");
    using namespace std::chrono;
    sys_days date{std::chrono::year(year) / std::chrono::month(static_cast<unsigned>(month)) /
                  std::chrono::day(static_cast<unsigned>(day))};
    // Subtracting the offset turns local time into UTC: 15:04:05+05:30 becomes 09:34:05.
    auto tp = time_point_cast<system_clock::duration>(date + hours(hour) + minutes(minute) + seconds(second) -
                                                      seconds(offset));
    // The fraction is cut to the clock's own tick, which can be coarser than a nanosecond.
    return tp + duration_cast<system_clock::duration>(nanoseconds(nsec));
  }

 private:
  // Reads exactly n digits, with no sign or space. On failure neither `out` nor rest_ has changed,
  // so Bad can quote the text from the start of the failing element.
  bool Fixed(size_t n, int& out) {
    if (rest_.size() < n) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!IsDigit(rest_, i)) return false;
      v = v * 10 + (rest_[i] - '0');
    }
    out = v;
    rest_.remove_prefix(n);
    return true;
  }
  bool OneOrTwo(int& out) {
    if (!IsDigit(rest_, 0)) return false;
    size_t n = IsDigit(rest_, 1) ? 2 : 1;
    return Fixed(n, out);
  }
  bool Literal(std::string_view lit) {
    if (!rest_.starts_with(lit)) return false;
    rest_.remove_prefix(lit.size());
    return true;
  }
  std::unexpected<Error> Bad(std::string_view element) const {
    return Fail(gofmt::Sprintf("parsing time %q as %q: cannot parse %q as %q", text_, kRFC3339Layout, rest_, element));
  }
  std::unexpected<Error> Range(std::string_view field) const {
    return Fail(gofmt::Sprintf("parsing time %q: %s out of range", text_, field));
  }

  std::string_view text_;
  std::string_view rest_;
};

}  // namespace

Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text) {
  return RFC3339Reader(text).Read();
}

Result<std::chrono::system_clock::time_point> parseLdapTime(std::string_view text) {
  // Fifteen characters is the length of 20230102150405Z. The check also keeps the insert positions
  // below within the string, as std::string::insert throws beyond its end.
  if (text.size() < 15) return Fail("can not format ldap group time");
  std::string s(text);
  // Each separator goes in at its index in the text as it has grown so far:
  // 20230102150405Z -> 2023-01-02T15:04:05Z.
  s.insert(4, "-");
  s.insert(7, "-");
  s.insert(10, "T");
  s.insert(13, ":");
  s.insert(16, ":");
  // Generalized time writes an offset as +hhmm; RFC 3339 wants +hh:mm.
  if (size_t n = s.size(); n >= 5 && (s[n - 5] == '+' || s[n - 5] == '-') && IsDigit(s, n - 4) &&
                           IsDigit(s, n - 3) && IsDigit(s, n - 2) && IsDigit(s, n - 1)) {
    // 20230102150405+0530 has become 2023-01-02T15:04:05+0530 by now, and the colon goes in before
    // the last two digits.
    s.insert(n - 2, ":");
  }
  // The digits themselves are checked here, not above. A fraction, as in 20230102150405.0Z, passes
  // because the reader accepts one.
  return ParseRFC3339(s);
}

// Replaces all values of the named attribute with this single one and leaves the other attributes
// alone. An "attributes" member that is missing or not an object is first replaced by an empty
// object.
void SetAttribute(kv::Rep& rep, const std::string& name, const std::string& value) {
  kv::Json& j = rep.json();
  auto it = j.find("attributes");
  if (it == j.end() || !it->is_object()) {
    j["attributes"] = kv::Json::object();
    // Looked up again because the assignment may have inserted the member, and the earlier
    // iterator does not point to it.
    it = j.find("attributes");
  }
  (*it)[name] = kv::Json::array({value});
}

// Fills `out` in place. Apart from LastLoginAt, which is cleared, fields backed by an attribute
// are assigned only when it is present, so a reused `out` keeps its old values there.
Result<void> ConvertKeycloakUserToUser(const kv::User* in, domain::User* out) {
  if (in == nullptr || out == nullptr) return Fail("kelvoro.User or domain.User is nil");
  out->ID = in->ID().value_or("");
  out->Name = in->Username().value_or("");
  out->Email = in->Email().value_or("");
  out->FirstName = in->FirstName().value_or("");
  out->LastName = in->LastName().value_or("");
  out->Enabled = in->Enabled().value_or(false);
  out->Groups = in->Strings("groups").value_or(std::vector<std::string>{});
  out->CreatedAt = types::Time::NewTimeMS(in->CreatedTimestamp().value_or(0));
  // The starting value: an LDAP id replaces it, and an explicit source attribute further down
  // replaces either.
  out->Source = kSourceLocal;
  out->LastLoginAt.clear();

  auto attrs = in->Attributes();
  if (!attrs) return Ok();
  if (auto v = Attribute(*attrs, kAttrDescription)) out->Description = *v;
  if (auto v = Attribute(*attrs, kAttrLocale)) out->Locale = *v;
  if (auto v = Attribute(*attrs, kAttrLastLogin)) out->LastLoginAt = *v;
  if (auto v = Attribute(*attrs, kAttrPhoneNumber)) out->PhoneNumber = *v;
  if (auto v = Attribute(*attrs, kAttrCompany)) out->Company = *v;
  if (auto v = Attribute(*attrs, kAttrIsRegistration)) out->IsRegistration = *v == "true";

  // Only the presence of the LDAP id matters; its value is not used.
  if (Attribute(*attrs, kAttrLdapID)) {
    auto source_name = Attribute(*attrs, kAttrSourceName);
    if (!source_name) {
      // A plain LDAP user: neither an explicit source nor a workspace applies.
      out->Source = kSourceLDAP;
      return Ok();
    }
    // A source name "hq" gives the LDAP source followed by "-hq". Such a user goes on to the
    // source and workspace attributes, unlike the plain one above.
    out->Source = std::string(kSourceLDAP) + "-" + *source_name;
  }
  if (auto v = Attribute(*attrs, kAttrSource)) out->Source = *v;
  if (auto v = Attribute(*attrs, kAttrWorkspace)) {
    auto workspace = Atoi(*v);
    if (workspace) {
      out->Workspace = *workspace;
    } else {
      // An unreadable workspace does not cost the user the conversion: it is logged and Workspace
      // stays as it was.
      log::Errorf("parse user workspace error: %s", workspace.error());
    }
  }
  return Ok();
}

// The id and name are required, the attributes are not. The member count is taken from the caller
// as given.
Result<domain::Group> ConvertKeycloakGroupToGroup(const kv::Group& in, uint32_t userCount) {
  auto id = in.ID();
  if (!id) return Fail("keycloak usergroup's ID is nil");
  auto name = in.Name();
  if (!name) return Fail("keycloak usergroup's Name is nil");
  domain::Group g;
  g.Id = *id;
  g.Name = *name;
  g.UserCount = userCount;
  auto attrs = in.Attributes();
  if (!attrs) return g;
  if (auto v = Attribute(*attrs, kAttrGroupCreatedAt)) {
    auto t = ParseRFC3339(*v);
    // Fails the whole group, whereas an unreadable directory time below is just logged.
    if (!t) return Fail(t.error());
    g.CreatedAt = *t;
  }
  if (auto v = Attribute(*attrs, kAttrCreateTimestamp)) {
    // Groups imported from LDAP carry the directory's own creation time.
    if (auto t = parseLdapTime(*v)) {
      // Comes second on purpose of order: when both times are present, the directory's replaces
      // the one read above.
      g.CreatedAt = *t;
    } else {
      // The time from the first attribute, if there was one, remains in force.
      log::Errorf("%v", t.error());
    }
  }
  if (auto v = Attribute(*attrs, kAttrGroupDescription)) g.Description = *v;
  return g;
}

}  // namespace orvane::repository
