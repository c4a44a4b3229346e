// What every stand-in's main does around its server: read the --listen
// address, read files named on the command line, take SIGINT and SIGTERM as
// the order to stop, and tell the test that started it where it listens.
//
//   auto address = standins::ParseListen(listen);
//   if (!address) return standins::UsageError("--listen must be host:port");
//   standins::StopSignals stop;             // before any thread starts
//   ... start the server on address->BindHost(), address->port ...
//   standins::AnnounceListening(address->host, server.port());
//   stop.Wait();
#pragma once

#include <signal.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::standins {

struct ListenAddress {
  std::string host;  // as written, "[::1]" included
  uint16_t port = 0;  // 0: any free port
  // The host to bind: without the brackets of an IPv6 address.
  std::string BindHost() const;
};

// "host:port" with a decimal port of 0 to 65535; nullopt for anything else.
std::optional<ListenAddress> ParseListen(std::string_view text);

// The whole file, or nullopt when it cannot be read.
std::optional<std::string> ReadFileText(const std::string& path);

// Prints `message` on standard error and returns 2, the exit code of a bad
// command line.
int UsageError(const std::string& message);

// The first line on standard output, which starters wait for:
// "listening on HOST:PORT".
void AnnounceListening(const std::string& host, int port);

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread it
// starts later, so that only Wait receives them; a peer closing its end of a
// connection (SIGPIPE) no longer ends the process. Construct it in main
// before any thread starts.
class StopSignals {
 public:
  StopSignals();
  // Returns the signal that asked the process to stop.
  int Wait();

 private:
  sigset_t signals_;
};

}  // namespace orvane::standins
