#include "pkg/http/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "pkg/base/gofmt.h"

namespace orvane::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string CanonicalName(std::string_view name);

// One accepted connection. Its thread reads requests and runs the handler;
// Shutdown() may close the socket underneath it to end a blocked read.
struct Connection {
  int fd = -1;
  std::atomic<bool> busy{false};
};

class ConnectionWriter final : public ResponseWriter {
 public:
  ConnectionWriter(tcp::socket& socket, const Request& request, bool keep_alive, const std::atomic<bool>& stopping)
      : socket_(socket), version_(request.version), keep_alive_(keep_alive), stopping_(stopping),
        head_(request.method == "HEAD") {}

  void Reply(int status, std::string_view content_type, std::string body) override {
    Response r;
    r.status = status;
    if (!content_type.empty()) r.headers.Set("Content-Type", std::string(content_type));
    r.body = std::move(body);
    Reply(std::move(r));
  }

  void Reply(Response response) override {
    if (started_) return;
    started_ = true;
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(response.status), version_};
    SetHeaders(res, response.status, response.headers);
    res.keep_alive(keep_alive_);
    if (head_) {
      res.content_length(response.body.size());
      bhttp::response_serializer<bhttp::string_body> sr{res};
      beast::error_code ec;
      bhttp::write_header(socket_, sr, ec);
      broken_ = broken_ || ec;
      return;
    }
    res.body() = std::move(response.body);
    res.prepare_payload();
    beast::error_code ec;
    bhttp::write(socket_, res, ec);
    broken_ = broken_ || ec;
  }

  bool WriteHeader(int status, const Headers& headers) override {
    if (started_) return !broken_;
    started_ = true;
    streaming_ = true;
    bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(status), version_};
    SetHeaders(res, status, headers);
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
    bhttp::write_header(socket_, sr, ec);
    broken_ = broken_ || ec;
    return !broken_;
  }

  bool Write(std::string_view chunk) override {
    if (!started_) WriteHeader(200, Headers());
    if (broken_ || chunk.empty() || head_) return !broken_;
    beast::error_code ec;
    if (chunked_) {
      asio::write(socket_, bhttp::make_chunk(asio::buffer(chunk.data(), chunk.size())), ec);
    } else {
      asio::write(socket_, asio::buffer(chunk.data(), chunk.size()), ec);
    }
    broken_ = broken_ || ec;
    return !broken_;
  }

  bool WriteTrailers(const Headers& trailers) override {
    if (!streaming_ || !chunked_ || head_ || broken_) return false;
    for (const auto& [name, values] : trailers.map()) {
      for (const auto& v : values) trailers_.insert(CanonicalName(name), v);
    }
    return true;
  }

  bool Stopping() const override {
    if (stopping_.load() || broken_) return true;
    // The peer has gone when the socket reads as end-of-stream.
    char probe;
    ssize_t n = ::recv(socket_.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0;
  }

  // Ends the response: the last chunk, or a 500 when the handler wrote nothing.
  void Finish() {
    if (!started_) {
      Reply(500, "", "");
      return;
    }
    if (streaming_ && chunked_ && !broken_ && !head_) {
      beast::error_code ec;
      asio::write(socket_, bhttp::make_chunk_last(trailers_), ec);
      broken_ = broken_ || ec;
    }
  }

  bool keep_alive() const { return keep_alive_ && !broken_; }

 private:
  template <class Res>
  static void SetHeaders(Res& res, int status, const Headers& headers) {
    res.reason(ReasonPhrase(status));
    for (const auto& [name, values] : headers.map()) {
      for (const auto& v : values) res.insert(CanonicalName(name), v);
    }
  }

  tcp::socket& socket_;
  int version_;
  bool keep_alive_;
  const std::atomic<bool>& stopping_;
  bool head_;
  bool started_ = false;
  bool streaming_ = false;
  bool chunked_ = false;
  bool broken_ = false;
  bhttp::fields trailers_;
};

// "grpc-metadata-content-disposition" -> "Grpc-Metadata-Content-Disposition".
std::string CanonicalName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

Request ToRequest(const bhttp::request<bhttp::string_body>& req, const tcp::socket& socket) {
  Request r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  for (const auto& field : req) r.headers.Append(field.name_string(), std::string(field.value()));
  r.body = req.body();
  r.version = req.version();
  beast::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (!ec) {
    auto addr = ep.address();
    r.remote_address = (addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string()) + ":" + std::to_string(ep.port());
  }
  return r;
}

