// identity-server-standin: the in-memory identity server on a loopback port.
//
//   identity-server-standin --listen 127.0.0.1:0 [--state FILE]
//       [--event-url URL] [--admin-user NAME] [--smtp-ca-file PEM]
// The administrator's password, the event secret and the control token come
// from the environment (IDENTITY_STANDIN_ADMIN_PASSWORD, and
// ORVANE_KEYCLOAK_EVENT_SECRET, the variable the system's event intake reads,
// so one setting serves both sides; IDENTITY_STANDIN_CONTROL_TOKEN) or flags;
// the password defaults to "admin" for tests. The first line on
// standard output is "listening on 127.0.0.1:PORT".
#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include <CLI/CLI.hpp>

#include "pkg/http/client.h"
#include "pkg/http/server.h"
#include "standins/identity-server/identity_server.h"

namespace {

using orvane::standins::identity::IdentityServer;

// An empty variable counts as unset, so a name exported with no value still gives the fallback.
std::string Env(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// Posts events one at a time, in order, off the request threads.
class EventSender {
 public:
  EventSender() : worker_([this](std::stop_token st) { Run(st); }) {}
  // Moves its arguments into the queue and returns without waiting for delivery. With 1000 items
  // waiting, a new event is dropped without a message; the item the worker is sending has already
  // left the queue and is not counted.
  void Post(std::string url, std::string body, orvane::http::Headers headers) {
    std::lock_guard lock(mu_);
    if (queue_.size() >= 1000) return;  // a stuck receiver must not grow memory without bound
    queue_.push_back({std::move(url), std::move(body), std::move(headers)});
    cv_.notify_one();
  }

 private:
  struct Item {
    std::string url, body;
    orvane::http::Headers headers;
  };
  void Run(std::stop_token st) {
    // One client on one thread sends everything, so an event waits for all those queued before it,
    // and a receiver that hangs holds up the rest until the 5 second timeout.
    orvane::http::ClientOptions o;
    o.timeout = std::chrono::seconds(5);
    o.proxy_from_environment = false;
    orvane::http::Client client(o);
    while (!st.stop_requested()) {
      Item item;
      {
        std::unique_lock lock(mu_);
        // The wait ends when an item arrives or the jthread is asked to stop, so an empty queue
        // after it means stop. If items are left at that point, at most one more is sent and the
        // rest are discarded.
        cv_.wait(lock, st, [&] { return !queue_.empty(); });
        if (queue_.empty()) return;
        // The item is taken out under the lock but sent after its release, so Post never waits for
        // the network.
        item = std::move(queue_.front());
        queue_.pop_front();
      }
      orvane::http::ClientRequest req;
      req.method = "POST";
      req.url = item.url;
      req.headers = item.headers;
      req.body = item.body;
      auto resp = client.Do(orvane::Context::Background(), req);
      // Only a failed call is reported. The status of a reply is not looked at, and nothing is
      // sent a second time.
      if (!resp) std::cerr << "event delivery failed: " << resp.error().text() << "\n";
    }
  }
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Item> queue_;
  // Must stay the last member: the thread starts only once the mutex, condition variable and queue
  // exist, and on destruction it is stopped and joined before they go away.
  std::jthread worker_;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("in-memory identity server for tests and local runs");
  std::string listen = "127.0.0.1:0";
  orvane::standins::identity::Options options;
  // The environment is read before the flags are parsed, so a flag wins over its variable, and the
  // variable wins over the built-in default.
  options.admin_username = Env("IDENTITY_STANDIN_ADMIN_USER", "admin");
  options.admin_password = Env("IDENTITY_STANDIN_ADMIN_PASSWORD", "admin");
  options.event_secret = Env("ORVANE_KEYCLOAK_EVENT_SECRET", "");
  options.control_token = Env("IDENTITY_STANDIN_CONTROL_TOKEN", "");
  app.add_option("--listen", listen, "host:port to listen on (port 0 picks one)");
  app.add_option("--state", options.state_file, "file that keeps the state between runs");
  app.add_option("--admin-user", options.admin_username, "administrator of realm master");
  app.add_option("--admin-password", options.admin_password, "administrator's password (prefer the environment)");
  app.add_option("--event-url", options.event_url, "where user events of realms with the listener are posted");
  app.add_option("--event-secret", options.event_secret, "shared secret sent with events (prefer the environment)");
  app.add_option("--control-token", options.control_token,
                 "bearer token that opens the request log (prefer the environment)");
  app.add_option("--request-log", options.request_log_entries, "requests kept in the request log")
      ->check(CLI::PositiveNumber);
  app.add_option("--rsa-bits", options.rsa_bits, "size of the realms' signing keys");
  std::string smtp_ca_file;
  app.add_option("--smtp-ca-file", smtp_ca_file, "PEM authorities for mail servers in the SMTP connection test");
  CLI11_PARSE(app, argc, argv);
  if (!smtp_ca_file.empty()) {
    std::ifstream in(smtp_ca_file);
    std::stringstream pem;
    pem << in.rdbuf();
    if (!in) {
      std::cerr << "cannot read --smtp-ca-file " << smtp_ca_file << "\n";
      return 2;
    }
    options.smtp_ca_pem = pem.str();
  }

  auto colon = listen.rfind(':');
  if (colon == std::string::npos) {
    std::cerr << "--listen wants host:port\n";
    return 2;
  }
  std::string host = listen.substr(0, colon);
  int port = std::atoi(listen.c_str() + colon + 1);

  // Declared before the identity server, whose post_event callback holds a reference to it, so the
  // sender outlives its user.
  EventSender sender;
  options.post_event = [&sender](const std::string& url, const std::string& body, const orvane::http::Headers& h) {
    sender.Post(url, body, h);
  };
  IdentityServer identity(options);
  if (auto started = identity.Start(); !started) {
    std::cerr << "identity-server-standin: " << started.error().text() << "\n";
    return 1;
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  orvane::http::Server server([&identity](const orvane::http::Request& req, orvane::http::ResponseWriter& w) {
    w.Reply(identity.Handle(req));
  });
  if (auto r = server.Listen(host, static_cast<uint16_t>(port)); !r) {
    std::cerr << "identity-server-standin: " << r.error().text() << "\n";
    return 1;
  }
  server.Start();
  // Printed only after Listen and Start, with the port really bound, so a test that asked for port
  // 0 can read it here and connect. std::endl flushes, which matters when standard output is a
  // pipe.
  std::cout << "listening on " << host << ":" << server.port() << std::endl;

  int sig = 0;
  sigwait(&signals, &sig);
  server.Shutdown(std::chrono::milliseconds(2000));
  return 0;
}
