// otlp-collector-standin --listen 127.0.0.1:4317 [--output spans.jsonl]
// Prints "listening on HOST:PORT" once serving, then runs until SIGINT/SIGTERM.
#include <csignal>
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "standins/otlp-collector/collector.h"

int main(int argc, char** argv) {
  CLI::App app{"OTLP/gRPC trace collector stand-in"};
  std::string listen = "127.0.0.1:4317", output;
  app.add_option("--listen", listen, "host:port to listen on (port 0: any free port)");
  app.add_option("--output", output, "append each received span to this file as a JSON line");
  CLI11_PARSE(app, argc, argv);
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "--listen must be host:port\n");
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  orvane::standins::OtlpCollector collector;
  auto host = listen.substr(0, colon);
  auto started = collector.Start(host, std::stoi(listen.substr(colon + 1)), output);
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().text().c_str());
    return 1;
  }
  std::printf("listening on %s:%d\n", host.c_str(), collector.port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  collector.Stop();
  return 0;
}
