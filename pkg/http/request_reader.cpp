#include "pkg/http/request_reader.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <exception>
#include <stdexcept>

namespace orvane::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

struct RequestReader::Parser {
  bhttp::request_parser<bhttp::string_body> p;
};

namespace {

// Whether the request line ends in a well-formed version ("HTTP/2.0"), so
// that the parser's refusal is of the version, not of malformed text.
bool NamesAnHttpVersion(std::string_view bytes) {
  std::string_view line = bytes.substr(0, bytes.find("\r\n"));
  auto at = line.rfind(" HTTP/");
  if (at == std::string_view::npos || line.size() != at + 9) return false;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return digit(line[at + 6]) && line[at + 7] == '.' && digit(line[at + 8]);
}

// RFC 9112 section 6.1: a request's last transfer coding must be chunked, and
// chunked may be applied once. No other coding is decoded here, so the only
// framing taken is a single "chunked"; anything else ("xchunked", "chunked,
// identity", "gzip, chunked", an empty list) is refused rather than read as
// a body-less request whose body would then pass for the next request.
bool TransferCodingsAccepted(const bhttp::request_parser<bhttp::string_body>::value_type& head) {
  size_t codings = 0;
  const auto [first, last] = head.equal_range(bhttp::field::transfer_encoding);
  for (auto field = first; field != last; ++field) {
    std::string_view list = field->value();
    for (;;) {
      const size_t comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      const size_t b = item.find_first_not_of(" \t");
      const size_t e = item.find_last_not_of(" \t");
      // Empty list elements are allowed and skipped (RFC 9110 section 5.6.1).
      if (b != std::string_view::npos) {
        if (++codings > 1 || !beast::iequals(item.substr(b, e - b + 1), "chunked")) return false;
      }
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
    if (codings == 0) return false;
  }
  return true;
}

class BeastHead : public RequestHead {
 public:
  explicit BeastHead(const bhttp::request_parser<bhttp::string_body>::value_type& m) : m_(m) {}
  std::string_view method() const override { return m_.method_string(); }
  std::string_view target() const override { return m_.target(); }
  std::string_view field(std::string_view name) const override {
    auto it = m_.find(name);
    return it == m_.end() ? std::string_view() : std::string_view(it->value());
  }
  size_t count(std::string_view name) const override { return m_.count(name); }

 private:
  const bhttp::request_parser<bhttp::string_body>::value_type& m_;
};

}  // namespace

RequestReader::RequestReader(ReadLimits limits)
    : parser_(std::make_unique<Parser>()),
      max_header_bytes_(limits.max_header_bytes),
      max_body_bytes_(limits.max_body_bytes),
      body_limit_(limits.body_limit) {
  parser_->p.header_limit(static_cast<std::uint32_t>(std::min<size_t>(limits.max_header_bytes, UINT32_MAX)));
  parser_->p.body_limit(limits.max_body_bytes);
}

RequestReader::~RequestReader() = default;

void RequestReader::Fail(int status) {
  state_ = State::kFailed;
  failure_status_ = status;
}

size_t RequestReader::Feed(std::string_view bytes) {
  size_t used = 0;
  auto& p = parser_->p;
  while (used < bytes.size() && (state_ == State::kHeader || state_ == State::kBody)) {
    beast::error_code ec;
    size_t n = 0;
    const bool in_header = !p.is_header_done();
    try {
      n = p.put(boost::asio::const_buffer(bytes.data() + used, bytes.size() - used), ec);
    } catch (const std::length_error&) {
      // The field container holds names and values up to 64 KiB each and
      // throws beyond that, whatever the header limit allows.
      Fail(431);
      return used;
    } catch (...) {
      Fail(400);
      return used;
    }
    used += n;
    if (in_header) {
      header_bytes_ += n;
      // What it took and what it holds back of an unfinished header.
      const size_t held = ec == bhttp::error::need_more ? bytes.size() - used : 0;
      if (header_bytes_ + held > max_header_bytes_) {
        Fail(431);
        return used;
      }
    }
    if (ec == bhttp::error::need_more) break;
    if (ec) {
      if (ec == bhttp::error::header_limit) Fail(431);
      else if (ec == bhttp::error::bad_version && NamesAnHttpVersion(bytes.substr(used))) Fail(505);
      else if (ec == bhttp::error::body_limit || ec == bhttp::error::buffer_overflow) Fail(413);
      else Fail(400);
      return used;
    }
    if (in_header && p.is_header_done() && !CheckHead()) return used;
    if (p.is_done()) state_ = State::kDone;
    else if (p.is_header_done()) state_ = State::kBody;
    if (n == 0) break;  // no progress without more bytes
  }
  return used;
}

bool RequestReader::CheckHead() {
  auto& p = parser_->p;
  const auto& head = p.get();
  if (!TransferCodingsAccepted(head)) {
    Fail(400);
    return false;
  }
  if (body_limit_ == nullptr || !*body_limit_ || p.is_done()) return true;
  size_t limit = max_body_bytes_;
  try {
    limit = std::min(limit, (*body_limit_)(BeastHead(head)));
  } catch (...) {
    Fail(500);
    return false;
  }
  // The parser checked a stated length against the server's limit only; no
  // body byte has been taken yet, so the route's limit applies from here.
  if (auto length = p.content_length(); length && *length > limit) {
    Fail(413);
    return false;
  }
  p.body_limit(limit);
  return true;
}

bool RequestReader::expects_continue() const {
  const auto& p = parser_->p;
  if (!p.is_header_done() || p.is_done()) return false;
  return beast::iequals(p.get()[bhttp::field::expect], "100-continue");
}

bool RequestReader::keep_alive() const { return state_ == State::kDone && parser_->p.keep_alive(); }

Request RequestReader::Take(std::string remote_address) {
  Request r;
  if (state_ != State::kDone) return r;
  auto message = parser_->p.release();
  state_ = State::kFailed;
  failure_status_ = 400;
  r.method = std::string(message.method_string());
  r.target = std::string(message.target());
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  for (const auto& field : message) r.headers.Append(field.name_string(), std::string(field.value()));
  r.body = std::move(message.body());
  r.version = message.version();
  r.remote_address = std::move(remote_address);
  return r;
}

}  // namespace orvane::http
