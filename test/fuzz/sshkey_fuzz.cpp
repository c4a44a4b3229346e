// Fuzzes the SSH-key reader with what a user may submit as key text and what
// a component may present as a wire-form key. Nothing may throw or crash; a
// wire form that parses encodes back to exactly its own bytes (keys have one
// encoding), and every key read from text encodes to a form that parses.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/sshkey/authorized_keys.h"
#include "pkg/sshkey/public_key.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto key = orvane::sshkey::ParsePublicKey(input)) Check(key->Marshal() == input);

  std::string_view rest = input;
  for (int i = 0; i < 64; ++i) {
    auto next = orvane::sshkey::NextAuthorizedKey(rest);
    if (!next) break;
    const std::string wire = next->key.key.Marshal();
    auto again = orvane::sshkey::ParsePublicKey(wire);
    Check(again && again->Marshal() == wire);
    Check(next->rest.size() < rest.size());
    rest = next->rest;
  }
  auto strict = orvane::sshkey::ParseAuthorizedKeys(input);
  if (!strict) Check(!strict.error().text().empty());
  return 0;
}
