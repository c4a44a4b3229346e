#include "pkg/http/connection_writer.h"

#include <sys/socket.h>

#include <array>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <charconv>
#include <exception>
#include <stdexcept>

namespace orvane::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// Status, reason and fields onto `res`; throws for what HTTP cannot carry.
template <class Res>
void SetHead(Res& res, int status, int version, const Headers& headers) {
  if (status < 100 || status > 999) throw std::invalid_argument("invalid status code");
  res.version(version);
  res.result(static_cast<unsigned>(status));
  res.reason(ReasonPhrase(status));
  for (const auto& [name, values] : headers.map()) {
    for (const auto& v : values) res.insert(CanonicalName(name), v);
  }
}

void AppendNumber(std::string& out, size_t n) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, static_cast<size_t>(end - digits));
}

// The canonical form of `name` (see CanonicalName) appended to `out`.
void AppendCanonicalName(std::string& out, std::string_view name) {
  const size_t at = out.size();
  out.append(name);
  bool upper = true;
  for (size_t i = at; i < out.size(); ++i) {
    char& c = out[i];
    // ASCII letters only, as the "C" locale does, without a library call per byte.
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
}

// The value as Beast stores it: without surrounding spaces and tabs.
std::string_view Trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// The head of a whole reply with a body, built straight into `head`: the
// bytes Beast's serializer writes for it (status line, the fields in order
// with canonical names, the Connection field keep-alive asks for, then
// Content-Length), without its field container. False, with `head` to be
// discarded, for what this form leaves to Beast: informational, 204 and 304
// replies, a status without a standard reason, fields that Beast edits
// itself (Connection, Content-Length, Transfer-Encoding) and names or values
// at or over its size limit.
bool PlainHead(std::string& head, int status, int version, bool keep_alive, const Headers& headers, size_t body_size) {
  if (status < 200 || status > 999 || status == 204 || status == 304) return false;
  if (version != 10 && version != 11) return false;
  std::string_view reason = ReasonPhrase(status);
  if (reason.empty()) return false;
  constexpr size_t kFieldLimit = 65535 - 2;  // Beast's bound on a name or a value
  head.clear();
  head.append(version == 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  AppendNumber(head, static_cast<size_t>(status));
  head.append(" ").append(reason).append("\r\n");
  for (const auto& [name, values] : headers.map()) {
    if (name.empty() || name.size() >= kFieldLimit) return false;
    if (name == "connection" || name == "content-length" || name == "transfer-encoding") return false;
    for (const auto& v : values) {
      if (v.size() >= kFieldLimit) return false;
      AppendCanonicalName(head, name);
      head.append(": ").append(Trimmed(v)).append("\r\n");
    }
  }
  if (version == 11 && !keep_alive) head.append("Connection: close\r\n");
  if (version == 10 && keep_alive) head.append("Connection: keep-alive\r\n");
  head.append("Content-Length: ");
  AppendNumber(head, body_size);
  head.append("\r\n\r\n");
  return true;
}

}  // namespace

std::string CanonicalName(std::string_view name) {
  std::string out;
  AppendCanonicalName(out, name);
  return out;
}

void WriteSimple(FdStream stream, int status, std::string_view message) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
  res.reason(ReasonPhrase(status));
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(false);
  res.body() = std::string(message);
  res.prepare_payload();
  beast::error_code ec;
  bhttp::write(stream, res, ec);
}

void ConnectionWriter::Reply(int status, std::string_view content_type, std::string body) {
  Response r;
  r.status = status;
  if (!content_type.empty()) r.headers.Set("Content-Type", std::string(content_type));
  r.body = std::move(body);
  Reply(std::move(r));
}

