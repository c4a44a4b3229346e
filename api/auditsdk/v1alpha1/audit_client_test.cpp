// The audit client end to end against a BatchAudits server on loopback:
// completion of events from the request, batch sizes, the rate of batches,
// the resend of refused batches, the attempts of one send, and closing.

#include "api/auditsdk/v1alpha1/audit_client.h"

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/protogen/v1alpha1/batchaudit/batchaudit.grpc.pb.h"
#include "pkg/base/metadata.h"
#include "pkg/jwt/base64url.h"

namespace orvane::auditsdk::v1alpha1::audit_client_test {
namespace {

using namespace std::chrono_literals;
namespace pb = ::v1alpha1::batchaudit;
using Clock = std::chrono::steady_clock;

// Drives the audit client against a real gRPC server living in the test process. A test plans
// answers on BatchServer, writes events through WriteAudit, waits with AwaitCalls or AwaitLines,
// then compares what arrived with what Reports collected. The server's handler runs on gRPC's
// threads and the reports come in on a thread of their own, so both fixtures guard their records
// with a mutex and signal each addition. Answers must be planned before the call they are meant
// for. Counters are read after CloseAudit, because the server records a batch before the client
// has its answer. The limit here bounds each single wait, not a whole test.
constexpr auto kPatience = 15s;

struct Received {
  Clock::time_point at;
  std::string body;
  std::string retry_attempt;  // the "x-retry-attempty" value, empty when absent
  std::string authorization;
  // The body cut at its newlines. A copy in calls_ keeps all of them; a copy in accepted_ has lost
  // the lines the plan refused.
  std::vector<std::string> lines;
};

// One planned answer: a status, after an optional delay; on success the
// lines named (from 1) are answered as refused.
struct Answer {
  grpc::Status status;
  std::chrono::milliseconds delay{0};
  // Must be ascending, without repeats and within the batch, because the handler erases by
  // position while it walks this list. It is read only when the status is OK.
  std::vector<int> refuse_lines;
};

class BatchServer final : public pb::BatchAudits::Service {
 public:
  // `max_message_bytes` > 0: the largest request the server takes.
  explicit BatchServer(int max_message_bytes = 0) {
    grpc::ServerBuilder builder;
    if (max_message_bytes > 0) builder.SetMaxReceiveMessageSize(max_message_bytes);
    // Port 0 lets the system pick a free port, so servers of different tests do not collide. The
    // chosen number is written to port_ by BuildAndStart, so address() is of use only after that.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  // The shutdown has to happen here, while the members still exist: server_ is declared before mu_
  // and the records, so it would be destroyed after them, and a handler still running would use a
  // dead mutex. Calls still open after one second are cancelled.
  ~BatchServer() override { server_->Shutdown(std::chrono::system_clock::now() + 1s); }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  grpc::Status BatchInsertAudits(grpc::ServerContext* ctx, const pb::BatchInsertAuditsRequest* req,
                                 pb::BatchInsertAuditsResponse* resp) override {
    Received r{Clock::now(), req->audits(), "", {}};
    if (auto a = ctx->client_metadata().find("authorization"); a != ctx->client_metadata().end()) {
      r.authorization = std::string(a->second.data(), a->second.size());
    }
    auto md = ctx->client_metadata().find("x-retry-attempty");
    if (md != ctx->client_metadata().end()) r.retry_attempt = std::string(md->second.data(), md->second.size());
    size_t start = 0;
    // A line counts only when its newline is there; text after the last newline would not be added
    // to the lines.
    for (size_t nl; (nl = r.body.find('\n', start)) != std::string::npos; start = nl + 1) {
      r.lines.push_back(r.body.substr(start, nl - start));
    }
    Answer answer;
    {
      std::lock_guard lock(mu_);
      // Recorded before the delay and the answer, so AwaitCalls can return while the client is
      // still waiting on this call. Tests use that to queue events behind a held send.
      calls_.push_back(r);
      if (!plan_.empty()) {
        // Each call uses up one planned answer. Once the plan is empty, the default Answer stands:
        // OK, no delay, nothing refused.
        answer = plan_.front();
        plan_.pop_front();
      }
      cv_.notify_all();
    }
    // Sleeps without holding mu_, so that the waits and getters, and other calls, go on while this
    // one is held.
    if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
    if (answer.status.ok()) {
      for (int line : answer.refuse_lines) {
        auto* refused = resp->add_refused();
        refused->set_line(line);
        refused->set_reason("line " + std::to_string(line) + ": unreadable");
        // Line numbers refer to the batch as sent, but earlier erasures have shifted the rest
        // down, by one for each refusal already added. With lines r1 to r5 and refusals {2, 4}:
        // the first erases index 2-1-0 = 1 (r2), the second index 4-1-1 = 2, which is now r4.
        r.lines.erase(r.lines.begin() + (line - 1 - (resp->refused_size() - 1)));
      }
      resp->set_refusedcount(static_cast<int>(answer.refuse_lines.size()));
      std::lock_guard lock(mu_);
      accepted_.push_back(std::move(r));
      cv_.notify_all();
    }
    return answer.status;
  }

  // Replaces whatever is left of an earlier plan rather than adding to it. Calls that already took
  // their answer are not affected.
  void Plan(std::vector<Answer> answers) {
    std::lock_guard lock(mu_);
    plan_.assign(answers.begin(), answers.end());
  }
  // Waits until the accepted batches hold `n` lines in all.
  bool AwaitLines(size_t n) {
    std::unique_lock lock(mu_);
    // The condition is checked before the first wait as well, so lines that came in earlier count.
    // Reaching `n` says that the server took them, not that the client has seen the answer yet.
    return cv_.wait_for(lock, kPatience, [&] { return LinesLocked() >= n; });
  }
  bool AwaitCalls(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return calls_.size() >= n; });
  }
  std::vector<Received> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<Received> accepted() {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  std::vector<std::string> AcceptedLines() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : accepted_) out.insert(out.end(), r.lines.begin(), r.lines.end());
    return out;
  }