void WriteSimple(tcp::socket& socket, int status, std::string_view message) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
  res.reason(ReasonPhrase(status));
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(false);
  res.body() = std::string(message);
  res.prepare_payload();
  beast::error_code ec;
  bhttp::write(socket, res, ec);
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Handler handler;
  ServerOptions options;
  asio::io_context io;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread accept_thread;
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::condition_variable cv;
  std::map<Connection*, std::shared_ptr<Connection>> connections;
  size_t threads = 0;

  void ReportError(std::string_view what) {
    if (options.on_error) options.on_error(what);
  }

  void Spawn(int fd, std::string initial) {
    auto conn = std::make_shared<Connection>();
    conn->fd = fd;
    {
      std::lock_guard lock(mu);
      if (stopping) {
        ::close(fd);
        return;
      }
      connections[conn.get()] = conn;
      ++threads;
    }
    auto self = shared_from_this();
    std::thread([self, conn, initial = std::move(initial)]() mutable {
      self->Serve(*conn, std::move(initial));
      std::lock_guard lock(self->mu);
      self->connections.erase(conn.get());
      --self->threads;
      self->cv.notify_all();
    }).detach();
  }

  void Serve(Connection& conn, std::string initial) {
    asio::io_context local;
    tcp::socket socket(local);
    beast::error_code ec;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(conn.fd, reinterpret_cast<sockaddr*>(&ss), &len);
    socket.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), conn.fd, ec);
    if (ec) {
      ::close(conn.fd);
      return;
    }
    timeval tv{};
    tv.tv_sec = options.header_timeout.count();
    ::setsockopt(conn.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    beast::flat_buffer buffer;
    if (!initial.empty()) {
      auto dst = buffer.prepare(initial.size());
      std::memcpy(dst.data(), initial.data(), initial.size());
      buffer.commit(initial.size());
    }
    while (!stopping) {
      if (buffer.size() == 0) {
        // Between requests the connection may idle longer than a request may take.
        pollfd pfd{conn.fd, POLLIN, 0};
        int ready = ::poll(&pfd, 1, static_cast<int>(options.idle_timeout.count() * 1000));
        if (ready <= 0) break;
      }
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(options.max_body_bytes);
      parser.header_limit(1 << 20);
      bhttp::read_header(socket, buffer, parser, ec);
      if (ec) {
        if (ec == bhttp::error::header_limit) WriteSimple(socket, 431, "request header fields too large");
        else if (ec == bhttp::error::body_limit) WriteSimple(socket, 413, "request body too large");
        else if (ec != bhttp::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset &&
                 ec.value() != EAGAIN && ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor &&
                 ec != asio::error::shut_down && ec != asio::error::not_connected)
          WriteSimple(socket, 400, "malformed HTTP request");
        break;
      }
      conn.busy = true;
      const auto& header = parser.get();
      if (auto expect = header[bhttp::field::expect]; beast::iequals(expect, "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        asio::write(socket, asio::buffer(kContinue.data(), kContinue.size()), ec);
      }
      if (!parser.is_done()) bhttp::read(socket, buffer, parser, ec);
      if (ec) {
        if (ec == bhttp::error::body_limit) WriteSimple(socket, 413, "request body too large");
        else if (ec != asio::error::eof && ec != bhttp::error::end_of_stream) WriteSimple(socket, 400, "malformed HTTP request");
        break;
      }
      auto message = parser.release();
      Request request = ToRequest(message, socket);
      bool keep_alive = message.keep_alive() && !stopping;
      ConnectionWriter writer(socket, request, keep_alive, stopping);
      try {
        handler(request, writer);
      } catch (const std::exception& e) {
        ReportError(gofmt::Sprintf("handler failed: %s", e.what()));
      } catch (...) {
        ReportError("handler failed");
      }
      writer.Finish();
      conn.busy = false;
      if (!writer.keep_alive()) break;
    }
    {
      // Forget the descriptor before closing it, so Shutdown() never touches
      // a number the system has handed out again.
      std::lock_guard lock(mu);
      conn.fd = -1;
    }
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  void AcceptLoop() {
    while (!stopping) {
      beast::error_code ec;
      tcp::socket socket(io);
      acceptor->accept(socket, ec);
      if (ec) {
        if (stopping) break;
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        continue;
      }
      socket.set_option(tcp::no_delay(true), ec);
      Spawn(socket.release(), {});
    }
  }
};

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->options = std::move(options);
}

Server::~Server() { Shutdown(std::chrono::milliseconds(0)); }

Result<void> Server::Listen(const std::string& host, uint16_t port) {
  beast::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return Fail(gofmt::Sprintf("listen %s:%d: invalid address", host, port));
  auto acceptor = std::make_unique<tcp::acceptor>(impl_->io);
  tcp::endpoint ep(address, port);
  acceptor->open(ep.protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(ep, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(gofmt::Sprintf("listen tcp %s:%d: %s", host, port, ec.message()));
  impl_->acceptor = std::move(acceptor);
  return Ok();
}

uint16_t Server::port() const {
  if (!impl_->acceptor) return 0;
  beast::error_code ec;
  auto ep = impl_->acceptor->local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Server::Start() {
  if (!impl_->acceptor || impl_->accept_thread.joinable()) return;
  impl_->accept_thread = std::thread([impl = impl_] { impl->AcceptLoop(); });
}

void Server::ServeFd(int fd, std::string initial) { impl_->Spawn(fd, std::move(initial)); }

bool Server::Shutdown(std::chrono::milliseconds grace) {
  auto& impl = *impl_;
  impl.stopping = true;
  if (impl.acceptor) {
    // Wakes the blocked accept(); the acceptor is closed once its thread is gone.
    ::shutdown(impl.acceptor->native_handle(), SHUT_RDWR);
  }
  if (impl.accept_thread.joinable()) impl.accept_thread.join();
  if (impl.acceptor) {
    beast::error_code ec;
    impl.acceptor->close(ec);
  }

  std::unique_lock lock(impl.mu);
  // Idle connections are closed at once; busy ones get the grace period.
  for (auto& [ptr, conn] : impl.connections) {
    if (!conn->busy && conn->fd >= 0) ::shutdown(conn->fd, SHUT_RDWR);
  }
  bool finished = impl.cv.wait_for(lock, grace, [&] { return impl.threads == 0; });
  // Connections left now are either idle ones still winding down, which
  // lose nothing, or requests that did not finish in time and are cut.
  bool cut = false;
  for (auto& [ptr, conn] : impl.connections) {
    if (conn->fd < 0) continue;
    cut = cut || conn->busy;
    ::shutdown(conn->fd, SHUT_RDWR);
  }
  impl.cv.wait(lock, [&] { return impl.threads == 0; });
  return finished || !cut;
}

}  // namespace orvane::http
