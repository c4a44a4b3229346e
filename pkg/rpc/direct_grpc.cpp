#include "pkg/rpc/direct_grpc.h"

#include <nghttp2/nghttp2.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/base/gofmt.h"
#include "pkg/rpc/grpc_wire.h"
#include "pkg/rpc/elastic_pool.h"

namespace orvane::rpc {

namespace {

using Clock = std::chrono::steady_clock;

// Output taken from nghttp2 at a time: while the socket has not taken it,
// nghttp2 keeps the rest (its frames are made as they go out).
constexpr size_t kOutputChunk = 64 * 1024;
// Flow control: what a client may send ahead on one stream and on the
// connection before the server has read it.
constexpr int32_t kStreamWindow = 1 << 20;
constexpr int32_t kConnectionWindow = 8 << 20;
// How long a connection that is to end waits for its client to take what
// it was last sent.
constexpr auto kFinishTime = std::chrono::seconds(2);
// How long a thread of the call and cancel pools waits for work before it ends.
constexpr auto kPoolIdle = std::chrono::milliseconds(5000);

std::string GrpcPeer(std::string_view remote) {
  if (!remote.empty() && remote.front() == '[') return "ipv6:" + std::string(remote);
  return "ipv4:" + std::string(remote);
}

std::string HostOf(std::string_view remote) {
  if (!remote.empty() && remote.front() == '[') {
    const size_t end = remote.find(']');
    return std::string(remote.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  return std::string(remote.substr(0, remote.rfind(':')));
}

// Request headers that describe the transport, not the call's metadata.
bool TransportHeader(std::string_view name) {
  return name == "te" || name == "content-type" || name == "grpc-timeout" || name == "grpc-encoding" ||
         name == "grpc-accept-encoding" || name == "content-length";
}

}  // namespace

struct DirectGrpc::Shared {
  GrpcServer* server = nullptr;
  std::shared_ptr<const MethodTable> methods;
  DirectGrpcOptions options;
  size_t max_receive = 0;
  ReceiveLimitFn receive_limit;
  std::atomic<size_t> pending_streams{0};
  std::atomic<size_t> pending_bytes{0};
  std::atomic<size_t> connections{0};
  // Cancelling a call's Context may wait (a store cancels its statement
  // over a connection of its own): never on a loop thread.
  ElasticPool cancels{2, kPoolIdle};

  // Calls of methods that may block run here, at most `worker_threads` at
  // once (later ones wait their turn), rather than on the fibers of the
  // connection's loop thread: a connection's calls all start on one thread,
  // and one that blocks there would hold up the others until it returns.
  // Its threads come and go with the calls; stopped by ~DirectGrpc, on its
  // owner's thread, so no pool thread ever waits for itself.
  size_t worker_threads = 0;
  std::mutex pool_mu;
  std::unique_ptr<ElasticPool> pool;
  bool pool_closed = false;

  // False when there is no pool (any more): the caller runs `task` itself.
  bool HandOff(std::function<void()>& task) {
    std::lock_guard lock(pool_mu);
    if (pool_closed || worker_threads == 0) return false;
    if (!pool) pool = std::make_unique<ElasticPool>(worker_threads, kPoolIdle);
    pool->Submit(std::move(task));
    return true;
  }

  std::mutex peers_mu;
  std::unordered_map<std::string, std::weak_ptr<H2PeerResets>> peers;

  std::shared_ptr<H2PeerResets> ResetsOf(const std::string& host) {
    if (options.bounds.max_resets_per_second == 0) return nullptr;
    if (options.unbounded_peer && options.unbounded_peer(host)) return nullptr;
    std::lock_guard lock(peers_mu);
    auto& slot = peers[host];
    std::shared_ptr<H2PeerResets> resets = slot.lock();
    if (!resets) slot = resets = std::make_shared<H2PeerResets>();
    if (peers.size() > 1024) std::erase_if(peers, [](const auto& e) { return e.second.expired(); });
    return resets;
  }

  bool ReserveBytes(size_t n) {
    size_t held = pending_bytes.load(std::memory_order_relaxed);
    do {
      if (held + n > options.max_pending_request_bytes) return false;
    } while (!pending_bytes.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
    return true;
  }
  void ReleaseBytes(size_t n) { pending_bytes.fetch_sub(n, std::memory_order_relaxed); }
};

namespace {

using Shared = DirectGrpc::Shared;

// One request stream, from its HEADERS until nghttp2 closes it.
struct Stream {
  int32_t id = 0;
  bool counted = false;  // in Shared::pending_streams
  // Headers.
  size_t header_bytes = 0;
  std::string method, path, content_type, encoding;
  std::optional<std::chrono::nanoseconds> timeout;
  Metadata md;
  std::optional<Status> refusal;  // answered with this once the headers are in
  bool headers_done = false;
  // The message.
  size_t limit = 0;
  std::string body;
  size_t reserved = 0;  // of Shared::pending_bytes
  bool client_done = false;  // END_STREAM from the client
  // The call and its answer.
  bool started = false;
  bool answered = false;
  bool closed = false;  // nghttp2 forgot it; a running call's answer is dropped
  Context ctx = Context::Background();
  Context::CancelFunc cancel;
  std::string response;  // prefix and message
  size_t response_sent = 0;
  std::vector<std::pair<std::string, std::string>> trailers;
};

class Connection final : public http::ConnectionProtocol, public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Shared> shared, std::shared_ptr<http::ProtocolLink> link)
      : shared_(std::move(shared)),
        link_(std::move(link)),
        peer_(GrpcPeer(link_->remote())),
        watch_(shared_->options.bounds, shared_->ResetsOf(HostOf(link_->remote()))) {
    ++shared_->connections;
  }

  ~Connection() override {
    DeleteSession();
    --shared_->connections;
  }

  bool Init() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Connection::OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Connection::OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Connection::OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Connection::OnDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Connection::OnStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Connection::OnFrameSend);
    nghttp2_option* opt = nullptr;
    if (nghttp2_option_new(&opt) != 0) {
      nghttp2_session_callbacks_del(cbs);
      return false;
    }
    // A closed stream is forgotten at once: nothing of a reset one is kept.
    nghttp2_option_set_no_closed_streams(opt, 1);
    // nghttp2's own bound on resets backs up the watch's (which comes first).
    const uint64_t resets = shared_->options.bounds.max_resets_per_second;
    nghttp2_option_set_stream_reset_rate_limit(opt, resets == 0 ? UINT32_MAX : std::max<uint64_t>(1000, 2 * resets),
                                               resets == 0 ? UINT32_MAX : std::max<uint64_t>(33, resets));
    const int rc = nghttp2_session_server_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rc != 0) return false;
    std::vector<nghttp2_settings_entry> settings = {
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(shared_->options.max_header_list_bytes)},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
    };
    if (const uint32_t streams = shared_->options.bounds.max_concurrent_streams; streams > 0) {
      settings.push_back({NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, streams});
    }
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0) return false;
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    return true;
  }

  bool Received(std::string_view bytes) override {
    std::vector<std::shared_ptr<Stream>> ready;
    bool going = true;
    {
      std::lock_guard lock(mu_);
      if (dead_) return false;
      // What the client sends after the end was decided is not read.
      if (finishing_) return FinishLocked();
      if (!bytes.empty()) {
        const auto verdict = watch_.FromClient(bytes, Clock::now());
        if (verdict != H2StreamWatch::Verdict::kPass) {
          CalmDown(H2StreamWatch::Reason(verdict));
        } else {
          const ssize_t used = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(bytes.data()),
                                                        bytes.size());
          // A protocol error: nghttp2 has queued its GOAWAY.
          if (used < 0) finishing_ = true;
        }
      }
      if (link_->stopping() && !goaway_sent_ && !finishing_) {
        goaway_sent_ = true;
        nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                              NGHTTP2_NO_ERROR, nullptr, 0);
      }
      FlushLocked();
      ready.swap(ready_);
      if (!finishing_ && !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
        finishing_ = true;
      }
      going = !finishing_ && !broken_;
      if (!going) {
        ready.clear();
        going = FinishLocked();
      }
      calls_ += ready.size();
    }
    for (auto& s : ready) {
      std::function<void()> call = [self = shared_from_this(), s] { self->Run(*s); };
      const Method* method = shared_->methods->Find(s->path);
      if (method != nullptr && !method->non_blocking && shared_->HandOff(call)) continue;
      link_->RunCall(std::move(call));
    }
    return going;
  }

  bool Busy() const override { return calls_.load(std::memory_order_relaxed) > 0; }

  void Closed() override {
    std::vector<Context::CancelFunc> cancels;
    {
      std::lock_guard lock(mu_);
      if (dead_) return;
      if (!finishing_ && !broken_ && session_ != nullptr) {
        // Best effort: the client learns the connection ends on purpose.
        if (!goaway_sent_) {
          nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                                NGHTTP2_NO_ERROR, nullptr, 0);
        }
        FlushLocked();
      }
      dead_ = true;
      for (auto& [id, s] : streams_) {
        s->closed = true;
        if (s->started && !s->answered && s->cancel) cancels.push_back(s->cancel);
        Forget(*s);
      }
      streams_.clear();
      DeleteSession();
    }
    for (auto& c : cancels) shared_->cancels.Submit(std::move(c));
  }

 private:
  // --- nghttp2's callbacks (under mu_, from mem_recv and mem_send) ---

  static Connection& Of(void* user) { return *static_cast<Connection*>(user); }

  Stream* StreamOf(int32_t id) {
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session_, id));
  }

  static int OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Connection& c = Of(user);
    auto s = std::make_shared<Stream>();
    s->id = frame->hd.stream_id;
    Shared& shared = *c.shared_;
    if (shared.pending_streams.fetch_add(1, std::memory_order_relaxed) >= shared.options.max_pending_streams) {
      shared.pending_streams.fetch_sub(1, std::memory_order_relaxed);
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    s->counted = true;
    nghttp2_session_set_stream_user_data(session, s->id, s.get());
    c.streams_.emplace(s->id, std::move(s));
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name_p, size_t name_len,
                      const uint8_t* value_p, size_t value_len, uint8_t, void* user) {
    Connection& c = Of(user);
    Stream* s = c.StreamOf(frame->hd.stream_id);
    if (s == nullptr || s->headers_done || s->refusal) return 0;
    s->header_bytes += name_len + value_len + 32;
    if (s->header_bytes > c.shared_->options.max_header_list_bytes) {
      s->refusal = Status{Code::kResourceExhausted, "grpc: received metadata larger than max"};
      s->md = Metadata();
      return 0;
    }
    const std::string_view name(reinterpret_cast<const char*>(name_p), name_len);
    const std::string_view value(reinterpret_cast<const char*>(value_p), value_len);
    if (name.starts_with(":")) {
      if (name == ":method") s->method = value;
      else if (name == ":path") s->path = value;
      return 0;
    }
    if (name == "content-type") {
      s->content_type = value;
    } else if (name == "grpc-encoding") {
      s->encoding = value;
    } else if (name == "grpc-timeout") {
      s->timeout = grpc_wire::ParseTimeout(value);
      if (!s->timeout) s->refusal = Status{Code::kInternal, gofmt::Sprintf("grpc: malformed grpc-timeout: %s", value)};
    } else if (TransportHeader(name)) {
    } else if (name.ends_with("-bin")) {
      std::optional<std::string> bytes = grpc_wire::Base64Decode(value);
      if (!bytes) {
        s->refusal = Status{Code::kInternal, gofmt::Sprintf("grpc: invalid base64 in binary metadata %s", name)};
      } else {
        s->md.Append(name, std::move(*bytes));
      }
    } else {
      s->md.Append(name, std::string(value));
    }
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Connection& c = Of(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Stream* s = c.StreamOf(frame->hd.stream_id);
    if (s == nullptr) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && !s->headers_done) {
      s->headers_done = true;
      c.HeadersDone(*s);
    }
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      s->client_done = true;
      c.MessageDone(*s);
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    Connection& c = Of(user);
    Stream* s = c.StreamOf(id);
    if (s == nullptr || s->answered || s->started) return 0;  // read off and dropped
    c.TakeData(*s, std::string_view(reinterpret_cast<const char*>(data), len));
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    Connection& c = Of(user);
    auto it = c.streams_.find(id);
    if (it == c.streams_.end()) return 0;
    std::shared_ptr<Stream> s = std::move(it->second);
    c.streams_.erase(it);
    s->closed = true;
    // Reset by its client (or the connection) while its call runs: the
    // call's Context says so; its answer is dropped.
    if (s->started && !s->answered && s->cancel) c.shared_->cancels.Submit(s->cancel);
    c.Forget(*s);
    return 0;
  }

  static int OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    Connection& c = Of(user);
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      const uint32_t code = frame->rst_stream.error_code;
      // Refusals for want of room are the server's; other resets answer
      // what the client sent and count as its own.
      if (code != NGHTTP2_NO_ERROR && code != NGHTTP2_REFUSED_STREAM && !c.finishing_) {
        const auto verdict = c.watch_.ServerReset(Clock::now());
        if (verdict != H2StreamWatch::Verdict::kPass) c.CalmDown(H2StreamWatch::Reason(verdict));
      }
      return 0;
    }
    // The answer is out while the client has not ended its side (it sent
    // more than one message, or none yet): the stream ends here.
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 &&
        (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA)) {
      Stream* s = c.StreamOf(frame->hd.stream_id);
      if (s != nullptr && !s->client_done) {
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
      }
    }
    return 0;
  }

  // --- reading a call ---

  void HeadersDone(Stream& s) {
    if (s.refusal) return Answer(s, *s.refusal, {}, {});
    if (s.method != "POST") return Answer(s, Status{Code::kInternal, "grpc: the method of a call is POST"}, {}, {});
    if (!s.content_type.starts_with("application/grpc")) {
      return Answer(s, Status{Code::kInternal, gofmt::Sprintf("grpc: invalid content-type %q", s.content_type)}, {}, {});
    }
    s.limit = shared_->max_receive;
    if (shared_->receive_limit) {
      try {
        std::vector<std::string_view> authorization;
        for (const std::string& value : s.md.Get("authorization")) authorization.emplace_back(value);
        s.limit = std::min(s.limit, shared_->receive_limit(s.path, authorization));
      } catch (...) {
        s.limit = 0;
      }
    }
  }

  void TakeData(Stream& s, std::string_view data) {
    if (!s.headers_done) return;
    // The message's declared length decides before its bytes are kept.
    const size_t had = s.body.size();
    size_t keep = data.size();
    if (had < grpc_wire::kPrefixBytes && had + data.size() >= grpc_wire::kPrefixBytes) {
      std::string prefix = s.body + std::string(data.substr(0, grpc_wire::kPrefixBytes - had));
      const uint32_t length = (static_cast<uint32_t>(static_cast<unsigned char>(prefix[1])) << 24) |
                              (static_cast<uint32_t>(static_cast<unsigned char>(prefix[2])) << 16) |
                              (static_cast<uint32_t>(static_cast<unsigned char>(prefix[3])) << 8) |
                              static_cast<uint32_t>(static_cast<unsigned char>(prefix[4]));
      if (length > s.limit) {
        return Answer(s, Status{Code::kResourceExhausted,
                                gofmt::Sprintf("grpc: received message larger than max (%d vs. %d)", length, s.limit)},
                      {}, {});
      }
    }
    if (had + keep > s.limit + grpc_wire::kPrefixBytes) {
      return Answer(s, Status{Code::kInternal, "grpc: a unary call carries one request message"}, {}, {});
    }
    if (!shared_->ReserveBytes(keep)) {
      return Answer(s, Status{Code::kResourceExhausted, "grpc: the server holds too many request messages; try again"},
                    {}, {});
    }
    s.reserved += keep;
    s.body.append(data.data(), keep);
  }

  void MessageDone(Stream& s) {
    if (s.answered || s.started) return;
    if (!s.headers_done) return;
    if (s.body.size() < grpc_wire::kPrefixBytes) {
      return Answer(s, Status{Code::kInternal, "grpc: no request message"}, {}, {});
    }
    if (shared_->server == nullptr) return;
    // The call runs once the connection is let go.
    s.started = true;
    auto [ctx, cancel] = Context::Background().WithCancel();
    s.ctx = std::move(ctx);
    s.cancel = std::move(cancel);
    ready_.push_back(streams_.at(s.id));
  }

  // On the call's fiber or worker thread, without the lock: the stream's
  // request fields no longer change once it started.
  void Run(Stream& s) {
    Context ctx = s.ctx;
    Status status{Code::kOK, ""};
    InProcessOutcome outcome;
    std::string message = Decode(s, status);
    {
      // The bytes go with the copy the call decodes.
      std::lock_guard lock(mu_);
      shared_->ReleaseBytes(s.reserved);
      s.reserved = 0;
      std::string().swap(s.body);
    }
    std::string response;
    if (status.code == Code::kOK) {
      // Timeouts of years are as good as none (and would overflow the clock).
      if (s.timeout && *s.timeout < std::chrono::hours(24 * 365 * 10)) ctx = ctx.WithDeadline(Clock::now() + *s.timeout);
      // A call whose time ran out before it could start is not started.
      if (ctx.Done()) {
        status = FromError(ctx.Err());
      } else {
        outcome = Call(s, ctx, message, status);
      }
      if (status.code == Code::kOK) {
        if (outcome.response) {
          const Message& resp = **outcome.response;
          response.resize(grpc_wire::kPrefixBytes);
          if (!resp.AppendToString(&response)) {
            status = Status{Code::kInternal, "grpc: error while marshaling response"};
          } else {
            const auto n = static_cast<uint32_t>(response.size() - grpc_wire::kPrefixBytes);
            response[0] = 0;
            response[1] = static_cast<char>(n >> 24);
            response[2] = static_cast<char>(n >> 16);
            response[3] = static_cast<char>(n >> 8);
            response[4] = static_cast<char>(n);
          }
        } else {
          status = FromError(outcome.response.error());
        }
      }
    }
    std::lock_guard lock(mu_);
    --calls_;
    if (!dead_ && !s.closed && !s.answered) {
      if (status.code == Code::kOK) s.response = std::move(response);
      Answer(s, status, outcome.header, outcome.trailer);
      FlushLocked();
    }
    // The last call of a server that stops, or an answer whose sending
    // ended the connection (a server reset over the bound): its owner
    // closes it now.
    if (!dead_ && ((calls_ == 0 && link_->stopping()) || finishing_)) link_->WantEvent();
  }

  std::string Decode(const Stream& s, Status& status) {
    std::string_view body = s.body;
    const bool compressed = body[0] != 0;
    const uint32_t length = (static_cast<uint32_t>(static_cast<unsigned char>(body[1])) << 24) |
                            (static_cast<uint32_t>(static_cast<unsigned char>(body[2])) << 16) |
                            (static_cast<uint32_t>(static_cast<unsigned char>(body[3])) << 8) |
                            static_cast<uint32_t>(static_cast<unsigned char>(body[4]));
    if (body.size() != grpc_wire::kPrefixBytes + length) {
      status = Status{Code::kInternal, body.size() < grpc_wire::kPrefixBytes + length
                                           ? "grpc: the request message ends early"
                                           : "grpc: a unary call carries one request message"};
      return {};
    }
    body.remove_prefix(grpc_wire::kPrefixBytes);
    if (!compressed) return std::string(body);
    if (s.encoding.empty() || s.encoding == "identity") {
      status = Status{Code::kInternal, "grpc: compressed flag set with identity or empty encoding"};
      return {};
    }
    auto inflated = grpc_wire::Decompress(s.encoding, body, s.limit);
    if (!inflated) {
      status = inflated.error();
      return {};
    }
    return std::move(*inflated);
  }

  InProcessOutcome Call(const Stream& s, const Context& ctx, const std::string& message, Status& status) {
    InProcessCall call;
    call.full_method = s.path;
    call.metadata = s.md;
    call.peer = peer_;
    call.ctx = ctx;
    const Method* method = shared_->methods->Find(s.path);
    MessagePtr req;
    if (method != nullptr) {
      req.reset(method->request_prototype->New());
      if (!req->ParseFromString(message)) {
        status = Status{Code::kInternal, "grpc: error unmarshalling request: proto: cannot parse invalid wire-format data"};
        return {};
      }
      call.request = req.get();
    }
    InProcessOutcome out = shared_->server->CallInProcess(std::move(call));
    if (!out.response) status = FromError(out.response.error());
    return out;
  }

  // --- answering (under mu_) ---

  static void AddMetadata(std::vector<std::pair<std::string, std::string>>& to, const Metadata& md) {
    for (const auto& [k, vs] : md.map()) {
      for (const auto& v : vs) to.emplace_back(k, k.ends_with("-bin") ? grpc_wire::Base64Encode(v) : v);
    }
  }

  static std::vector<nghttp2_nv> Nv(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::vector<nghttp2_nv> nv;
    nv.reserve(fields.size());
    for (const auto& [k, v] : fields) {
      nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    return nv;
  }

  void Answer(Stream& s, const Status& status, const Metadata& header, const Metadata& trailer) {
    if (s.answered || s.closed || session_ == nullptr) return;
    s.answered = true;
    shared_->ReleaseBytes(s.reserved);
    s.reserved = 0;
    if (!s.started) std::string().swap(s.body);
    std::vector<std::pair<std::string, std::string>> head = {{":status", "200"}, {"content-type", "application/grpc"}};
    if (status.code == Code::kOK) {
      head.emplace_back("grpc-accept-encoding", std::string(grpc_wire::kAcceptEncoding));
      AddMetadata(head, header);
      s.trailers = {{"grpc-status", "0"}};
      AddMetadata(s.trailers, trailer);
      nghttp2_data_provider data{};
      data.source.ptr = &s;
      data.read_callback = &Connection::ReadResponse;
      const auto nv = Nv(head);
      nghttp2_submit_response(session_, s.id, nv.data(), nv.size(), &data);
      return;
    }
    // Trailers-only: the status in the one HEADERS frame.
    AddMetadata(head, header);
    head.emplace_back("grpc-status", std::to_string(static_cast<int>(status.code)));
    if (!status.message.empty()) head.emplace_back("grpc-message", grpc_wire::PercentEncode(status.message));
    AddMetadata(head, trailer);
    const auto nv = Nv(head);
    nghttp2_submit_response(session_, s.id, nv.data(), nv.size(), nullptr);
  }

  static ssize_t ReadResponse(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                              nghttp2_data_source* source, void*) {
    auto& s = *static_cast<Stream*>(source->ptr);
    const size_t n = std::min(length, s.response.size() - s.response_sent);
    std::memcpy(buf, s.response.data() + s.response_sent, n);
    s.response_sent += n;
    if (s.response_sent == s.response.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
      const auto nv = Nv(s.trailers);
      nghttp2_submit_trailer(session, id, nv.data(), nv.size());
      std::string().swap(s.response);
      s.response_sent = 0;
    }
    return static_cast<ssize_t>(n);
  }

  // The connection is to end: true while what it still has to say (the
  // GOAWAY, answers before it) waits for room in the socket, for the server
  // stops writing once told the connection ends. A client that does not
  // read is not waited for beyond kFinishTime (judged at its next event;
  // the idle timeout ends one that sends nothing either).
  bool FinishLocked() {
    if (broken_ || session_ == nullptr) return false;
    if (finish_by_ == Clock::time_point()) finish_by_ = Clock::now() + kFinishTime;
    FlushLocked();
    return !broken_ && !out_.empty() && Clock::now() < finish_by_;
  }

  // Sends GOAWAY(ENHANCE_YOUR_CALM): the connection ends once it is out.
  void CalmDown(std::string_view why) {
    if (finishing_) return;
    finishing_ = true;
    goaway_sent_ = true;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_ENHANCE_YOUR_CALM, reinterpret_cast<const uint8_t*>(why.data()), why.size());
    if (shared_->options.on_close) {
      try {
        shared_->options.on_close(why);
      } catch (...) {
      }
    }
  }

  // Writes what nghttp2 has to send, as far as the socket takes it.
  void FlushLocked() {
    if (dead_ || broken_ || session_ == nullptr) return;
    for (;;) {
      while (out_sent_ < out_.size()) {
        const ssize_t n = ::send(link_->fd(), out_.data() + out_sent_, out_.size() - out_sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          out_sent_ += static_cast<size_t>(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          link_->WantEvent();
          return;
        }
        broken_ = true;
        link_->WantEvent();  // its owner ends it
        return;
      }
      out_.clear();
      out_sent_ = 0;
      while (out_.size() < kOutputChunk) {
        const uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          broken_ = true;
          return;
        }
        if (n == 0) break;
        const std::string_view bytes(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
        watch_.FromServer(bytes);
        out_.append(bytes);
      }
      if (out_.empty()) return;
    }
  }

  void Forget(Stream& s) {
    shared_->ReleaseBytes(s.reserved);
    s.reserved = 0;
    if (s.counted) {
      s.counted = false;
      shared_->pending_streams.fetch_sub(1, std::memory_order_relaxed);
    }
  }

  void DeleteSession() {
    if (session_ == nullptr) return;
    nghttp2_session* session = std::exchange(session_, nullptr);
    // Its streams were forgotten above; its callbacks find nothing now.
    nghttp2_session_del(session);
  }

  const std::shared_ptr<Shared> shared_;
  const std::shared_ptr<http::ProtocolLink> link_;
  const std::string peer_;
  std::atomic<size_t> calls_{0};
  std::mutex mu_;
  nghttp2_session* session_ = nullptr;
  H2StreamWatch watch_;
  std::unordered_map<int32_t, std::shared_ptr<Stream>> streams_;
  std::vector<std::shared_ptr<Stream>> ready_;
  std::string out_;
  size_t out_sent_ = 0;
  bool dead_ = false;       // Closed(): the socket is no longer ours
  bool finishing_ = false;  // a GOAWAY that ends it is on its way
  bool broken_ = false;     // a write failed
  bool goaway_sent_ = false;
  Clock::time_point finish_by_;  // set once finishing
};

}  // namespace

