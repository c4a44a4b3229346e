// Direct gRPC served by the port's own HTTP/2 layer: each gRPC connection
// the port multiplexer sorts out is served by the HTTP server's loop
// threads (http::Server::ServeWith) through a server-side nghttp2 session,
// which keeps HTTP/2 itself (frames, HPACK, flow control, stream states).
// Here gRPC's wire format is read and written on top: a unary call's
// headers, its one length-prefixed message (compressed or not), its
// timeout and binary metadata; the answer's headers, message and trailers
// (or a trailers-only error). Each call whose message is whole runs through
// the gRPC server's in-process path (GrpcServer::CallInProcess: the marker
// rule, the metadata rules and the interceptor chain a REST request's call
// also takes): a method marked non-blocking on a fiber of the loop thread
// beside the connection, any other on a pool of the server's
// `worker_threads` (started with the first such call), so that calls of
// one connection that block do not wait for each other; gRPC's own server
// serves no socket.
//
// What a client may do is judged on its frames before nghttp2 reads them
// (h2_stream_bounds.h: streams open at once, resets a second per connection
// and per client address, frames without a call); past a bound it is sent
// GOAWAY(ENHANCE_YOUR_CALM) and closed. Streams the server resets because
// of what the client sent count as its resets. A stream reset or ended
// before its answer is forgotten at once (nghttp2 keeps no closed streams)
// and a running call's Context is cancelled; no call ever starts without
// its whole message. For the process as a whole, streams waiting for their
// message or answer, and the bytes of request messages held, are bounded
// (DirectGrpcOptions): beyond, a new stream is refused (REFUSED_STREAM,
// which clients retry) or answered ResourceExhausted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "pkg/http/connection_protocol.h"
#include "pkg/rpc/grpc_server.h"
#include "pkg/rpc/h2_stream_bounds.h"

namespace orvane::rpc {

struct DirectGrpcOptions {
  // Per connection (and resets per client address too).
  H2StreamBounds bounds;
  // Addresses whose resets count per connection only (the proxies in front).
  std::function<bool(std::string_view host)> unbounded_peer;
  // The header block of one request (SETTINGS_MAX_HEADER_LIST_SIZE).
  size_t max_header_list_bytes = 16 * 1024;
  // For the whole process: streams open before their answer (waiting for
  // their message or running) and bytes of request messages held.
  size_t max_pending_streams = 8192;
  size_t max_pending_request_bytes = size_t{512} << 20;
  // Hears why a connection was closed for its client's doing.
  std::function<void(std::string_view)> on_close;
};

class DirectGrpc {
 public:
  // `server` (started) answers the calls; it must outlive every connection.
  DirectGrpc(GrpcServer& server, std::shared_ptr<const MethodTable> methods, DirectGrpcOptions options = {});
  ~DirectGrpc();
  DirectGrpc(const DirectGrpc&) = delete;
  DirectGrpc& operator=(const DirectGrpc&) = delete;

  // The protocol of one gRPC connection (http::Server::ServeWith).
  http::ProtocolFactory Factory();

  // What the process holds now: streams before their answer, request bytes.
  size_t pending_streams() const;
  size_t pending_request_bytes() const;
  // Connections open now.
  size_t connections() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace orvane::rpc
