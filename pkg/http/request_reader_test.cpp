#include "pkg/http/request_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::http::request_reader_test {
namespace {

// The header limit holds however the bytes are cut into reads: the parser
// takes whole fields as they come, so a limit counted only on what it holds
// back would let a header through in pieces.
TEST(RequestReader, HeaderLimitHoldsWhateverTheReadSizes) {
  constexpr size_t kLimit = 8 * 1024;
  // A request whose header is exactly `header_size` bytes.
  auto request_of = [](size_t header_size) {
    std::string r = "GET / HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; r.size() + 200 < header_size; ++i) r += "X-F" + std::to_string(i) + ": " + std::string(100, 'v') + "\r\n";
    const std::string last = "X-Last: ";
    return r + last + std::string(header_size - r.size() - last.size() - 4, 'p') + "\r\n\r\n";
  };
  for (size_t size : {kLimit - 200, kLimit, kLimit + 1, 4 * kLimit}) {
    const std::string bytes = request_of(size);
    ASSERT_EQ(bytes.size(), size);
    const bool fits = size <= kLimit;
    for (size_t piece : {size_t{1}, size_t{97}, size_t{4096}, kLimit - 1, bytes.size()}) {
      RequestReader reader(ReadLimits{kLimit, 1024});
      std::string pending;
      for (size_t at = 0; at < bytes.size() && reader.state() == RequestReader::State::kHeader; at += piece) {
        pending += bytes.substr(at, piece);
        pending.erase(0, reader.Feed(pending));
      }
      if (fits) {
        EXPECT_EQ(reader.state(), RequestReader::State::kDone) << size << " in pieces of " << piece;
      } else {
        ASSERT_EQ(reader.state(), RequestReader::State::kFailed) << size << " in pieces of " << piece;
        EXPECT_EQ(reader.failure_status(), 431) << size << " in pieces of " << piece;
      }
    }
  }
}

}  // namespace
}  // namespace orvane::http::request_reader_test
