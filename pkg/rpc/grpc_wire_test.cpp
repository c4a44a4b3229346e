/*
 * Checks the helpers for timeouts, percent-encoding, base64 and message decompression by calling
 * them directly on fixed inputs, with no server or connection. The first two tests compare
 * returned values; the last builds its compressed inputs by calling zlib itself, then checks
 * either the inflated text or the error code.
 */
#include "pkg/rpc/grpc_wire.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace orvane::rpc::grpc_wire {
namespace {

using namespace std::chrono_literals;

TEST(GrpcWire, Timeouts) {
  struct Case {
    std::string_view text;
    std::optional<std::chrono::nanoseconds> want;
  };
  // Eight digits are accepted and nine refused. 99999999 hours is about 3.6e20 ns, beyond a signed
  // 64-bit count, so the expected result is the maximum rather than a wrapped value.
  const Case cases[] = {
      {"1S", 1s}, {"250m", 250ms}, {"7u", 7us}, {"99999999n", std::chrono::nanoseconds(99999999)}, {"2M", 2min},
      {"3H", 3h}, {"", std::nullopt}, {"S", std::nullopt}, {"10", std::nullopt}, {"123456789S", std::nullopt},
      {"-1S", std::nullopt}, {"1s", std::nullopt}, {"1 S", std::nullopt},
      {"99999999H", std::chrono::nanoseconds::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseTimeout(c.text), c.want) << c.text;
}

TEST(GrpcWire, StatusTextsAndBinaryMetadata) {
  EXPECT_EQ(PercentEncode("plain text"), "plain text");
  EXPECT_EQ(PercentEncode("100% \xc3\xbc\n"), "100%25 %C3%BC%0A");
  // Lengths 0 to 4 cover each remainder modulo 3; the explicit length 4 keeps the leading NUL from
  // ending the string.
  for (std::string bytes : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                            std::string("\x00\xff\x10\x80", 4)}) {
    const std::string text = Base64Encode(bytes);
    EXPECT_EQ(text.find('='), std::string::npos) << "unpadded out";
    EXPECT_EQ(Base64Decode(text), bytes);
    // One byte encodes to 2 characters, so 2 '=' are added; the outer % 4 turns 4 into 0 when the
    // text is already whole.
    EXPECT_EQ(Base64Decode(text + std::string((4 - text.size() % 4) % 4, '=')), bytes) << "padded in";
  }
  EXPECT_EQ(Base64Decode("AP8Q"), std::string("\x00\xff\x10", 3));
  // A lone character carries only 6 bits, less than one byte.
  EXPECT_FALSE(Base64Decode("A"));
  EXPECT_FALSE(Base64Decode("ab$c"));
}

std::string Deflate(std::string_view data, int window_bits) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  // The output must hold everything, since deflate is called just once with Z_FINISH; the extra 32
  // bytes leave room for the larger gzip wrapper.
  std::string out(compressBound(data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

TEST(GrpcWire, CompressedMessages) {
  const std::string text(10000, 'q');
  struct Case {
    const char* name;
    std::string encoding;
    std::string data;
    size_t limit;
    Code code;  // kOK: inflates to `text`
  };
  // Adding 16 to the window bits makes zlib write a gzip wrapper; plain MAX_WBITS gives the zlib
  // one.
  const std::string gz = Deflate(text, 16 + MAX_WBITS);
  // The limit applies to the inflated size and is inclusive: 10000 bytes pass at 10000 and fail at
  // 9999.
  const Case cases[] = {
      {"gzip", "gzip", gz, 10000, Code::kOK},
      {"deflate", "deflate", Deflate(text, MAX_WBITS), 10000, Code::kOK},
      {"beyond the limit", "gzip", gz, 9999, Code::kResourceExhausted},
      {"cut short", "gzip", gz.substr(0, gz.size() / 2), 10000, Code::kInternal},
      {"not compressed", "gzip", text, 10000, Code::kInternal},
      {"an encoding not served", "br", gz, 10000, Code::kUnimplemented},
  };
  for (const auto& c : cases) {
    auto got = Decompress(c.encoding, c.data, c.limit);
    if (c.code == Code::kOK) {
      // ASSERT, not EXPECT, so that a failed result is never dereferenced below.
      ASSERT_TRUE(got) << c.name << ": " << got.error().message;
      EXPECT_EQ(*got, text) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().code, c.code) << c.name << ": " << got.error().message;
    }
  }
}

}  // namespace
}  // namespace orvane::rpc::grpc_wire
