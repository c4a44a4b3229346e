// The JSON form of QuotaList. Reading goes through nlohmann's event parser so
// that a number keeps its exact text ("0.1" stays 100m, never a double) and
// so that anything but a flat object of quantities is refused early.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "internal/infra/types/quota_list.h"
#include "pkg/base/gofmt.h"

namespace orvane::types {
namespace {

using quantity::Quantity;

// Collects one quota object from parser events. The parser calls key before each value and stops
// as soon as a method returns false. depth_ is 0 outside the object and 1 inside, which decides
// whether a value is acceptable and how an error is worded. A reader serves a single parse.
class QuotaReader {
 public:
  using json = nlohmann::json;

  bool null() {
    if (depth_ == 0) {
      list_ = QuotaList(QuotaList::Entries{});  // the literal null: a list with no entries
      return true;
    }
    // A null value inside the object is stored as a zero quantity, so the type is present rather
    // than missing.
    entries_.insert_or_assign(key_, Quantity());
    return true;
  }
  bool boolean(bool) { return Refuse("a boolean"); }
  // Only integers that fit 64 bits arrive here and in the unsigned variant. The parser reports
  // longer ones as floats with their raw text, so their digits survive too.
  bool number_integer(json::number_integer_t v) { return Value(std::to_string(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return Value(std::to_string(v)); }
  bool number_float(json::number_float_t, const std::string& raw) { return Value(raw); }
  bool string(std::string& s) {
    if (depth_ == 0) return Refuse("a string");
    // Blanks around the quantity are allowed, as Kubernetes allows them.
    const size_t first = s.find_first_not_of(" \t\r\n");
    const size_t last = s.find_last_not_of(" \t\r\n");
    return Value(first == std::string::npos ? std::string() : s.substr(first, last - first + 1));
  }
  bool binary(json::binary_t&) { return Refuse("binary data"); }
  bool start_object(std::size_t) {
    if (depth_ != 0) return Refuse("an object");
    depth_ = 1;
    return true;
  }
  bool key(std::string& k) {
    key_ = k;
    return true;
  }
  bool end_object() {
    depth_ = 0;
    list_ = QuotaList(std::move(entries_));
    return true;
  }
  bool start_array(std::size_t) { return Refuse("an array"); }
  bool end_array() { return true; }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (!error_) error_ = Error(gofmt::Sprintf("invalid quota list JSON at byte %d: %s", position, ex.what()));
    return false;
  }

  // The recorded error is checked first because list_ may already be filled: with text after the
  // closing brace, end_object runs before the parser reports the failure.
  Result<QuotaList> Finish(bool ok) {
    if (error_) return Fail(*error_);
    if (!ok) return Fail("invalid quota list JSON");
    return list_;
  }

 private:
  bool Value(const std::string& text) {
    // Strings at the top level were turned away earlier, so only numbers can reach this refusal.
    if (depth_ == 0) return Refuse("a number");
    auto q = Quantity::Parse(text);
    if (!q) {
      error_ = Error(gofmt::Sprintf("quota %q: %q is not a quantity: %s", key_, text, q.error().text()), q.error());
      return false;
    }
    // A repeated key overwrites the earlier value, so {"a":"1","a":"2"} leaves a single entry of
    // 2.
    entries_.insert_or_assign(key_, *q);
    return true;
  }
  bool Refuse(std::string_view what) {
    error_ = Error(depth_ == 0 ? gofmt::Sprintf("a quota list must be a JSON object, not %s", what)
                               : gofmt::Sprintf("quota %q: %s is not a quantity", key_, what));
    return false;
  }

  int depth_ = 0;
  std::string key_;
  QuotaList::Entries entries_;
  QuotaList list_;
  std::optional<Error> error_;
};

}  // namespace

Result<QuotaList> QuotaList::ParseQuota(std::string_view text) {
  // Answered before parsing, since the parser would reject empty text as malformed.
  if (text.empty()) return QuotaList();
  QuotaReader reader;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text, &reader);
  } catch (const std::exception& e) {
    return Fail(gofmt::Sprintf("invalid quota list JSON: %s", e.what()));
  }
  return reader.Finish(ok);
}

std::string QuotaList::MarshalJSON() const {
  if (IsNull()) return "null";
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [type, q] : entries()) out[type] = q.String();
  // Compact output. Invalid UTF-8 in a key is written as the replacement character, where the
  // default handler would throw.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace orvane::types
