// smtp-sink-standin: an SMTP server for tests that keeps the mail it gets.
//
//   smtp-sink-standin --listen 127.0.0.1:0 [--cert-out FILE] [--log FILE]
//       [--implicit-tls] [--auth-without-tls]
// Accounts come from the environment, never the command line:
// SMTP_SINK_ACCOUNTS="user:password[,user:password...]"; without it no login
// is needed. --cert-out writes the PEM of the certificate made at start (the
// authority a client must trust); --log appends a JSON line per received
// mail and per AUTH attempt. The first line on standard output is
// "listening on HOST:PORT"; SIGINT or SIGTERM stops the server.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <CLI/CLI.hpp>

#include "standins/common/standin_main.h"
#include "standins/smtp-sink/smtp_sink.h"

namespace st = orvane::standins;

namespace {

// "a:1,b:2" -> {a:1, b:2}; the password may hold ':' but not ','.
bool ParseAccounts(const std::string& text, std::map<std::string, std::string>& out) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(start, end - start);
    size_t colon = item.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    out[item.substr(0, colon)] = item.substr(colon + 1);
    start = end + 1;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"SMTP sink stand-in"};
  std::string listen = "127.0.0.1:0", cert_out, log_path;
  bool implicit_tls = false, auth_without_tls = false;
  app.add_option("--listen", listen, "host:port to listen on (port 0: any free port)");
  app.add_option("--cert-out", cert_out, "write the generated certificate (PEM) to this file");
  app.add_option("--log", log_path, "append a JSON line per received mail and per AUTH attempt");
  app.add_flag("--implicit-tls", implicit_tls, "speak TLS from the first byte instead of offering STARTTLS");
  app.add_flag("--auth-without-tls", auth_without_tls, "offer AUTH on unencrypted connections too");
  CLI11_PARSE(app, argc, argv);

  auto address = st::ParseListen(listen);
  if (!address) return st::UsageError("--listen must be host:port");
  orvane::standins::smtp::SinkOptions options;
  options.implicit_tls = implicit_tls;
  options.auth_without_tls = auth_without_tls;
  options.log_path = log_path;
  if (const char* accounts = std::getenv("SMTP_SINK_ACCOUNTS"); accounts && *accounts) {
    if (!ParseAccounts(accounts, options.accounts)) {
      return st::UsageError("SMTP_SINK_ACCOUNTS must be user:password[,user:password...]");
    }
  }

  st::StopSignals stop;

  orvane::standins::smtp::SmtpSink sink(options);
  if (auto started = sink.Start(address->BindHost(), address->port); !started) {
    std::fprintf(stderr, "%s\n", started.error().text().c_str());
    return 1;
  }
  if (!cert_out.empty()) {
    std::ofstream out(cert_out, std::ios::trunc);
    out << sink.certificate_pem();
    if (!out.flush()) {
      std::fprintf(stderr, "cannot write %s\n", cert_out.c_str());
      return 1;
    }
  }
  st::AnnounceListening(address->host, sink.port());
  stop.Wait();
  sink.Stop();
  return 0;
}