DirectGrpc::DirectGrpc(GrpcServer& server, std::shared_ptr<const MethodTable> methods, DirectGrpcOptions options)
    : shared_(std::make_shared<Shared>()) {
  shared_->server = &server;
  shared_->methods = std::move(methods);
  shared_->options = std::move(options);
  shared_->max_receive = static_cast<size_t>(std::max(server.options().max_receive_message_bytes, 0));
  shared_->receive_limit = server.options().receive_limit;
  shared_->worker_threads = server.options().worker_threads;
}

DirectGrpc::~DirectGrpc() {
  std::unique_ptr<ElasticPool> pool;
  {
    std::lock_guard lock(shared_->pool_mu);
    shared_->pool_closed = true;
    pool = std::move(shared_->pool);
  }
  // Runs what is queued, then joins.
  pool.reset();
}

http::ProtocolFactory DirectGrpc::Factory() {
  return [shared = shared_](std::shared_ptr<http::ProtocolLink> link) -> std::shared_ptr<http::ConnectionProtocol> {
    auto c = std::make_shared<Connection>(shared, std::move(link));
    if (!c->Init()) return nullptr;
    return c;
  };
}

size_t DirectGrpc::pending_streams() const { return shared_->pending_streams.load(); }
size_t DirectGrpc::pending_request_bytes() const { return shared_->pending_bytes.load(); }
size_t DirectGrpc::connections() const { return shared_->connections.load(); }

}  // namespace orvane::rpc
