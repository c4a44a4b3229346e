// Parses HTTP/1 requests from bytes as they arrive, with the server's size
// limits. It does no I/O: the connection feeds it what it read and acts on
// its state, so the same code runs under a socket, a test or a fuzzer.
// Nothing the bytes hold makes it throw: a request it cannot take ends in
// kFailed with the status to answer.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/http/message.h"

namespace orvane::http {

struct ReadLimits {
  // The request line and header fields together; a single field over 64 KiB
  // is refused even below this.
  size_t max_header_bytes = 1 << 20;
  size_t max_body_bytes = 100 * 1024 * 1024;
};

class RequestReader {
 public:
  enum class State {
    kHeader,  // the header is not complete yet
    kBody,    // the header is complete, the body is not
    kDone,    // a whole request is ready: Take() it
    kFailed,  // refused: answer failure_status() and close
  };

  explicit RequestReader(ReadLimits limits = {});
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Parses from the front of `bytes` and returns how many it used; the
  // caller keeps the rest, adds what arrives next and feeds it all again.
  // Bytes after a complete request are left for the next one.
  size_t Feed(std::string_view bytes);
  State state() const { return state_; }
  // 400 for a malformed request, 413 for a body over the limit, 431 for
  // header fields over theirs, 505 for a version other than HTTP/1.x.
  // Meaningful in kFailed only.
  int failure_status() const { return failure_status_; }
  // From kBody on: the client waits for "100 Continue" before its body.
  bool expects_continue() const;
  // From kDone, before Take(): whether the connection may carry another request.
  bool keep_alive() const;
  // From kDone: the request (once; the reader is spent then).
  Request Take(std::string remote_address);

 private:
  struct Parser;
  void Fail(int status);

  std::unique_ptr<Parser> parser_;
  size_t max_header_bytes_;
  // Header bytes the parser has taken so far: it takes whole fields as they
  // come and bounds only what it holds back, so the limit is kept here.
  size_t header_bytes_ = 0;
  State state_ = State::kHeader;
  int failure_status_ = 0;
};

}  // namespace orvane::http
