// Which HTTP request headers reach the handler as gRPC metadata, and how
// response metadata comes back as HTTP headers.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/metadata.h"
#include "pkg/base/result.h"
#include "pkg/http/message.h"

namespace orvane::gateway {

// The metadata of a request:
//  - Authorization also as "authorization";
//  - the standard request headers (Accept, ..., Warning) as "grpcgateway-<name>";
//  - "Grpc-Metadata-<name>" as "<name>" ("-Bin" values base64-decoded),
//    except Grpc-Metadata-Authorization: the caller's credentials travel in
//    Authorization alone, so that whoever checked that header (an
//    authorization step in front of the gateway) and the method see the same
//    caller;
//  - "x-forwarded-host" (X-Forwarded-Host, else Host) and "x-forwarded-for"
//    (X-Forwarded-For, ", " and the peer's address, or the peer's address).
//  - each header named in `forwarded` (any letter case) as its name in lower
//    case ("X-Event-Secret" as "x-event-secret"). Such a name is the header's
//    alone: its "Grpc-Metadata-<name>" form is dropped, so that a value set
//    that way cannot stand in for the header itself.
// Other headers are not forwarded. Invalid keys, values outside printable
// ASCII, Grpc-Metadata-Authorization and the Grpc-Metadata- forms of
// forwarded names are dropped, each noted through `log_dropped` (by key,
// never with the value). Fails on a "-Bin" value that does not decode.
// `server_set`: headers the server sets on the request, read as if the
// request held them in place of any it sent under those names.
Result<Metadata> IncomingMetadataFromHeaders(const http::Request& request,
                                             const std::function<void(std::string_view)>& log_dropped,
                                             const std::vector<std::string>& forwarded = {},
                                             const Metadata* server_set = nullptr);

// The values of a header or metadata key given in lower case, looked up
// without building a key; nullptr when absent.
const std::vector<std::string>* HeaderValues(const Metadata& md, std::string_view lower_key);
// Its first value, empty when absent.
std::string_view FirstHeaderValue(const Metadata& md, std::string_view lower_key);

// The Grpc-Timeout header as a duration ("10S", "100m"); nothing when absent.
Result<std::optional<std::chrono::nanoseconds>> GrpcTimeout(const http::Request& request);

// "x-real-ip" -> "X-Real-Ip".
std::string CanonicalHeaderKey(std::string_view key);

// Adds each metadata key k as the header "Grpc-Metadata-<K>".
void AddResponseMetadataHeaders(const Metadata& md, http::Headers& headers);

// The IP part of "ip:port" or "[v6]:port"; empty when it does not split.
std::string HostOfAddress(std::string_view address);

}  // namespace orvane::gateway
