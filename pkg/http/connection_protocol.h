// A connection the server serves in a protocol of another library's making
// (HTTP/2, say) instead of HTTP/1.1, on the same loop threads and within
// the same bounds: it counts among the connections in all and per client
// address, its events are taken by whichever loop thread is free, it is
// closed when idle past the idle timeout, and Shutdown() closes it once its
// calls are done. The protocol reads from what the server hands it and
// writes to the socket itself; the calls it starts run on fibers of the
// loop thread beside the connection, each like a request handler (it may
// say it will block, or park on a reply), so one slow call holds up neither
// the connection's other calls nor the thread's other connections.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace orvane::http {

// What the server offers one connection's protocol. Valid until the
// protocol's Closed() returns; a protocol touches it only under its own
// lock and never after Closed().
class ProtocolLink {
 public:
  virtual ~ProtocolLink() = default;
  // The connection's socket (non-blocking).
  virtual int fd() const = 0;
  // The client's address, "ip:port" ("[ip]:port" for IPv6).
  virtual const std::string& remote() const = 0;
  // Asks for one event on the connection (at once if its socket takes
  // bytes, else once it does again): its owner then calls Received() with
  // nothing read. For writes left over after a short one, and to have an
  // idle connection closed while the server shuts down.
  virtual void WantEvent() = 0;
  // Runs `work` on a fiber of the calling loop thread once the connection
  // has been let go, as a request's handler runs; called by the owner from
  // Received(). Off the loop threads (or without fibers), it runs now.
  virtual void RunCall(std::function<void()> work) = 0;
  // Whether the server is shutting down.
  virtual bool stopping() const = 0;
};

class ConnectionProtocol {
 public:
  virtual ~ConnectionProtocol() = default;
  // By the thread that owns the connection: `bytes` were read (empty for an
  // event that brought none). False: the connection is to end; what the
  // protocol wrote last (a GOAWAY, say) is given a moment to be read.
  virtual bool Received(std::string_view bytes) = 0;
  // Whether calls are under way: a busy connection is not idle (neither
  // timed out nor closed for another) and Shutdown() waits for it.
  virtual bool Busy() const = 0;
  // The connection ends (its client left, a time limit passed, the server
  // shuts down, or Received() said so): called once, by its owner, before
  // the socket is closed. Calls still running must not touch the socket.
  virtual void Closed() = 0;
};

// Makes the protocol of a connection the server takes (see Server::ServeWith).
using ProtocolFactory = std::function<std::shared_ptr<ConnectionProtocol>(std::shared_ptr<ProtocolLink>)>;

}  // namespace orvane::http
