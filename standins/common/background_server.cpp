/*
 * Stops the current HTTP server before building its replacement, and keeps the new one only once
 * it is listening.
 */
#include "standins/common/background_server.h"

namespace orvane::standins {

Result<void> BackgroundServer::Start(const std::string& host, uint16_t port, http::Handler handler) {
  Stop();
  auto server = std::make_unique<http::Server>(std::move(handler));
  // On failure the new server is destroyed on return and `server_` is left as it was.
  if (auto r = server->Listen(host, port); !r) return r;
  server->Start();
  server_ = std::move(server);
  return Ok();
}

void BackgroundServer::Stop(std::chrono::milliseconds grace) {
  if (server_) server_->Shutdown(grace);
}

}  // namespace orvane::standins
