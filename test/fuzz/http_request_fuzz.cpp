// Fuzzes the server's request reader as a connection drives it: bytes arrive
// in pieces, complete requests are taken off the front and the rest waits for
// the next one. Nothing may throw, and every state must make sense.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/http/request_reader.h"

namespace {

using orvane::http::ReadLimits;
using orvane::http::RequestReader;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the limits and how the rest is cut into pieces.
  const uint8_t how = data[0];
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  ReadLimits limits;
  if (how & 0x80) limits = ReadLimits{512, 64};  // small, so the limits are reached
  const size_t piece = (how & 0x3f) == 0 ? input.size() + 1 : (how & 0x3f);

  std::string pending;
  size_t next = 0;
  for (int requests = 0; requests < 64; ++requests) {
    RequestReader reader(limits);
    for (;;) {
      size_t used = reader.Feed(pending);
      Check(used <= pending.size());
      pending.erase(0, used);
      auto state = reader.state();
      if (state == RequestReader::State::kDone || state == RequestReader::State::kFailed) break;
      if (state == RequestReader::State::kHeader) Check(pending.size() <= limits.max_header_bytes + piece);
      if (next >= input.size()) return 0;  // the client stopped sending
      pending.append(input.substr(next, piece));
      next += piece;
    }
    if (reader.state() == RequestReader::State::kFailed) {
      int s = reader.failure_status();
      Check(s == 400 || s == 413 || s == 431 || s == 505);
      return 0;
    }
    bool keep_alive = reader.keep_alive();
    auto request = reader.Take("127.0.0.1:1");
    Check(!request.method.empty());
    Check(request.body.size() <= limits.max_body_bytes);
    Check(request.target.starts_with(request.path));
    Check(request.version / 10 == 1);
    if (!keep_alive) return 0;
  }
  return 0;
}
