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

}  // namespace

RequestReader::RequestReader(ReadLimits limits)
    : parser_(std::make_unique<Parser>()), max_header_bytes_(limits.max_header_bytes) {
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
    if (p.is_done()) state_ = State::kDone;
    else if (p.is_header_done()) state_ = State::kBody;
    if (n == 0) break;  // no progress without more bytes
  }
  return used;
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
