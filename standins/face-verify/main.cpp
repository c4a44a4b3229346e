// face-verify-standin: the face-verification platform stand-in on a loopback port.
//
//   face-verify-standin --listen 127.0.0.1:0 --app-id ID
//                       --app-public-key FILE --private-key FILE
// The app's public key (PEM) checks request signatures; the stand-in's own
// private key (PEM) signs its answers. The first line on standard output is
// "listening on HOST:PORT"; it runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <CLI/CLI.hpp>

#include "standins/face-verify/face_verify.h"

namespace {

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"face-verification platform stand-in"};
  std::string listen = "127.0.0.1:0", app_id, app_key_file, own_key_file;
  app.add_option("--listen", listen, "host:port to listen on (port 0: any free port)");
  app.add_option("--app-id", app_id, "the app id requests must carry")->required();
  app.add_option("--app-public-key", app_key_file, "PEM file of the app's public key")->required();
  app.add_option("--private-key", own_key_file, "PEM file of the key that signs the answers")->required();
  CLI11_PARSE(app, argc, argv);

  std::string app_pem, own_pem;
  if (!ReadFile(app_key_file, app_pem) || !ReadFile(own_key_file, own_pem)) {
    std::fprintf(stderr, "cannot read the key files\n");
    return 2;
  }
  auto app_key = orvane::certify::ali::RsaKey::Public(app_pem);
  auto own_key = orvane::certify::ali::RsaKey::Private(own_pem);
  if (!app_key || !own_key) {
    std::fprintf(stderr, "%s\n", (!app_key ? app_key.error() : own_key.error()).text().c_str());
    return 2;
  }
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "--listen must be host:port\n");
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  orvane::standins::faceverify::FaceVerify platform(app_id, *app_key, *own_key);
  const std::string host = listen.substr(0, colon);
  auto started = platform.Start(host, static_cast<uint16_t>(std::stoi(listen.substr(colon + 1))));
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().text().c_str());
    return 1;
  }
  std::printf("listening on %s:%d\n", host.c_str(), platform.port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  platform.Stop();
  return 0;
}
