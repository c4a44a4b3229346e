/*
 * Checks names and masks phone numbers with two RE2 patterns, each compiled on first use and then
 * kept for later calls.
 */
#include "internal/infra/utils/strings.h"

#include <re2/re2.h>

namespace orvane::utils {
namespace {

const RE2& NamePattern() {
  static const RE2 re("^[a-z0-9](?:[a-z0-9-.@]{0,61}[a-z0-9])?$");
  return re;
}

const RE2& PhonePattern() {
  static const RE2 re(R"(^((?:\+86)?\d{3})(\d{4})(\d{4})$)");
  return re;
}

}  // namespace

bool CheckNameIsValid(std::string_view name) {
  return !name.empty() && RE2::FullMatch(name, NamePattern());
}

std::string MaskPhoneNumber(std::string_view phone_number) {
  if (phone_number.size() != 11 && !(phone_number.size() == 14 && phone_number.starts_with("+86"))) return "-";
  std::string out(phone_number);
  // Replace leaves `out` as it was when the pattern does not match, as with eleven letters.
  RE2::Replace(&out, PhonePattern(), R"(\1****\3)");
  return out;
}

}  // namespace orvane::utils