 private:
  // The caller must hold mu_. It is not a recursive mutex, so the public getters cannot be used
  // from within the wait's condition.
  size_t LinesLocked() const {
    size_t n = 0;
    for (const auto& r : accepted_) n += r.lines.size();
    return n;
  }

  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  // Guards the plan and both records below, which the handler and the test thread share.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Answer> plan_;
  std::vector<Received> calls_;
  std::vector<Received> accepted_;
};

// An error handler that keeps every report for the test.
struct Reports {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> texts;

  ErrorHandler Handler() {
    // The returned thread works on this object through `this`, so the Reports must outlive it; the
    // tests therefore declare their Reports before the client. The loop ends when Take has nothing
    // more to give.
    return [this](std::shared_ptr<ErrorQueue> q) {
      return std::jthread([this, q](std::stop_token stop) {
        while (auto e = q->Take(stop)) {
          std::lock_guard lock(mu);
          texts.push_back(e->text());
          cv.notify_all();
        }
      });
    };
  }
  // Reports travel through a queue to the handler's thread, so a test that expects some waits for
  // their number here before it reads All().
  bool AwaitCount(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kPatience, [&] { return texts.size() >= n; });
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu);
    return texts;
  }
};

// Builds the three dot-separated parts of a JWT behind the "Bearer " scheme. The last part is a
// fixed text, not a signature computed over the payload, so only the claims differ between tokens.
std::string Token(const std::string& payload) {
  return "Bearer " + jwt::Base64UrlEncode(R"({"alg":"RS256","kid":"k"})") + "." + jwt::Base64UrlEncode(payload) +
         ".c2ln";
}

// Puts the pairs into the context as incoming metadata. They are appended, not set, so a key given
// twice keeps both values in order, which the "real-ip" case relies on.
Context Request(std::vector<std::pair<std::string, std::string>> md) {
  IncomingMetadata in;
  for (auto& [k, v] : md) in.md.Append(k, v);
  return Context::Background().WithValue(std::move(in));
}

types::Audit Event(const std::string& uri) {
  types::Audit a;
  a.RequestURI = uri;
  a.Verb = "Create";
  return a;
}

types::BatchConfig Config(const std::string& host) {
  types::BatchConfig c = DefaultConfig("orvane");
  c.Host = host;
  return c;
}

// Short times that depend on each other. The 500 ms per attempt must stay above the 300 ms for
// which some tests hold an answer, and below the 800 ms that is meant to run into the deadline.
// With a first backoff of 50 ms and 20 % jitter, the pauses between attempts are 40 to 60 ms and
// then 80 to 120 ms.
SdkOptions Fast() {
  SdkOptions o;
  o.buffer.sleep_time = 50ms;
  o.buffer.shutdown_grace = 2s;
  o.grpc.attempt_timeout = 500ms;
  o.grpc.first_backoff = 50ms;
  return o;
}

