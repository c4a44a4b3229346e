// A loopback TCP relay in front of a server, for tests of a server that
// goes away and comes back: clients connect to the relay's port and talk
// to the server through it. Stop cuts every relayed connection and
// refuses new ones (as a stopped server does); Resume accepts again on the
// same port (as the server, restarted, does).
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
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  uint16_t port() const { return port_; }
  void Stop();
  bool Resume();

 private:
  explicit TcpRelay(uint16_t target_port) : target_port_(target_port) {}
  bool Listen();
  void Accept();

  const uint16_t target_port_;
  uint16_t port_ = 0;
  std::mutex mu_;
  int listener_ = -1;
  std::vector<int> sockets_;  // both ends of every relayed connection
  std::vector<std::thread> threads_;
};

}  // namespace orvane::testsupport
