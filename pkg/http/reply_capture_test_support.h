// A ResponseWriter for tests that keeps the one whole reply a handler writes
// (status, Content-Type and body); it refuses streamed replies, which the
// handlers under test never write.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "pkg/http/server.h"

namespace orvane::http::testsupport {

class ReplyCapture : public ResponseWriter {
 public:
  void Reply(int status, std::string_view content_type, std::string body) override {
    response.status = status;
    response.headers.Set("Content-Type", std::string(content_type));
    response.body = std::move(body);
  }
  void Reply(Response r) override { response = std::move(r); }
  bool WriteHeader(int, const Headers&) override { return false; }
  bool Write(std::string_view) override { return false; }
  bool Stopping() const override { return false; }

  Response response;
};

}  // namespace orvane::http::testsupport
