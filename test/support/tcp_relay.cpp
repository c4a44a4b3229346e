#include "test/support/tcp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvane::testsupport {
namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// Copies from one socket to the other until either side ends; then ends both.
void Pump(int from, int to) {
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n <= 0) break;
    ssize_t done = 0;
    while (done < n) {
      const ssize_t w = ::write(to, buf + done, static_cast<size_t>(n - done));
      if (w <= 0) break;
      done += w;
    }
    if (done < n) break;
  }
  ::shutdown(from, SHUT_RDWR);
  ::shutdown(to, SHUT_RDWR);
}

}  // namespace

std::unique_ptr<TcpRelay> TcpRelay::Start(uint16_t target_port) {
  return Start(std::vector<uint16_t>{target_port});
}

std::unique_ptr<TcpRelay> TcpRelay::Start(std::vector<uint16_t> target_ports) {
  if (target_ports.empty()) return nullptr;
  std::unique_ptr<TcpRelay> relay(new TcpRelay(std::move(target_ports)));
  if (!relay->Listen()) return nullptr;
  return relay;
}

TcpRelay::~TcpRelay() { Stop(); }

bool TcpRelay::Listen() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = Loopback(port_);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return false;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  std::lock_guard lock(mu_);
  listener_ = fd;
  threads_.emplace_back([this] { Accept(); });
  return true;
}

void TcpRelay::Accept() {
  int listener;
  {
    std::lock_guard lock(mu_);
    listener = listener_;
  }
  while (true) {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;  // the listener was shut down
    const uint16_t target = target_ports_[next_];
    next_ = (next_ + 1) % target_ports_.size();
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = Loopback(target);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (server >= 0) ::close(server);
      ::close(client);
      continue;
    }
    std::lock_guard lock(mu_);
    if (listener_ < 0) {  // stopped meanwhile
      ::close(client);
      ::close(server);
      return;
    }
    routed_.push_back(target);
    sockets_.push_back(client);
    sockets_.push_back(server);
    threads_.emplace_back(Pump, client, server);
    threads_.emplace_back(Pump, server, client);
  }
}

void TcpRelay::Stop() {
  std::vector<std::thread> threads;
  std::vector<int> sockets;
  {
    std::lock_guard lock(mu_);
    if (listener_ >= 0) {
      ::shutdown(listener_, SHUT_RDWR);
      sockets.push_back(listener_);
      listener_ = -1;
    }
    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
    sockets.insert(sockets.end(), sockets_.begin(), sockets_.end());
    sockets_.clear();
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  for (int fd : sockets) ::close(fd);
}

std::vector<uint16_t> TcpRelay::Routed() {
  std::lock_guard lock(mu_);
  return routed_;
}

bool TcpRelay::Resume() {
  {
    std::lock_guard lock(mu_);
    if (listener_ >= 0) return true;
  }
  return Listen();
}

}  // namespace orvane::testsupport
