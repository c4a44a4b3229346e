/*
 * Helpers for a server's main: splitting an address, reading a file, printing the start line, and
 * taking stop signals in order, blocked first and then collected with sigwait.
 */
#include "standins/common/standin_main.h"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace orvane::standins {

std::string ListenAddress::BindHost() const {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::optional<ListenAddress> ParseListen(std::string_view text) {
  // The last colon splits, so "[::1]:80" gives host "[::1]" and port 80.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view digits = text.substr(colon + 1);
  // Five digits at most keep the sum below 100000, so it cannot overflow before the range check.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return ListenAddress{std::string(text.substr(0, colon)), static_cast<uint16_t>(port)};
}

std::optional<std::string> ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

int UsageError(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 2;
}

void AnnounceListening(const std::string& host, int port) {
  std::printf("listening on %s:%d\n", host.c_str(), port);
  // Output to a pipe is buffered; without the flush a waiting starter would not see the line.
  std::fflush(stdout);
}

StopSignals::StopSignals() {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

int StopSignals::Wait() {
  int sig = 0;
  // sigwait needs these signals blocked, which the constructor has done.
  sigwait(&signals_, &sig);
  return sig;
}

}  // namespace orvane::standins
