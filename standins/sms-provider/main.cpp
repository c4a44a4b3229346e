// sms-provider-standin: the SMS provider stand-in on a loopback port.
//
//   sms-provider-standin --listen 127.0.0.1:0 --access-key ID:SECRET [--access-key ...]
// The secret may come from SMS_STANDIN_ACCESS_KEY (ID:SECRET) instead, so it
// need not appear in a process list. The first line on standard output is
// "listening on HOST:PORT"; it runs until SIGINT or SIGTERM.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "standins/common/standin_main.h"
#include "standins/sms-provider/sms_provider.h"

namespace st = orvane::standins;

int main(int argc, char** argv) {
  CLI::App app{"SMS provider stand-in"};
  std::string listen = "127.0.0.1:0";
  std::vector<std::string> access_keys;
  app.add_option("--listen", listen, "host:port to listen on (port 0: any free port)");
  app.add_option("--access-key", access_keys, "ID:SECRET of an access key the stand-in accepts");
  CLI11_PARSE(app, argc, argv);
  if (const char* env = std::getenv("SMS_STANDIN_ACCESS_KEY"); env && *env) access_keys.emplace_back(env);

  std::map<std::string, std::string> keys;
  for (const auto& k : access_keys) {
    const size_t colon = k.find(':');
    if (colon == std::string::npos || colon == 0) return st::UsageError("--access-key must be ID:SECRET");
    keys[k.substr(0, colon)] = k.substr(colon + 1);
  }
  auto address = st::ParseListen(listen);
  if (!address) return st::UsageError("--listen must be host:port");
  st::StopSignals stop;

  st::sms::SmsProvider provider(std::move(keys));
  if (auto started = provider.Start(address->BindHost(), address->port); !started) {
    std::fprintf(stderr, "%s\n", started.error().text().c_str());
    return 1;
  }
  st::AnnounceListening(address->host, provider.port());
  stop.Wait();
  provider.Stop();
  return 0;
}