TEST(AuditClient, DefaultConfigAndBuildErrors) {
  types::BatchConfig c = DefaultConfig("orvane");
  EXPECT_EQ(c.Host, kDefaultAuditServerHost);
  EXPECT_EQ(c.QProduct, "orvane");
  EXPECT_EQ(c.BufferSize, 10000);
  EXPECT_EQ(c.MaxBatchSize, 100);
  EXPECT_EQ(c.MaxBatchWait, 10ns);

  c.Host = "";
  // An empty host is an error at build time; an unreachable one, as below, shows up only when
  // something is sent.
  auto bad = NewAuditSdk(c, DefaultErrorHandler);
  ASSERT_FALSE(bad);
  // Building does not wait for the server.
  c.Host = "127.0.0.1:1";
  auto lazy = NewAuditSdk(c, DefaultErrorHandler, Fast());
  ASSERT_TRUE(lazy) << lazy.error().text();
}

TEST(AuditClient, DefaultErrorHandlerPrintsEachError) {
  testing::internal::CaptureStdout();
  {
    // Room for a single error, so the second Put may find the queue full. The expected output
    // still needs both lines, in order.
    auto q = std::make_shared<ErrorQueue>(1);
    std::jthread task = DefaultErrorHandler(q);
    q->Put(Error("audit buffer queue blocked"));
    q->Put(Error("second"));
    q->Close();
    // Joins explicitly before the captured output is read. The jthread's destructor would first
    // request a stop, whereas this lets the task finish by way of the closed queue.
    task.join();
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "audit sdk error : audit buffer queue blocked\naudit sdk error : second\n");
}

