// Fuzzes the field rules with what a client may put in a field. The first
// byte picks the rule, the rest is the text: one target for all the rules,
// so the test run fuzzes them in the time of one. Every check must end (the
// fuzzer's timeout catches a loop that stops consuming input) and must agree
// with itself:
//   0 e-mail: an accepted text parses to an address with an at sign
//   1 hostname: an accepted host has at most 253 bytes and no empty label
//   2 UUID: an accepted text is 36 bytes
//   3 IP: IPv4 and IPv6 never both accept, nor accept a text holding NUL
//   4 rune count: between a quarter of the bytes and all of them
//   5.. messages: the field rules of a message filled from the text; Validate
//       fails exactly when ValidateAll does, with the first of its violations
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/validate/checks.h"
#include "pkg/validate/testdata/validate_test.pb.h"
#include "pkg/validate/validate.h"

namespace {

namespace v = orvane::validate;
namespace t = ::validatetest;

void Check(bool ok) {
  if (!ok) std::abort();
}

// The parts of `text` between commas, as the elements of a repeated field.
template <class Add>
void Split(std::string_view text, Add add) {
  while (true) {
    size_t comma = text.find(',');
    add(std::string(text.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    text.remove_prefix(comma + 1);
  }
}

void CheckModes(const google::protobuf::Message& m) {
  auto one = v::Validate(&m);
  auto all = v::ValidateAll(&m);
  Check(one.has_value() == all.has_value());
  if (all) return;
  const v::MultiError* multi = all.error().payload<v::MultiError>();
  Check(multi != nullptr && !multi->errors.empty());
  Check(multi->errors.front().text() == one.error().text());
}

void CheckMessage(uint8_t kind, std::string_view text) {
  const std::string s(text);
  switch (kind % 5) {
    case 0: {
      t::SmtpConnTestRequest m;
      m.set_host(s);
      m.set_port(25);
      m.set_from(s);
      m.set_to("Name <" + s + ">");
      return CheckModes(m);
    }
    case 1: {
      t::UpdateUserRequest m;
      m.set_email(s);
      m.set_description(s);
      return CheckModes(m);
    }
    case 2: {
      t::CreateRoleRequest m;
      m.set_name(s);
      return CheckModes(m);
    }
    case 3: {
      t::ListUsersSSHPublicKeysRequest m;
      Split(text, [&](std::string id) { m.add_user_ids(std::move(id)); });
      return CheckModes(m);
    }
    default: {
      t::PatternRequest m;
      m.set_code(s);
      Split(text, [&](std::string tag) { m.add_tags(std::move(tag)); });
      return CheckModes(m);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t rule = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (rule) {
    case 0: {
      if (v::CheckEmail(text)) break;
      std::string address;
      Check(!v::ParseMailAddress(text, address) && address.find('@') != std::string::npos);
      break;
    }
    case 1:
      if (!v::CheckHostname(text)) Check(text.size() <= 253 && text.find("..") == std::string_view::npos);
      break;
    case 2:
      if (!v::CheckUuid(text)) Check(text.size() == 36);
      break;
    case 3:
      Check(!(v::IsIPv4(text) && v::IsIPv6(text)));
      if (text.find('\0') != std::string_view::npos) Check(!v::IsIPv4(text) && !v::IsIPv6(text));
      break;
    case 4: {
      const size_t n = v::RuneCount(text);
      Check(n <= text.size() && n >= (text.size() + 3) / 4);
      break;
    }
    default:
      CheckMessage(rule - 5, text);
      break;
  }
  return 0;
}
