// The ResponseWriter of one request on a server connection: a whole reply,
// or a streamed one (chunked on HTTP/1.1), written straight to the socket.
// Internal to the server; it pulls in Beast.
#pragma once

#include <atomic>
#include <boost/beast/http/fields.hpp>

#include "pkg/http/fd_stream.h"
#include "pkg/http/server.h"

namespace orvane::http {

class ConnectionWriter final : public ResponseWriter {
 public:
  // `scratch`, when given, holds the head of a whole reply while it is
  // written, so that a thread serving request after request reuses one buffer.
  ConnectionWriter(FdStream stream, const Request& request, bool keep_alive, const std::atomic<bool>& stopping,
                   std::string* scratch = nullptr)
      : stream_(stream), version_(request.version), keep_alive_(keep_alive), stopping_(stopping),
        head_(request.method == "HEAD"), scratch_(scratch) {}

  void Reply(int status, std::string_view content_type, std::string body) override;
  void Reply(Response response) override;
  bool WriteHeader(int status, const Headers& headers) override;
  bool Write(std::string_view chunk) override;
  bool WriteTrailers(const Headers& trailers) override;
  void Abort() override;
  bool Stopping() const override;

  // Ends the response: the last chunk, or a 500 when the handler wrote nothing.
  void Finish();
  bool keep_alive() const { return keep_alive_ && !broken_; }
  // A write of the response failed: the client did not get all of it.
  bool broken() const { return broken_; }

 private:
  // A reply the handler asked for but that cannot be sent as asked (a status
  // outside 100..999, a header field over 64 KiB) becomes a bare 500.
  void ReplyFailed();

  FdStream stream_;
  int version_;
  bool keep_alive_;
  const std::atomic<bool>& stopping_;
  bool head_;
  std::string* scratch_;
  bool started_ = false;
  bool streaming_ = false;
  bool chunked_ = false;
  bool broken_ = false;
  boost::beast::http::fields trailers_;
};

// Writes a short plain-text reply that closes the connection.
void WriteSimple(FdStream stream, int status, std::string_view message);

// "grpc-metadata-content-disposition" -> "Grpc-Metadata-Content-Disposition".
std::string CanonicalName(std::string_view name);

}  // namespace orvane::http