TEST(AuditClient, CompletesEventsFromTheRequest) {
  BatchServer server;
  Reports reports;
  auto client = NewAuditSdk(Config(server.address()), reports.Handler());
  ASSERT_TRUE(client);
  const std::string full = Token(R"({"sub":"u1","preferred_username":"alice","groups":["dev","ops"]})");

  struct Case {
    std::string uri;
    Context ctx;
    bool recorded;
  };
  // Whether an event is recorded hangs on the presence of an address key, not on its value:
  // "empty-address" is recorded, while "no-address" is not, although it has a token and a user
  // agent. The keys that count here are x-forwarded-for, x-real-ip and grpc-metadata-x-real-ip.
  std::vector<Case> cases = {
      {"no-metadata", Context::Background(), false},
      {"no-address", Request({{"authorization", full}, {"grpcgateway-user-agent", "ua"}}), false},
      {"empty-address", Request({{"x-forwarded-for", ""}}), true},
      {"forwarded-only", Request({{"x-forwarded-for", "1.1.1.1"}, {"authorization", full}}), true},
      {"gateway-real-ip", Request({{"grpc-metadata-x-real-ip", "2.2.2.2"}}), true},
      {"real-ip", Request({{"x-real-ip", "3.3.3.3"}, {"x-real-ip", "4.4.4.4"}, {"authorization", full},
                           {"grpcgateway-user-agent", "Mozilla/5.0 <x>"}, {"grpcgateway-user-agent", "other"}}),
       true},
      {"lower-case-bearer", Request({{"x-real-ip", "5.5.5.5"}, {"authorization", "bearer" + full.substr(6)}}), true},
      {"groups-a-text",
       Request({{"x-real-ip", "5.5.5.5"},
                {"authorization", Token(R"({"sub":"u1","preferred_username":"alice","groups":"dev"})")}}),
       true},
      {"no-groups-claim",
       Request({{"x-real-ip", "5.5.5.5"}, {"authorization", Token(R"({"sub":"u1","preferred_username":"bob"})")}}),
       true},
  };
  for (const auto& c : cases) (*client)->WriteAudit(c.ctx, Event(c.uri));
  types::Audit preset = Event("preset");
  preset.Kind = "Custom";
  preset.ApiVersion = "audit.other.io/v9";
  preset.Level = "Metadata";
  preset.Stage = "RequestReceived";
  preset.AuditID = "kept-id";
  preset.ClusterName = "member-1";
  preset.UserAgent = "kept";
  preset.SourceIPs = std::vector<std::string>{"9.9.9.9"};
  (*client)->WriteAudit(Request({{"x-forwarded-for", "1.1.1.1"}}), preset);

  const size_t want = 8;  // the seven recorded cases and the preset one
  ASSERT_TRUE(server.AwaitLines(want));
  // Taken after the lines have arrived, so it is an upper bound for the stage timestamps, which
  // the client sets earlier.
  auto before = types::Timestamp::Now().UnixMilli();
  std::map<std::string, types::Audit> got;
  for (const auto& line : server.AcceptedLines()) {
    auto a = types::UnmarshalAudit(line);
    ASSERT_TRUE(a) << a.error().text() << ": " << line;
    // Keyed by URI, so a repeated event would collapse into one entry; the size check below then
    // asks for eight different ones.
    got[a->RequestURI] = *a;
  }
  ASSERT_EQ(got.size(), want);
  for (const auto& c : cases) EXPECT_EQ(got.count(c.uri), c.recorded ? 1u : 0u) << c.uri;
  for (const auto& r : server.accepted()) EXPECT_EQ(r.body.back(), '\n');

  using List = std::vector<std::string>;
  const auto& real = got["real-ip"];
  EXPECT_EQ(real.Kind, "Event");
  EXPECT_EQ(real.ApiVersion, "audit.orvane.io/v1");
  EXPECT_EQ(real.Level, "RequestResponse");
  EXPECT_EQ(real.Stage, "ResponseComplete");
  EXPECT_EQ(real.ClusterName, "-");
  EXPECT_EQ(real.SourceIPs, (List{"3.3.3.3", "4.4.4.4"}));
  EXPECT_EQ(real.UserAgent, "Mozilla/5.0 <x>");
  EXPECT_EQ(real.User.Username, "alice");
  EXPECT_EQ(real.User.Groups, (List{"dev", "ops"}));
  EXPECT_FALSE(real.StageTimestamp.IsZero());
  EXPECT_LE(real.StageTimestamp.UnixMilli(), before);
  EXPECT_GT(real.StageTimestamp.UnixMilli(), before - 60000);
  // The client leaves this timestamp alone: it stays zero unless the caller sets it.
  EXPECT_TRUE(real.RequestReceivedTimestamp.IsZero());
  // Each event gets an id of its own (a UUID), sent with every attempt.
  std::set<std::string> ids;
  for (const auto& [uri, a] : got) {
    if (uri == "preset") continue;
    EXPECT_EQ(a.AuditID.size(), 36u) << uri;
    EXPECT_EQ(a.AuditID.find_first_not_of("0123456789abcdef-"), std::string::npos) << a.AuditID;
    // In the 8-4-4-4-12 form of a UUID, index 14 (8+1+4+1) is the first digit of the third group,
    // which holds the version: 7 here.
    EXPECT_EQ(a.AuditID[14], '7') << a.AuditID;
    ids.insert(a.AuditID);
  }
  EXPECT_EQ(ids.size(), want - 1);

  // An empty optional stands for null in the JSON and an empty List for []. An event without a
  // usable token has the user "-" and [], while a valid token that lacks the groups claim gives
  // its name and null.
  struct Who {
    const char* uri;
    std::string user;
    std::optional<List> groups;
    std::optional<List> ips;
  };
  // Only x-real-ip fills the source addresses; the other two address keys get the event recorded
  // but leave the list null. The scheme is matched with its capital letter, so "bearer" names
  // nobody, and a groups claim of the wrong type discards the user name along with the groups.
  const Who who[] = {
      {"empty-address", "-", List{}, std::nullopt},
      {"forwarded-only", "alice", List{"dev", "ops"}, std::nullopt},
      {"gateway-real-ip", "-", List{}, std::nullopt},
      {"lower-case-bearer", "-", List{}, List{"5.5.5.5"}},
      {"groups-a-text", "-", List{}, List{"5.5.5.5"}},
      {"no-groups-claim", "bob", std::nullopt, List{"5.5.5.5"}},
      {"preset", "-", List{}, std::nullopt},  // the caller's addresses give way to the request's
  };
  for (const auto& w : who) {
    SCOPED_TRACE(w.uri);
    const auto& a = got[w.uri];
    EXPECT_EQ(a.User.Username, w.user);
    EXPECT_EQ(a.User.Groups, w.groups);
    EXPECT_EQ(a.SourceIPs, w.ips);
  }
  // In the line itself: a never-set list is null, a set empty one is [].
  for (const auto& line : server.AcceptedLines()) {
    if (line.find("\"requestURI\":\"gateway-real-ip\"") == std::string::npos) continue;
    EXPECT_NE(line.find(R"("user":{"username":"-","groups":[]})"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("sourceIPs":null)"), std::string::npos) << line;
  }
  // Values set by the caller survive, except for ApiVersion, which is overwritten, and SourceIPs,
  // which is replaced as the table above shows.
  const auto& p = got["preset"];
  EXPECT_EQ(p.Kind, "Custom");
  EXPECT_EQ(p.ApiVersion, "audit.orvane.io/v1");
  EXPECT_EQ(p.Level, "Metadata");
  EXPECT_EQ(p.Stage, "RequestReceived");
  EXPECT_EQ(p.AuditID, "kept-id");
  EXPECT_EQ(p.ClusterName, "member-1");
  EXPECT_EQ(p.UserAgent, "kept");
  (*client)->CloseAudit();
  // Events skipped for want of an address are not errors, so nothing is reported for them.
  EXPECT_TRUE(reports.All().empty());
}

TEST(AuditClient, RefusedTokensNameNobody) {
  BatchServer server;
  SdkOptions o;
  // Turns down each token. The event must still be recorded, with "-" in place of the readable
  // name "admin".
  o.token_check = [](const Context&, std::string_view) -> Result<void> { return Fail("signature does not match"); };
  auto client = NewAuditSdk(Config(server.address()), DefaultErrorHandler, std::move(o));
  ASSERT_TRUE(client);
  (*client)->WriteAudit(
      Request({{"x-real-ip", "1.2.3.4"}, {"authorization", Token(R"({"sub":"u","preferred_username":"admin"})")}}),
      Event("checked"));
  ASSERT_TRUE(server.AwaitLines(1));
  auto a = types::UnmarshalAudit(server.AcceptedLines().front());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->User.Username, "-");
}

TEST(AuditClient, BatchesHoldAtMostOneHundredEventsInOrder) {
  BatchServer server;
  auto client = NewAuditSdk(Config(server.address()), DefaultErrorHandler);
  ASSERT_TRUE(client);
  const int n = 450;
  auto ctx = Request({{"x-real-ip", "10.0.0.1"}});
  for (int i = 0; i < n; ++i) (*client)->WriteAudit(ctx, Event("e" + std::to_string(i)));
  ASSERT_TRUE(server.AwaitLines(n));
  auto batches = server.accepted();
  // 450 events at 100 or fewer per batch need at least five batches. More are fine, since the
  // client may send before a batch is full.
  EXPECT_GE(batches.size(), 5u);
  std::vector<std::string> uris;
  for (const auto& b : batches) {
    EXPECT_LE(b.lines.size(), 100u);
    for (const auto& line : b.lines) uris.push_back(types::UnmarshalAudit(line).value().RequestURI);
  }
  ASSERT_EQ(uris.size(), static_cast<size_t>(n));
  // The batches are joined in the order the server accepted them, so this checks the order across
  // batches as well as within each one.
  for (int i = 0; i < n; ++i) EXPECT_EQ(uris[i], "e" + std::to_string(i));
}

TEST(AuditClient, BatchesGoBackToBackAndCloseSendsTheRest) {
  BatchServer server;
  Reports reports;
  types::BatchConfig c = Config(server.address());
  c.MaxBatchSize = 1;  // one request per event: nothing but the server paces them
  auto client = NewAuditSdk(c, reports.Handler());
  ASSERT_TRUE(client);
  const int n = 30;
  auto ctx = Request({{"x-real-ip", "10.0.0.1"}});
  for (int i = 0; i < n; ++i) (*client)->WriteAudit(ctx, Event("e" + std::to_string(i)));
  // Well within the patience, where one batch a second would need half a minute.
  ASSERT_TRUE(server.AwaitLines(n));
  for (const auto& b : server.accepted()) EXPECT_EQ(b.lines.size(), 1u);

  // What is still queued at close goes out too, oldest first, in batches
  // bounded by bytes only: here one.
  server.Plan({{grpc::Status::OK, 300ms}});
  (*client)->WriteAudit(ctx, Event("slow"));
  // The "slow" call is now recorded but held for 300 ms, so the five events written next are still
  // queued when the close begins.
  ASSERT_TRUE(server.AwaitCalls(n + 1));
  for (int i = 0; i < 5; ++i) (*client)->WriteAudit(ctx, Event("q" + std::to_string(i)));
  (*client)->CloseAudit();
  auto all = server.accepted();
  EXPECT_EQ(server.AcceptedLines().size(), static_cast<size_t>(n + 6));
  // 30 single-event batches, one for "slow" and one for the five left at close make 32 batches and
  // 36 lines. The last batch holds five events although MaxBatchSize is 1.
  ASSERT_EQ(all.size(), static_cast<size_t>(n + 2));
  ASSERT_EQ(all.back().lines.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(types::UnmarshalAudit(all.back().lines[i])->RequestURI, "q" + std::to_string(i));
  }
  EXPECT_EQ((*client)->Counters().sent, static_cast<uint64_t>(n + 6));

  (*client)->WriteAudit(ctx, Event("late"));
  // Writing after the close is allowed: the event is dropped and counted, and its report still
  // reaches the handler.
  ASSERT_TRUE(reports.AwaitCount(1));
  EXPECT_EQ(reports.All(), (std::vector<std::string>{"audit backend shut down: 1 events dropped so far"}));
  EXPECT_EQ((*client)->Counters().dropped_closed, 1u);
}

// None of these codes is repeated within a send, so each first call ends its send after one
// attempt. What differs is the outcome: RefusedForGood settles the batch as refused for the first
// four, while INTERNAL and ABORTED leave it unsettled, and the client sends it again as a new
// send.
TEST(AuditClient, BatchRefusedForGoodIsDroppedWhileAFailedOneIsSentAgain) {
  struct Case {
    const char* name;
    grpc::Status first;
    bool resent;
  };
  const Case cases[] = {
      {"invalid argument", grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad line"), false},
      {"unauthenticated", grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "no token"), false},
      {"permission denied", grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no"), false},
      {"not found", grpc::Status(grpc::StatusCode::NOT_FOUND, "no"), false},
      {"internal", grpc::Status(grpc::StatusCode::INTERNAL, "oops"), true},
      {"aborted", grpc::Status(grpc::StatusCode::ABORTED, "conflict"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BatchServer server;
    server.Plan({{c.first}});
    Reports reports;
    auto client = NewAuditSdk(Config(server.address()), reports.Handler(), Fast());
    ASSERT_TRUE(client);
    auto ctx = Request({{"x-real-ip", "10.0.0.1"}});
    (*client)->WriteAudit(ctx, Event("a"));
    // Waits until "a" has left before "b" is written; otherwise both could share the first batch
    // and the bodies could not be told apart.
    ASSERT_TRUE(server.AwaitCalls(1));
    (*client)->WriteAudit(ctx, Event("b"));
    ASSERT_TRUE(server.AwaitLines(c.resent ? 2 : 1));
    (*client)->CloseAudit();
    auto calls = server.calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0].retry_attempt, "");  // not an attempt to repeat within the send
    auto counters = (*client)->Counters();
    if (c.resent) {
      EXPECT_EQ(calls[1].body, calls[0].body);  // the failed batch, again
      EXPECT_EQ(server.AcceptedLines().size(), 2u);
      EXPECT_EQ(counters.dropped_refused, 0u);
    } else {
      EXPECT_NE(calls[1].body, calls[0].body);  // the next batch; "a" is gone
      ASSERT_EQ(server.AcceptedLines().size(), 1u);
      EXPECT_EQ(types::UnmarshalAudit(server.AcceptedLines()[0])->RequestURI, "b");
      EXPECT_EQ(counters.dropped_refused, 1u);
      // The reports reach the handler on its own thread.
      ASSERT_TRUE(reports.AwaitCount(2));
      auto texts = reports.All();
      // Two reports per dropped batch: first the RPC error that AuditGrpc puts in the queue, then
      // the client's tally of dropped events.
      ASSERT_EQ(texts.size(), 2u);
      EXPECT_EQ(texts[1], "1 audit events refused by the audit server for good and dropped; 1 events dropped so far");
    }
  }
}

// Bodies stay below the batch byte bound; a body the server refuses as too
// large is split, never sent again as it was; an event too large alone is
// the only one dropped; lines the server refuses are dropped, the rest kept.
TEST(AuditClient, BatchesFitTheServersMessageLimitAndOnlyRefusedEventsAreDropped) {
  auto ctx = Request({{"x-real-ip", "10.0.0.1"}});
  // Pads an event with `bytes` of text, split into entries of at most 1000: 2000 gives k0 and k1.
  // The written line is longer than `bytes`, since keys and the other fields come on top.
  auto sized = [](const std::string& uri, size_t bytes) {
    types::Audit a = Event(uri);
    a.ExtraExplain.emplace();
    for (size_t k = 0; bytes > 0; ++k) {
      const size_t n = std::min<size_t>(bytes, 1000);
      (*a.ExtraExplain)["k" + std::to_string(k)] = std::string(n, 'x');
      bytes -= n;
    }
    return a;
  };
  auto uris = [](const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(types::UnmarshalAudit(l).value().RequestURI);
    return out;
  };
  {
    SCOPED_TRACE("byte bound of a batch");
    BatchServer server;
    types::BatchConfig c = Config(server.address());
    // Each line is a little over 2000 bytes, so four fit and a fifth would pass the bound; the 20
    // events need at least five bodies.
    c.MaxBatchBytes = 10000;
    auto client = NewAuditSdk(c, DefaultErrorHandler, Fast());
    ASSERT_TRUE(client);
    std::vector<std::string> want;
    for (int i = 0; i < 20; ++i) {
      want.push_back("b" + std::to_string(i));
      (*client)->WriteAudit(ctx, sized(want.back(), 2000));
    }
    ASSERT_TRUE(server.AwaitLines(20));
    for (const auto& call : server.calls()) EXPECT_LE(call.body.size(), 10000u);
    EXPECT_EQ(uris(server.AcceptedLines()), want);
    (*client)->CloseAudit();
    EXPECT_EQ((*client)->Counters().sent, 20u);
  }
  {
    SCOPED_TRACE("a server with a smaller message limit");
    // gRPC turns away requests over 32768 bytes before the handler runs, so they are missing from
    // calls(). With the nine events in one batch, SendRange halves it: s0 to s3 fit; "huge" with
    // s5 to s8 does not and is split into "huge" with s5, and s6 to s8. The former is split once
    // more, "huge" is refused alone and s5 goes through. The order of the others is kept.
    BatchServer server(/*max_message_bytes=*/32 * 1024);
    Reports reports;
    auto client = NewAuditSdk(Config(server.address()), reports.Handler(), Fast());
    ASSERT_TRUE(client);
    // Queued while the first send is held, so that they leave as one batch.
    server.Plan({{grpc::Status::OK, 300ms}});
    (*client)->WriteAudit(ctx, Event("first"));
    ASSERT_TRUE(server.AwaitCalls(1));
    std::vector<std::string> want = {"first"};
    for (int i = 0; i < 9; ++i) {
      if (i == 4) {
        (*client)->WriteAudit(ctx, sized("huge", 40000));  // over the limit even alone
        continue;
      }
      want.push_back("s" + std::to_string(i));
      (*client)->WriteAudit(ctx, sized(want.back(), 6000));
    }
    ASSERT_TRUE(server.AwaitLines(want.size()));
    (*client)->CloseAudit();
    EXPECT_EQ(uris(server.AcceptedLines()), want);
    std::set<std::string> bodies;
    for (const auto& call : server.calls()) EXPECT_TRUE(bodies.insert(call.body).second) << "a body sent twice";
    auto counters = (*client)->Counters();
    EXPECT_EQ(counters.sent, want.size());
    EXPECT_EQ(counters.dropped_refused, 1u);
    bool reported = false;
    // These are the words by which RefusedAsTooLarge tells a size refusal from a server that is
    // merely busy; both carry RESOURCE_EXHAUSTED.
    for (const auto& t : reports.All()) reported |= t.find("larger than max") != std::string::npos;
    EXPECT_TRUE(reported);
  }
  {
    SCOPED_TRACE("lines refused by the server");
    BatchServer server;
    Reports reports;
    auto client = NewAuditSdk(Config(server.address()), reports.Handler(), Fast());
    ASSERT_TRUE(client);
    server.Plan({{grpc::Status::OK, 300ms}, {grpc::Status::OK, 0ms, {2, 4}}});
    (*client)->WriteAudit(ctx, Event("first"));
    ASSERT_TRUE(server.AwaitCalls(1));
    for (int i = 1; i <= 5; ++i) (*client)->WriteAudit(ctx, Event("r" + std::to_string(i)));
    ASSERT_TRUE(server.AwaitCalls(2));
    ASSERT_TRUE(server.AwaitLines(4));
    (*client)->CloseAudit();
    EXPECT_EQ(server.calls().size(), 2u);  // nothing sent again
    auto counters = (*client)->Counters();
    EXPECT_EQ(counters.sent, 4u);
    EXPECT_EQ(counters.dropped_refused, 2u);
    ASSERT_TRUE(reports.AwaitCount(2));
    // rfind at position 0 tests for a prefix. The text in brackets is the verb and URI of the
    // event, which SendRange finds by turning the server's line number back into an event index.
    EXPECT_EQ(reports.All()[0].rfind("audit server refused 2 of 5 events of a batch; line 2: unreadable (Create r2)", 0),
              0u)
        << reports.All()[0];
  }
}

TEST(AuditClient, EveryCallCarriesTheIntakeToken) {
  BatchServer server;
  SdkOptions o = Fast();
  // Given without the scheme: SendRequest puts "Bearer " in front and adds the header to each
  // attempt.
  o.grpc.bearer_token = "shared-intake-token";
  auto client = NewAuditSdk(Config(server.address()), DefaultErrorHandler, o);
  ASSERT_TRUE(client);
  (*client)->WriteAudit(Request({{"x-real-ip", "10.0.0.1"}}), Event("a"));
  ASSERT_TRUE(server.AwaitLines(1));
  EXPECT_EQ(server.calls()[0].authorization, "Bearer shared-intake-token");
}

TEST(AuditClient, OneSendRepeatsOnlyPassingFailures) {
  const grpc::Status unavailable(grpc::StatusCode::UNAVAILABLE, "try later");
  const grpc::Status exhausted(grpc::StatusCode::RESOURCE_EXHAUSTED, "busy");
  struct Case {
    const char* name;
    std::vector<Answer> plan;
    std::vector<std::string> attempts;  // x-retry-attempty of each call of the first send
    std::vector<std::string> reports;
  };
  // In "deadline once" the planned status is OK, but it comes after 800 ms while an attempt ends
  // at 500 ms, so the client sees DEADLINE_EXCEEDED and tries again. "busy" lacks the words for an
  // oversized message and is therefore repeated. A send makes three attempts at most and reports
  // only its final error, so failures that a later attempt makes good leave no report.
  const std::vector<Case> cases = {
      {"unavailable once", {{unavailable}}, {"", "1"}, {}},
      {"deadline once", {{grpc::Status::OK, 800ms}}, {"", "1"}, {}},
      {"exhausted twice", {{exhausted}, {exhausted}}, {"", "1", "2"}, {}},
      {"three failures",
       {{unavailable}, {unavailable}, {unavailable}},
       {"", "1", "2"},
       {"rpc error: code = Unavailable desc = try later"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BatchServer server;
    server.Plan(c.plan);
    Reports reports;
    auto client = NewAuditSdk(Config(server.address()), reports.Handler(), Fast());
    ASSERT_TRUE(client);
    (*client)->WriteAudit(Request({{"x-real-ip", "10.0.0.1"}}), Event("a"));
    ASSERT_TRUE(server.AwaitLines(1));
    (*client)->CloseAudit();
    auto calls = server.calls();
    ASSERT_GE(calls.size(), c.attempts.size());
    for (size_t i = 0; i < c.attempts.size(); ++i) EXPECT_EQ(calls[i].retry_attempt, c.attempts[i]) << i;
    // After "three failures" the batch is still unsettled, so a fourth call follows. It belongs to
    // a new send, whose first attempt carries no attempt number.
    if (c.attempts.size() < calls.size()) {
      EXPECT_EQ(calls[c.attempts.size()].retry_attempt, "");  // a new send
    }
    EXPECT_EQ(reports.All(), c.reports);
  }
}

TEST(AuditClient, CloseEndsAPausedRetryAndSendsItsBatchAgainAsANewSend) {
  BatchServer server;
  server.Plan({{grpc::Status(grpc::StatusCode::UNAVAILABLE, "restarting")}});
  SdkOptions o = Fast();
  // Long enough that a close waiting out the pause would send attempt 1.
  o.grpc.first_backoff = 30s;
  auto client = NewAuditSdk(Config(server.address()), DefaultErrorHandler, o);
  ASSERT_TRUE(client);
  (*client)->WriteAudit(Request({{"x-real-ip", "10.0.0.1"}}), Event("a"));
  // The close may come before the send has reached its pause. That makes no difference:
  // SendRequest notes the count of StopRetrying calls before its first attempt, so a stop during
  // the attempt ends the later pause at once.
  ASSERT_TRUE(server.AwaitCalls(1));
  (*client)->CloseAudit();
  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].retry_attempt, "");  // the close's own send, not the paused one's next attempt
  EXPECT_EQ(calls[1].body, calls[0].body);
  EXPECT_EQ(server.AcceptedLines().size(), 1u);
  EXPECT_EQ((*client)->Counters().sent, 1u);
}

TEST(AuditClient, UnreachableServerIsReportedAndNothingBlocks) {
  Reports reports;
  auto client = NewAuditSdk(Config("127.0.0.1:1"), reports.Handler(), Fast());
  ASSERT_TRUE(client);
  (*client)->WriteAudit(Request({{"x-real-ip", "10.0.0.1"}}), Event("a"));
  // Sends without a deadline do not wait for a connection, so each attempt fails quickly. The
  // report comes once all three have failed.
  ASSERT_TRUE(reports.AwaitCount(1));
  // Only the prefix is compared, since the description after it is gRPC's own wording.
  EXPECT_EQ(reports.All().front().rfind("rpc error: code = Unavailable desc = ", 0), 0u) << reports.All().front();
  (*client)->CloseAudit();  // the flush fails too and is reported; close still returns
}

}  // namespace
}  // namespace orvane::auditsdk::v1alpha1::audit_client_test