void ConnectionWriter::Reply(Response response) {
  if (started_) return;
  started_ = true;
  // A server shutting down closes the connection after this reply: say so.
  if (stopping_.load(std::memory_order_relaxed)) keep_alive_ = false;
  try {
    std::string local;
    std::string& head = scratch_ != nullptr ? *scratch_ : local;
    if (!head_ && PlainHead(head, response.status, version_, keep_alive_, response.headers, response.body.size())) {
      // Head and body in one write.
      const std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(response.body)};
      beast::error_code ec;
      asio::write(stream_, parts, ec);
      broken_ = broken_ || ec;
      return;
    }
    bhttp::response<bhttp::string_body> res;
    SetHead(res, response.status, version_, response.headers);
    res.keep_alive(keep_alive_);
    beast::error_code ec;
    if (head_) {
      res.content_length(response.body.size());
      bhttp::response_serializer<bhttp::string_body> sr{res};
      bhttp::write_header(stream_, sr, ec);
    } else {
      res.body() = std::move(response.body);
      res.prepare_payload();
      bhttp::write(stream_, res, ec);
    }
    broken_ = broken_ || ec;
  } catch (const std::exception&) {
    ReplyFailed();
  }
}

bool ConnectionWriter::WriteHeader(int status, const Headers& headers) {
  if (started_) return !broken_;
  started_ = true;
  streaming_ = true;
  if (stopping_.load(std::memory_order_relaxed)) keep_alive_ = false;
  try {
    bhttp::response<bhttp::empty_body> res;
    SetHead(res, status, version_, headers);
    if (headers.Has("Content-Length")) {
      chunked_ = false;
    } else if (version_ >= 11) {
      chunked_ = true;
      res.chunked(true);
    } else {
      chunked_ = false;  // HTTP/1.0: the body ends when the connection closes
      keep_alive_ = false;
    }
    res.keep_alive(keep_alive_);
    bhttp::response_serializer<bhttp::empty_body> sr{res};
    beast::error_code ec;
    bhttp::write_header(stream_, sr, ec);
    broken_ = broken_ || ec;
  } catch (const std::exception&) {
    streaming_ = false;
    ReplyFailed();
  }
  return !broken_;
}

void ConnectionWriter::ReplyFailed() {
  // Nothing has reached the socket yet: the failure came while building the head.
  WriteSimple(stream_, 500, "");
  keep_alive_ = false;
  broken_ = true;
}

bool ConnectionWriter::Write(std::string_view chunk) {
  if (!started_) WriteHeader(200, Headers());
  if (broken_ || chunk.empty() || head_) return !broken_;
  beast::error_code ec;
  if (chunked_) {
    asio::write(stream_, bhttp::make_chunk(asio::buffer(chunk.data(), chunk.size())), ec);
  } else {
    asio::write(stream_, asio::buffer(chunk.data(), chunk.size()), ec);
  }
  broken_ = broken_ || ec;
  return !broken_;
}

bool ConnectionWriter::WriteTrailers(const Headers& trailers) {
  if (!streaming_ || !chunked_ || head_ || broken_) return false;
  try {
    for (const auto& [name, values] : trailers.map()) {
      for (const auto& v : values) trailers_.insert(CanonicalName(name), v);
    }
  } catch (const std::exception&) {
    return false;  // a field over 64 KiB: the trailers are dropped
  }
  return true;
}

void ConnectionWriter::Abort() {
  if (!started_) return;
  // Finish then writes nothing more and the server closes the connection.
  broken_ = true;
  keep_alive_ = false;
}

bool ConnectionWriter::Stopping() const {
  if (stopping_.load() || broken_) return true;
  // The peer has gone when the socket reads as end-of-stream.
  char probe;
  ssize_t n = ::recv(stream_.fd(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0;
}

void ConnectionWriter::Finish() {
  if (!started_) {
    Reply(500, "", "");
    return;
  }
  if (streaming_ && chunked_ && !broken_ && !head_) {
    beast::error_code ec;
    asio::write(stream_, bhttp::make_chunk_last(trailers_), ec);
    broken_ = broken_ || ec;
  }
}

}  // namespace orvane::http
