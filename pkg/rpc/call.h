// The handler's view of one call, the same whether the call came through the
// gRPC server or from the gateway in process: incoming metadata, the header
// metadata to send back, the peer, the full method name, and the Context's
// deadline and cancellation.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/metadata.h"

namespace orvane::rpc {

class ServerCall {
 public:
  ServerCall(std::string full_method, std::string peer, bool from_gateway)
      : full_method_(std::move(full_method)), peer_(std::move(peer)), from_gateway_(from_gateway) {}

  const std::string& full_method() const { return full_method_; }
  // "ipv4:127.0.0.1:5000" through gRPC, the HTTP client's "ip:port" in process.
  const std::string& peer() const { return peer_; }
  // True for calls the gateway made (in process, or through the loopback
  // connection with a valid marker): their caller was already checked.
  bool from_gateway() const { return from_gateway_; }

  // Response header metadata; keys are lower-cased. Safe from any thread.
  void AddHeader(std::string_view key, std::string value);
  void AddTrailer(std::string_view key, std::string value);
  Metadata header() const;
  Metadata trailer() const;

 private:
  std::string full_method_;
  std::string peer_;
  bool from_gateway_;
  mutable std::mutex mu_;
  Metadata header_;
  Metadata trailer_;
};

struct ServerCallValue {
  std::shared_ptr<ServerCall> call;
};

// A child of `parent` carrying the call and its incoming metadata.
Context WithServerCall(const Context& parent, std::shared_ptr<ServerCall> call, Metadata incoming);

ServerCall* CallOf(const Context& ctx);
// The incoming metadata of the call; empty when the context carries none.
const Metadata& IncomingMetadataOf(const Context& ctx);
// Adds response header metadata; false when the context belongs to no call.
bool SetHeader(const Context& ctx, std::string_view key, std::string value);
bool SetTrailer(const Context& ctx, std::string_view key, std::string value);

}  // namespace orvane::rpc
