// otlp-collector-standin --listen 127.0.0.1:4317 [--output spans.jsonl]
// Prints "listening on HOST:PORT" once serving, then runs until SIGINT/SIGTERM.
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "standins/common/standin_main.h"
#include "standins/otlp-collector/collector.h"

namespace st = orvane::standins;

int main(int argc, char** argv) {
  CLI::App app{"OTLP/gRPC trace collector stand-in"};
  std::string listen = "127.0.0.1:4317", output;
  app.add_option("--listen", listen, "host:port to listen on (port 0: any free port)");
  app.add_option("--output", output, "append each received span to this file as a JSON line");
  // On --help or a bad option this macro returns from main, so nothing below runs.
  CLI11_PARSE(app, argc, argv);
  auto address = st::ParseListen(listen);
  if (!address) return st::UsageError("--listen must be host:port");
  st::StopSignals stop;

  st::OtlpCollector collector;
  // Covers both an output file that cannot be opened and an address that cannot be bound.
  if (auto started = collector.Start(address->host, address->port, output); !started) {
    std::fprintf(stderr, "%s\n", started.error().text().c_str());
    return 1;
  }
  // Uses the collector's port because address->port is still 0 when any free port was asked for.
  // Announced after Start(), so a reader of the line can connect at once.
  st::AnnounceListening(address->host, collector.port());
  stop.Wait();
  collector.Stop();
  return 0;
}
