// kube-apiserver-standin: an in-memory Kubernetes API server on a loopback
// port, for tests and local runs.
//
//   kube-apiserver-standin --listen 127.0.0.1:6443 --state /var/tmp/kube-standin.json
//
// The first line on stdout is "listening on HOST:PORT" (useful with port 0).
#include <CLI/CLI.hpp>

#include <fstream>
#include <iostream>
#include <sstream>

#include "pkg/http/server.h"
#include "standins/common/standin_main.h"
#include "standins/kube-apiserver/api_server.h"
#include "standins/kube-apiserver/default_kinds.h"

using namespace orvane;
using namespace orvane::standins::kubeapiserver;

namespace {

// Returns the exit code so that callers can report and leave main in one statement.
int Fatal(const std::string& message) {
  std::cerr << "kube-apiserver-standin: " << message << "\n";
  return 1;
}

}  // namespace

// Checks the options, creates the API server, binds the port, announces it and then waits for a
// stop signal. Failures before serving starts end with exit code 1 and one line on stderr.
int main(int argc, char** argv) {
  CLI::App app{"In-memory Kubernetes API server stand-in"};
  std::string listen = "127.0.0.1:6443";
  std::string kinds_file;
  std::string token;
  std::string token_file;
  std::string state_file;
  // The defaults are read from StoreOptions so that they are not repeated here and cannot drift
  // apart.
  size_t history = StoreOptions{}.history;
  size_t watch_queue = StoreOptions{}.watch_queue;
  double bookmark_seconds = 60;
  int64_t watch_timeout = 1800;
  bool log_requests = false;
  app.add_option("--listen", listen, "host:port to listen on (port 0 picks a free port)");
  app.add_option("--kinds", kinds_file, "kinds configuration (YAML or JSON); default: the built-in kinds.yaml");
  app.add_option("--token", token, "bearer token every request must carry (visible in the process list: prefer --token-file)");
  app.add_option("--token-file", token_file, "file holding the bearer token");
  app.add_option("--state", state_file, "file the objects are loaded from at start and saved to on change");
  app.add_option("--history", history, "changes kept for watch resumes; older versions get 410 Gone");
  app.add_option("--watch-queue", watch_queue, "events a watch may fall behind before it is closed");
  app.add_option("--bookmark-interval", bookmark_seconds, "seconds between watch bookmarks");
  app.add_option("--watch-timeout", watch_timeout, "seconds a watch lasts when the client sends no timeoutSeconds");
  std::vector<std::string> namespaces;
  app.add_option("--namespace", namespaces,
                 "a namespace to make at start besides the cluster's own and orvane-system (repeatable)");
  app.add_flag("--log-requests", log_requests, "log every request (method, target, status, user agent, host) on stderr");
  std::vector<std::string> crd_groups;
  app.add_option("--crd-group", crd_groups,
                 "a group served from CustomResourceDefinitions only, from the start (repeatable)");
  // The macro returns from main by itself for a bad option and also for --help.
  CLI11_PARSE(app, argc, argv);

  auto address = standins::ParseListen(listen);
  if (!address) return Fatal("--listen: want host:port, got " + listen);

  ApiServerOptions options;
  // A file given with --kinds replaces the built-in kinds entirely; the two are not merged.
  auto kinds = kinds_file.empty() ? KindRegistry::Parse(DefaultKindsText()) : KindRegistry::LoadFile(kinds_file);
  if (!kinds) return Fatal(kinds.error().text());
  options.kinds = std::move(*kinds);
  // When both are given, --token-file wins over --token.
  if (!token_file.empty()) {
    std::ifstream in(token_file);
    if (!in) return Fatal("cannot read --token-file " + token_file);
    // Only the first line is the token, so a trailing newline in the file does not become part of
    // it.
    std::getline(in, token);
    // An empty file is refused rather than started with, as the token would otherwise be the same
    // as when none was given.
    if (token.empty()) return Fatal("--token-file " + token_file + " is empty");
  }
  options.token = token;
  options.state_file = state_file;
  // Zero is raised to one for both limits, so the store is never configured with no history or no
  // queue.
  options.store.history = std::max<size_t>(history, 1);
  options.store.watch_queue = std::max<size_t>(watch_queue, 1);
  // The floor of 0.01 gives 10 ms, which keeps zero or negative input from producing an interval
  // of nothing. Multiplying before the cast keeps fractions: 0.5 becomes 500 ms.
  options.bookmark_interval = std::chrono::milliseconds(static_cast<int64_t>(std::max(bookmark_seconds, 0.01) * 1000));
  options.default_watch_timeout = std::chrono::seconds(std::max<int64_t>(watch_timeout, 1));
  options.log_requests = log_requests;
  options.crd_groups = crd_groups;
  // Appends to the namespaces the options already hold, so the option adds to the defaults instead
  // of replacing them.
  options.namespaces.insert(options.namespaces.end(), namespaces.begin(), namespaces.end());

  // Signals are taken by Wait below; every thread started later inherits the mask.
  standins::StopSignals stop;

  // The options are moved away here and must not be read below this point.
  auto api = ApiServer::Create(std::move(options));
  if (!api) return Fatal(api.error().text());
  ApiServer* handler = api->get();
  // The handler is captured as a plain pointer. It is declared before the server and so is
  // destroyed after it.
  http::Server server([handler](const http::Request& req, http::ResponseWriter& w) { handler->Handle(req, w); });
  if (auto r = server.Listen(address->BindHost(), address->port); !r) return Fatal(r.error().text());
  // Uses the port the server reports, not the one asked for, because port 0 is replaced by a free
  // one during Listen.
  handler->set_server_address(address->host + ":" + std::to_string(server.port()));
  server.Start();
  // Announced after Start, so a script that waits for this line can connect straight away.
  standins::AnnounceListening(address->host, server.port());

  stop.Wait();
  std::cerr << "kube-apiserver-standin: stopping\n";
  // The server goes first because requests reach the handler through it; the handler is stopped
  // once the server has been shut down.
  server.Shutdown(std::chrono::milliseconds(2000));
  handler->Stop();
  return 0;
}
