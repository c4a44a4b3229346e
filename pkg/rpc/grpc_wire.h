// The pieces of gRPC's wire format over HTTP/2 that are not HTTP/2 itself:
// the call's timeout header, the status message's percent-encoding, the
// base64 of binary ("-bin") metadata and the compression of messages.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/rpc/status.h"

namespace orvane::rpc::grpc_wire {

// The 5-byte prefix of each message: a compressed flag and a big-endian length.
inline constexpr size_t kPrefixBytes = 5;

// "grpc-timeout": at most 8 digits and a unit (H, M, S, m, u, n); none for
// anything else.
std::optional<std::chrono::nanoseconds> ParseTimeout(std::string_view value);

// "grpc-message": bytes outside printable ASCII, and '%', as %XX.
std::string PercentEncode(std::string_view text);

// Binary metadata values: base64 without padding out; padded or not in.
std::string Base64Encode(std::string_view bytes);
std::optional<std::string> Base64Decode(std::string_view text);

// A received message compressed with `encoding` ("gzip", "deflate";
// "identity" is not compressed), inflated to at most `limit` bytes: beyond
// it ResourceExhausted (nothing past the limit is kept), a damaged one
// Internal, an encoding not served Unimplemented.
std::expected<std::string, Status> Decompress(std::string_view encoding, std::string_view data, size_t limit);

// The encodings Decompress serves, as "grpc-accept-encoding" lists them.
inline constexpr std::string_view kAcceptEncoding = "identity,deflate,gzip";

}  // namespace orvane::rpc::grpc_wire
