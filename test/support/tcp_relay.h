// A loopback TCP relay in front of a server, for tests of a server that
// goes away and comes back: clients connect to the relay's port and talk
// to the server through it. Stop cuts every relayed connection and
// refuses new ones (as a stopped server does); Resume accepts again on the
// same port (as the server, restarted, does).
//
// Given several servers, the relay is a front that takes turns: each new
// connection goes to the next server in order (as a Service's round-robin
// balancing may send a client's successive connections to different
// replicas), and Routed() says where each one went.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane::testsupport {

class TcpRelay {
 public:
  // Relays to 127.0.0.1:target_port from a free loopback port; null when
  // no port could be bound.
  static std::unique_ptr<TcpRelay> Start(uint16_t target_port);
  // Relays each new connection to the next of `target_ports` in turn.
  static std::unique_ptr<TcpRelay> Start(std::vector<uint16_t> target_ports);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  uint16_t port() const { return port_; }
  void Stop();
  bool Resume();
  // The target port of each connection relayed so far, in accept order.
  std::vector<uint16_t> Routed();

 private:
  explicit TcpRelay(std::vector<uint16_t> target_ports) : target_ports_(std::move(target_ports)) {}
  bool Listen();
  void Accept();

  const std::vector<uint16_t> target_ports_;
  size_t next_ = 0;  // the target of the next connection (accept thread only)
  uint16_t port_ = 0;
  std::mutex mu_;
  int listener_ = -1;
  std::vector<int> sockets_;  // both ends of every relayed connection
  std::vector<std::thread> threads_;
  std::vector<uint16_t> routed_;
};

}  // namespace orvane::testsupport
