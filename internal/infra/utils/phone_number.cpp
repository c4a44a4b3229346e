#include "internal/infra/utils/phone_number.h"

namespace orvane::utils {
namespace phone_number {

// E.164: at most 15 digits with the country code, which has one to three.
constexpr size_t kMaxDigits = 15;
constexpr size_t kMaxCountryCodeDigits = 3;
// Shorter national numbers than this exist only as service numbers, which
// cannot receive an SMS.
constexpr size_t kMinNationalDigits = 4;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSeparator(char c) { return c == ' ' || c == '-' || c == '.'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// The digits of `s` when it is digits with single separators between them;
// nullopt for anything else (an empty text, a leading or trailing separator,
// two in a row, any other character).
std::optional<std::string> Digits(std::string_view s) {
  std::string out;
  bool afterSeparator = true;  // no separator before the first digit
  for (char c : s) {
    if (IsDigit(c)) {
      out += c;
      afterSeparator = false;
    } else if (IsSeparator(c) && !afterSeparator) {
      afterSeparator = true;
    } else {
      return std::nullopt;
    }
  }
  if (out.empty() || afterSeparator) return std::nullopt;
  return out;
}

// "+86", "86", "0086", "+086" all mean 86: the international prefix ("+" or
// "00") and zeros before the code's first digit carry no meaning.
std::string_view DropLeadingZeros(std::string_view s) {
  while (!s.empty() && s.front() == '0') s.remove_prefix(1);
  return s;
}

}  // namespace phone_number

std::optional<std::string> CanonicalCountryCode(std::string_view countryCode) {
  using namespace phone_number;
  std::string_view cc = TrimBlanks(countryCode);
  if (cc.starts_with('+')) cc.remove_prefix(1);
  for (char c : cc) {
    if (!IsDigit(c)) return std::nullopt;
  }
  cc = DropLeadingZeros(cc);
  if (cc.empty() || cc.size() > kMaxCountryCodeDigits) return std::nullopt;
  return "+" + std::string(cc);
}

std::optional<std::string> CanonicalPhoneNumber(std::string_view countryCode, std::string_view national) {
  using namespace phone_number;
  auto cc = CanonicalCountryCode(countryCode);
  if (!cc) return std::nullopt;
  auto digits = Digits(TrimBlanks(national));
  // The "+" of the country code counts no digit.
  if (!digits || digits->size() < kMinNationalDigits || cc->size() - 1 + digits->size() > kMaxDigits) {
    return std::nullopt;
  }
  return *cc + *digits;
}

std::optional<std::string> CanonicalStoredPhoneNumber(std::string_view text) {
  using namespace phone_number;
  std::string_view s = TrimBlanks(text);
  if (s.starts_with('+')) s.remove_prefix(1);
  auto digits = Digits(s);
  if (!digits) return std::nullopt;
  std::string_view all = DropLeadingZeros(*digits);
  if (all.size() < 1 + kMinNationalDigits || all.size() > kMaxDigits) return std::nullopt;
  return "+" + std::string(all);
}

bool IsCanonicalPhoneNumber(std::string_view text) {
  auto canonical = CanonicalStoredPhoneNumber(text);
  return canonical && *canonical == text;
}

}  // namespace orvane::utils
