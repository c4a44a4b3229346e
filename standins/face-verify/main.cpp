// face-verify-standin: the face-verification platform stand-in on a loopback port.
//
//   face-verify-standin --listen 127.0.0.1:0 --app-id ID
//                       --app-public-key FILE --private-key FILE
// The app's public key (PEM) checks request signatures; the stand-in's own
// private key (PEM) signs its answers. The first line on standard output is
// "listening on HOST:PORT"; it runs until SIGINT or SIGTERM.
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "standins/common/standin_main.h"
#include "standins/face-verify/face_verify.h"

namespace st = orvane::standins;

int main(int argc, char** argv) {
  CLI::App app{"face-verification platform stand-in"};
  std::string listen = "127.0.0.1:0", app_id, app_key_file, own_key_file;
  app.add_option("--listen", listen, "host:port to listen on (port 0: any free port)");
  app.add_option("--app-id", app_id, "the app id requests must carry")->required();
  app.add_option("--app-public-key", app_key_file, "PEM file of the app's public key")->required();
  app.add_option("--private-key", own_key_file, "PEM file of the key that signs the answers")->required();
  CLI11_PARSE(app, argc, argv);

  auto app_pem = st::ReadFileText(app_key_file);
  auto own_pem = st::ReadFileText(own_key_file);
  if (!app_pem || !own_pem) return st::UsageError("cannot read the key files");
  auto app_key = orvane::certify::ali::RsaKey::Public(*app_pem);
  auto own_key = orvane::certify::ali::RsaKey::Private(*own_pem);
  if (!app_key || !own_key) return st::UsageError((!app_key ? app_key.error() : own_key.error()).text());
  auto address = st::ParseListen(listen);
  if (!address) return st::UsageError("--listen must be host:port");
  st::StopSignals stop;

  st::faceverify::FaceVerify platform(app_id, *app_key, *own_key);
  if (auto started = platform.Start(address->BindHost(), address->port); !started) {
    std::fprintf(stderr, "%s\n", started.error().text().c_str());
    return 1;
  }
  st::AnnounceListening(address->host, platform.port());
  stop.Wait();
  platform.Stop();
  return 0;
}
