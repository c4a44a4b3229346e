// Parses HTTP/1 requests from bytes as they arrive, with the server's size
// limits. It does no I/O: the connection feeds it what it read and acts on
// its state, so the same code runs under a socket, a test or a fuzzer.
// Nothing the bytes hold makes it throw: a request it cannot take ends in
// kFailed with the status to answer.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/http/message.h"

namespace orvane::http {

// What a body limit may look at: the request's head, once it is complete and
// before any of its body is read.
class RequestHead {
 public:
  virtual ~RequestHead() = default;
  virtual std::string_view method() const = 0;
  virtual std::string_view target() const = 0;
  // The first value of the named field, empty when there is none.
  virtual std::string_view field(std::string_view name) const = 0;
  // How many fields of that name the head holds.
  virtual size_t count(std::string_view name) const { return field(name).empty() ? 0 : 1; }
};

// Chooses a request's body limit from its head; what it returns above
// max_body_bytes counts as max_body_bytes.
using BodyLimitFn = std::function<size_t(const RequestHead&)>;

struct ReadLimits {
  // The request line and header fields together; a single field over 64 KiB
  // is refused even below this.
  size_t max_header_bytes = 1 << 20;
  size_t max_body_bytes = 100 * 1024 * 1024;
  // Not owned; must outlive the reader. Null: max_body_bytes for every request.
  const BodyLimitFn* body_limit = nullptr;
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
  // 400 for a malformed request (framing included: a Transfer-Encoding
  // other than a single "chunked"), 413 for a body over the limit, 431 for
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
  // Once the header is complete: the framing and the body limit. False when
  // the request is refused (the reader failed).
  bool CheckHead();

  std::unique_ptr<Parser> parser_;
  size_t max_header_bytes_;
  size_t max_body_bytes_;
  const BodyLimitFn* body_limit_;
  // Header bytes the parser has taken so far: it takes whole fields as they
  // come and bounds only what it holds back, so the limit is kept here.
  size_t header_bytes_ = 0;
  State state_ = State::kHeader;
  int failure_status_ = 0;
};

}  // namespace orvane::http
