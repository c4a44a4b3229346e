// Deliveries end to end: events published on an exchange, matched against
// webhooks in the real stores (both engines), sent to real receivers on
// loopback (allow-listed), one record stored per delivery. Receivers that
// answer, refuse, hang, talk garbage or answer too much; hostile values;
// refused targets; client scoping; many events at once; shutdown.
#include "internal/service/webhook_service/webhook_notificator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "internal/repository/webhook_db.h"
#include "internal/service/webhook_service/event_exchange.h"
#include "pkg/http/client.h"
#include "pkg/http/server.h"
#include "test/support/migrated_database_test.h"

namespace orvane::service::webhook_service {
namespace webhook_notificator_db_test {
namespace {

using namespace std::chrono_literals;
using domain::StringJSON;
using domain::Webhook;
using domain::WebhookRecord;

// A receiver on loopback that keeps every request it gets.
class Receiver {
 public:
  // `answer` decides the reply; the default answers 200 "ok".
  explicit Receiver(std::function<void(const http::Request&, http::ResponseWriter&)> answer = nullptr)
      : answer_(std::move(answer)), server_([this](const http::Request& r, http::ResponseWriter& w) {
          {
            // The lock covers only the push: it is released before the answer runs, so a handler
            // that hangs blocks neither other requests nor Requests().
            std::lock_guard lock(mu_);
            requests_.push_back(r);
          }
          // The request is already stored here, so a test can count one whose answer is still held
          // back.
          if (answer_) return answer_(r, w);
          w.Reply(200, "text/plain", "ok");
        }) {
    // Port 0 lets the system pick a free port; Base() reads the chosen one back from the server.
    EXPECT_TRUE(server_.Listen("127.0.0.1", 0));
    server_.Start();
  }
  ~Receiver() { server_.Shutdown(500ms); }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::vector<http::Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::function<void(const http::Request&, http::ResponseWriter&)> answer_;
  mutable std::mutex mu_;
  std::vector<http::Request> requests_;
  // Declared last, so it is destroyed first: the handler uses the members above, which must
  // outlive the server.
  http::Server server_;
};

// A TCP listener on loopback that answers every connection with `reply`
// (possibly nothing) and closes it; counts the connections.
class RawListener {
 public:
  // The address is left with port 0, so bind picks a free port and getsockname tells which.
  // Listening starts before the task does, so a client may connect as soon as the constructor
  // returns.
  explicit RawListener(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    task_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        // Blocks without looking at the stop token; the destructor's shutdown of the socket makes
        // it fail, and the task then returns.
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        // Counted before anything is read or sent, so a connection closed without a reply still
        // counts as an attempt.
        ++connections_;
        char buf[4096];
        (void)::recv(c, buf, sizeof buf, 0);
        // MSG_NOSIGNAL turns a write to a connection the client has already closed into an error
        // instead of a SIGPIPE that would end the test process.
        if (!reply_.empty()) (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  // Requesting the stop does not wake a blocked accept, so the socket is shut down as well. The
  // task is joined after this body, when task_ is destroyed.
  ~RawListener() {
    task_.request_stop();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Connections() const { return connections_.load(); }

 private:
  std::string reply_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  // Last member, so it is joined before the counter and the reply it uses are destroyed.
  std::jthread task_;
};

// Polls `f` every 5 ms until it holds or the limit passes. The limit costs time only when the
// condition fails to come true.
template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One more look after the deadline, for a condition that came true during the last sleep.
  return f();
}

// An empty `client` makes an event for every client, since the matcher then skips its client
// check. The time is fixed so that a record's EventTime can be compared exactly.
domain::WebhookEvent UserEvent(const std::string& action, nlohmann::json data, std::string client = "") {
  domain::WebhookEvent e;
  e.Time = types::Time::NewTimeMS(1'700'000'000'000);
  e.ResourceType = "user";
  e.Action = action;
  e.Data = std::move(data);
  e.ClientId = std::move(client);
  return e;
}

// Runs the whole path for one database engine: a test stores webhooks with Hook, calls Start,
// publishes on exchange_, and reads the outcome back from the record store with AwaitRecords.
class NotificatorTest : public testsupport::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the stores would be built on a database that is not ready.
    if (HasFatalFailure()) return;
    hooks_ = std::make_shared<repository::WebhookDBRepository>(db_);
    records_ = std::make_shared<repository::WebhookRecordDBRepository>(db_, 7);
    exchange_ = std::make_shared<exchange>();
  }
  // Ends every task while the fixture is still whole: the sleep hook uses mu_ and waits_, which
  // are declared after notificator_ and so destroyed before it. Harmless after a test's own
  // Shutdown, as later calls do nothing.
  void TearDown() override {
    if (notificator_) notificator_->Shutdown();
  }

  // Starts the notificator; only 127.0.0.1 is allow-listed. Waits between
  // attempts are recorded, not slept, unless `realWaits`.
  void Start(NotificatorOptions o = {}, bool realWaits = false) {
    // Replaces whatever list the caller gave, so a test that needs other hosts builds the
    // notificator itself.
    o.allowedHosts = {"127.0.0.1"};
    if (!realWaits) {
      // With this hook set, Step has the next attempt due at once, so retries cost no waiting time
      // and the test can check the waits that were asked for.
      o.delivery.sleep = [this](std::chrono::milliseconds d) {
        // Sender threads call the hook while the test thread reads or clears the list.
        std::lock_guard lock(mu_);
        waits_.push_back(d);
      };
    }
    notificator_ = std::make_unique<WebhookNotificator>(exchange_, hooks_, records_, std::move(o));
  }

  // Stores a webhook for "user" events and returns it with the Id the tests compare records
  // against. It may be called before or after Start, because the matcher looks the webhooks up for
  // each event.
  Webhook Hook(std::string url, std::string action = "CREATE", std::string client = "client-a",
               std::string method = "POST", std::string params = "{}", std::string headers = "{}") {
    Webhook w;
    // Must come before the next line, which moves `client` away.
    w.Name = "hook-" + client;
    w.ClientId = std::move(client);
    w.ResourceType = "user";
    w.Action = std::move(action);
    w.Url = std::move(url);
    w.Method = std::move(method);
    w.RequestParameter = StringJSON(std::move(params));
    w.Headers = StringJSON(std::move(headers));
    auto r = hooks_->CreateWebhook(Context::Background(), w);
    EXPECT_TRUE(r) << r.error().text();
    return w;
  }

  std::vector<WebhookRecord> Records(const std::string& client = "client-a") {
    auto page = records_->ListWebhookRecordsByClientId(Context::Background(), client, "", 0, 1, -1);
    EXPECT_TRUE(page) << page.error().text();
    return page ? page->Records : std::vector<WebhookRecord>{};
  }
  // Waits for at least `n` records, so a test that needs exactly `n` checks the size itself. A
  // record is stored once its delivery has ended, so no further attempt of that delivery follows.
  // On a time-out the test is marked failed and the records found so far are returned.
  std::vector<WebhookRecord> AwaitRecords(size_t n, const std::string& client = "client-a") {
    std::vector<WebhookRecord> got;
    // The predicate assigns `got` at each poll, so the list returned is the one that met the
    // condition.
    EXPECT_TRUE(Eventually([&] { return (got = Records(client)).size() >= n; })) << got.size() << " of " << n;
    return got;
  }
  std::vector<std::chrono::milliseconds> Waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

  std::shared_ptr<repository::WebhookDBRepository> hooks_;
  std::shared_ptr<repository::WebhookRecordDBRepository> records_;
  std::shared_ptr<exchange> exchange_;
  std::unique_ptr<WebhookNotificator> notificator_;
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> waits_;
};

TEST_P(NotificatorTest, DeliversTheRenderedRequestAndRecordsIt) {
  Receiver rx;
  // Covers a placeholder with inner spaces, one without, and a key the event does not have.
  Webhook w = Hook(rx.Base() + "/hook?id={{$$ .ID $$}}&name={{$$.Name$$}}&gone={{$$.Gone$$}}", "CREATE", "client-a",
                   "POST", R"({"id":"{{$$.ID$$}}","about":"{{$$.Description$$}}","groups":"{{$$.Groups$$}}"})",
                   R"({"x-token":"t-1"})");
  Start();
  // Hostile values: they must stay values.
  const std::string name = "ann&admin=1#x";
  // Pasted unescaped into the JSON template, this would close the string and add an "admin"
  // member; the body check below shows that it stays one value.
  const std::string about = R"(hi","admin":true,"x":"<b>)";
  ASSERT_TRUE(exchange_->Publish(UserEvent("CREATE", {{"ID", "u-1"}, {"Name", name}, {"Description", about},
                                                      {"Groups", {"g1", "g2"}}})));
  auto recs = AwaitRecords(1);
  ASSERT_EQ(recs.size(), 1u);
  auto reqs = rx.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const http::Request& got = reqs[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.path, "/hook");
  // Each value is escaped as one query value: & becomes %26, = becomes %3D and # becomes %23, so
  // `name` cannot add a parameter or start a fragment. The missing key renders as "<no value>",
  // with its space as a plus sign.
  EXPECT_EQ(got.query, "id=u-1&name=ann%26admin%3D1%23x&gone=%3Cno+value%3E");
  EXPECT_EQ(got.headers.First("x-token"), "t-1");
  EXPECT_EQ(got.headers.First("user-agent"), "orvane/webhook");
  EXPECT_EQ(got.headers.First("content-type"), "application/json");
  auto body = nlohmann::json::parse(got.body);
  // Parsing restores the hostile text exactly and finds no extra member. The array arrives as the
  // text "[g1 g2]", because the placeholder stands inside a JSON string.
  EXPECT_EQ(body, nlohmann::json({{"id", "u-1"}, {"about", about}, {"groups", "[g1 g2]"}}));
  // Checked on the raw text, since parsing would turn the escapes back into angle brackets.
  EXPECT_NE(got.body.find("\\u003cb\\u003e"), std::string::npos) << got.body;

  const WebhookRecord& r = recs[0];
  EXPECT_EQ(r.WebhookId, w.Id);
  EXPECT_EQ(r.WebhookName, "hook-client-a");
  EXPECT_EQ(r.Url, w.Url);  // the template, not the rendered URL
  EXPECT_EQ(r.StatusCode, 200);
  EXPECT_EQ(r.ErrMessage, "");
  EXPECT_EQ(r.EventTime.UnixMS(), 1'700'000'000'000);
  // EventData holds the rendered parameters, not the data of the published event.
  EXPECT_EQ(nlohmann::json::parse(r.EventData.text()), body);
  auto request = nlohmann::json::parse(r.Request.text());
  EXPECT_EQ(request["Method"], "POST");
  // The request snapshot keeps the rendered URL, while the record's own Url keeps the template.
  EXPECT_EQ(request["Url"], rx.Base() + "/hook?" + got.query);
  EXPECT_EQ(request["Host"], "127.0.0.1");
  // Headers and Body are JSON texts stored as strings, so they are parsed a second time. A header
  // name maps to a list of values and is kept as X-Token although the webhook wrote x-token.
  EXPECT_EQ(nlohmann::json::parse(request["Headers"].get<std::string>())["X-Token"], nlohmann::json({"t-1"}));
  EXPECT_EQ(nlohmann::json::parse(request["Body"].get<std::string>()), body);
  auto response = nlohmann::json::parse(r.Response.text());
  EXPECT_EQ(response["Status"], "200 OK");
  EXPECT_EQ(response["Proto"], "HTTP/1.1");
  EXPECT_EQ(response["Body"], "ok");
  // A loopback answer may take less than the unit measured, so zero is valid.
  EXPECT_GE(response["TimeDuration"].get<int64_t>(), 0);
  // Key order of the snapshot is its field order.
  EXPECT_LT(r.Response.text().find("\"Status\""), r.Response.text().find("\"CreatedAt\""));
}

// One event matches five webhooks that differ in method, content type or path. Three are sent and
// two end before sending, yet all five leave a record.
TEST_P(NotificatorTest, MethodsBodiesAndStatusOutcomes) {
  Receiver rx([](const http::Request& r, http::ResponseWriter& w) {
    if (r.path == "/missing") return w.Reply(404, "text/plain", "no");
    w.Reply(200, "text/plain", "ok");
  });
  const std::string params = R"({"n":"{{$$.N$$}}","id":"{{$$.ID$$}}"})";
  Hook(rx.Base() + "/form", "UPDATE", "client-a", "PUT", params,
       R"({"Content-Type":"application/x-www-form-urlencoded"})");
  Hook(rx.Base() + "/get", "UPDATE", "client-a", "GET", params);
  Hook(rx.Base() + "/missing", "UPDATE", "client-a", "POST", params);
  Hook(rx.Base() + "/charset", "UPDATE", "client-a", "POST", params,
       R"({"Content-Type":"application/json; charset=utf-8"})");
  Hook(rx.Base() + "/method", "UPDATE", "client-a", "TRACE", params);
  Start();
  ASSERT_TRUE(exchange_->Publish(UserEvent("UPDATE", {{"ID", "a b"}, {"N", "1"}})));
  auto recs = AwaitRecords(5);
  std::map<std::string, WebhookRecord> byPath;
  // Keyed by the last path segment, such as "/form", because the records come in no fixed order.
  for (const auto& r : recs) byPath[r.Url.substr(r.Url.rfind('/'))] = r;
  std::map<std::string, http::Request> seen;
  for (const auto& q : rx.Requests()) seen[q.path] = q;

  EXPECT_EQ(seen["/form"].method, "PUT");
  // The fields are sorted by name, so `id` comes before `n` although the template lists `n` first,
  // and the space in "a b" becomes a plus sign.
  EXPECT_EQ(seen["/form"].body, "id=a+b&n=1");
  EXPECT_EQ(seen["/form"].headers.First("content-type"), "application/x-www-form-urlencoded");
  // A form body is not kept in the snapshot, whose Body is then the text "null"; the values are
  // still in EventData.
  EXPECT_EQ(nlohmann::json::parse(byPath["/form"].Request.text())["Body"], "null");
  EXPECT_EQ(seen["/get"].body, "");
  EXPECT_EQ(byPath["/get"].StatusCode, 200);
  // A GET sends no body, but its parameters are rendered and recorded all the same.
  EXPECT_EQ(nlohmann::json::parse(byPath["/get"].EventData.text())["id"], "a b");

  EXPECT_EQ(byPath["/missing"].StatusCode, 404);
  // The delivery got its answer, but a 404 still puts its status line into the error message.
  EXPECT_EQ(byPath["/missing"].ErrMessage, "404 Not Found");
  const auto all = rx.Requests();
  // Counted over the full list, because `seen` keeps one request per path and would hide a repeat.
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const http::Request& q) { return q.path == "/missing"; }),
            1);  // an answer is never retried

  EXPECT_FALSE(seen.contains("/charset"));
  // The whole header value is compared, so the charset parameter makes the type unknown and
  // nothing is sent.
  EXPECT_EQ(byPath["/charset"].ErrMessage, "unknown content-type: application/json; charset=utf-8");
  EXPECT_EQ(byPath["/charset"].StatusCode, 0);
  EXPECT_FALSE(seen.contains("/method"));
  EXPECT_EQ(byPath["/method"].ErrMessage, "unknown webhook method: TRACE");
  EXPECT_EQ(nlohmann::json::parse(byPath["/method"].Request.text())["Method"], "");
}

// The first webhook has its bad template in the URL, the second in the parameters; both must fail
// before any connection is made.
TEST_P(NotificatorTest, TemplateErrorsAreRecordedAndNothingIsSent) {
  Receiver rx;
  Hook(rx.Base() + "/{{$$ nope $$}}", "DELETE");
  Hook(rx.Base() + "/ok", "DELETE", "client-a", "POST", R"({"a":"{{$$ .X.Y(1) $$}}"})");
  Start();
  ASSERT_TRUE(exchange_->Publish(UserEvent("DELETE", {{"ID", "u"}})));
  auto recs = AwaitRecords(2);
  EXPECT_TRUE(rx.Requests().empty());
  for (const auto& r : recs) {
    EXPECT_EQ(r.StatusCode, 0);
    // rfind with position 0 finds a match only at the start, so this tests the prefix.
    EXPECT_EQ(r.ErrMessage.rfind("template: eventdata:", 0), 0u) << r.ErrMessage;
    EXPECT_EQ(r.EventData.text(), "{}");
    EXPECT_EQ(r.Response.text(), "{}");
  }
  // The parameter error stands twice: once from sending, once from recording.
  auto params_rec = std::find_if(recs.begin(), recs.end(), [](const WebhookRecord& r) { return r.Url.ends_with("/ok"); });
  ASSERT_NE(params_rec, recs.end());
  EXPECT_NE(params_rec->ErrMessage.find("; template: eventdata:"), std::string::npos) << params_rec->ErrMessage;
}

// No answer: closed port, a connection closed without a reply, garbage, a
// receiver that never answers. Each gets four attempts with the waits of the
// back-off between them, and a record with status 0 and the last error.
TEST_P(NotificatorTest, FailuresWithoutAnAnswerAreRetriedThenRecorded) {
  // A port nobody listens on.
  uint16_t closed_port;
  {
    http::Server s([](const http::Request&, http::ResponseWriter&) {});
    ASSERT_TRUE(s.Listen("127.0.0.1", 0));
    // The server listens just long enough to obtain a port; leaving the scope closes it, so later
    // connections to that port are refused.
    closed_port = s.port();
  }
  RawListener silent("");
  RawListener garbage("SPEAKING NO HTTP AT ALL\r\n\r\n");
  std::atomic<bool> release{false};
  Receiver hanging([&](const http::Request&, http::ResponseWriter& w) {
    while (!release && !w.Stopping()) std::this_thread::sleep_for(5ms);
    w.Reply(200, "text/plain", "late");
  });
  struct Case {
    std::string name;
    std::string base;
    // Null for the closed port, where nobody is there to count.
    std::function<int()> attempts;  // as the receiver counts them, when it can
  };
  const std::vector<Case> cases = {
      {"down", "http://127.0.0.1:" + std::to_string(closed_port), nullptr},
      {"closes", silent.Base(), [&] { return silent.Connections(); }},
      {"garbage", garbage.Base(), [&] { return garbage.Connections(); }},
      {"hangs", hanging.Base(), [&] { return static_cast<int>(hanging.Requests().size()); }},
  };
  NotificatorOptions o;
  // Keeps the hanging case short: four attempts of 300 ms are about 1.2 s.
  o.delivery.attemptTimeout = 300ms;
  Start(o);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      // The cases run one after another and each ends with its record stored, so the list then
      // holds the waits of the current case alone.
      waits_.clear();
    }
    // A client per case keeps its records apart from those of the other cases.
    Webhook w = Hook(c.base + "/x", "LOGIN", "client-" + c.name);
    ASSERT_TRUE(exchange_->Publish(UserEvent("LOGIN", {{"ID", "u"}})));
    auto recs = AwaitRecords(1, "client-" + c.name);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].StatusCode, 0);
    EXPECT_FALSE(recs[0].ErrMessage.empty());
    auto response = nlohmann::json::parse(recs[0].Response.text());
    EXPECT_EQ(response["Status"], "");
    EXPECT_EQ(response["Headers"], "{}");
    if (c.attempts) {
      // One first attempt and the default three retries.
      EXPECT_EQ(c.attempts(), 4);
    }
    auto waits = Waits();
    // There is one wait between two attempts and none after the last, so four attempts give three.
    ASSERT_EQ(waits.size(), 3u);
    EXPECT_EQ(waits[0], 100ms);
    EXPECT_GE(waits[1], 100ms);
    EXPECT_LT(waits[1], 200ms);
    EXPECT_GE(waits[2], 200ms);
    EXPECT_LT(waits[2], 400ms);
    // Without this, the next LOGIN event would match this webhook too, and its retries would add
    // waits to the next case.
    ASSERT_TRUE(hooks_->DeleteWebhook(Context::Background(), w.Id));
  }
  // Lets the handlers still held in the hanging receiver finish.
  release = true;
  auto hung = Records("client-hangs");
  ASSERT_EQ(hung.size(), 1u);
  EXPECT_NE(hung[0].ErrMessage.find("deadline"), std::string::npos) << hung[0].ErrMessage;
}

TEST_P(NotificatorTest, AnOversizedAnswerIsCutAtTheBound) {
  // 4 << 20 is 4,194,304 bytes, far beyond the bound of 10,000 set below.
  Receiver rx([](const http::Request&, http::ResponseWriter& w) { w.Reply(200, "text/plain", std::string(4 << 20, 'z')); });
  Hook(rx.Base() + "/big", "LOGOUT");
  NotificatorOptions o;
  o.delivery.maxResponseBytes = 10'000;
  Start(o);
  ASSERT_TRUE(exchange_->Publish(UserEvent("LOGOUT", {{"ID", "u"}})));
  auto recs = AwaitRecords(1);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].StatusCode, 200);
  // The cut is no error: the status stays 200 and the record holds exactly the first 10,000 bytes.
  EXPECT_EQ(nlohmann::json::parse(recs[0].Response.text())["Body"].get<std::string>(), std::string(10'000, 'z'));
}

TEST_P(NotificatorTest, TargetsOutsideTheAllowListAreRefusedAndRecorded) {
  Receiver rx;
  // Keeps the colon, giving for example ":40123", ready to follow a host.
  const std::string port = rx.Base().substr(rx.Base().rfind(':'));
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"http://127.0.0.2" + port + "/", "127.0.0.2, a loopback address"},
      {"http://169.254.169.254/latest/meta-data/", "a link-local address"},
      {"http://10.0.0.1/", "a private address"},
      {"http://[::1]" + port + "/", "a loopback address"},
      {"gopher://127.0.0.1/", "unsupported scheme"},
  };
  for (const auto& [url, _] : refused) Hook(url, "LOGIN");
  Start();
  ASSERT_TRUE(exchange_->Publish(UserEvent("LOGIN", {{"ID", "u"}})));
  auto recs = AwaitRecords(refused.size());
  EXPECT_TRUE(rx.Requests().empty());
  EXPECT_TRUE(Waits().empty());  // a refusal is final
  for (const auto& [url, text] : refused) {
    auto r = std::find_if(recs.begin(), recs.end(), [&](const WebhookRecord& x) { return x.Url == url; });
    ASSERT_NE(r, recs.end()) << url;
    EXPECT_EQ(r->StatusCode, 0) << url;
    EXPECT_NE(r->ErrMessage.find("webhook target refused"), std::string::npos) << r->ErrMessage;
    EXPECT_NE(r->ErrMessage.find(text), std::string::npos) << r->ErrMessage;
  }
}

// A name is resolved once, checked, and the connection goes to the checked
// address: the names here exist only in the test's resolver, so a request
// arrives only because the client used the pinned address.
TEST_P(NotificatorTest, NamesAreResolvedOnceAndPinned) {
  struct Case {
    const char* host;
    const char* address;
  };
  std::vector<Case> cases = {{"hooks.test", "127.0.0.1"}};
  http::Server probe([](const http::Request&, http::ResponseWriter& w) { w.Reply(200, "", ""); });
  // The probe only finds out whether ::1 can be bound; the case is left out on a host without it.
  if (probe.Listen("::1", 0)) cases.push_back({"six.test", "::1"});  // when the host has IPv6 loopback
  std::atomic<int> lookups{0};
  std::vector<std::unique_ptr<http::Server>> servers;
  std::mutex mu;
  std::vector<std::string> hosts;
  NotificatorOptions o;
  o.resolver = [&](const std::string& host) -> Result<std::vector<IPAddress>> {
    ++lookups;
    for (const auto& c : cases) {
      // The name gives the one address its server listens on.
      if (host == c.host) return std::vector<IPAddress>{*IPAddress::Parse(c.address)};
    }
    return Fail("lookup " + host + ": no such host");
  };
  for (const auto& c : cases) {
    auto& s = servers.emplace_back(std::make_unique<http::Server>([&](const http::Request& r, http::ResponseWriter& w) {
      std::lock_guard lock(mu);
      hosts.push_back(r.headers.First("host"));
      w.Reply(200, "text/plain", "ok");
    }));
    ASSERT_TRUE(s->Listen(c.address, 0));
    s->Start();
    Hook("http://" + std::string(c.host) + ":" + std::to_string(s->port()) + "/pinned", "LOGIN");
  }
  o.allowedHosts = {"127.0.0.1", "::1"};
  o.delivery.sleep = [](std::chrono::milliseconds) {};
  // Not through Start, which would replace the allow list and drop ::1.
  notificator_ = std::make_unique<WebhookNotificator>(exchange_, hooks_, records_, o);
  ASSERT_TRUE(exchange_->Publish(UserEvent("LOGIN", {{"ID", "u"}})));
  auto recs = AwaitRecords(cases.size());
  for (const auto& r : recs) EXPECT_EQ(r.StatusCode, 200) << r.Url << ": " << r.ErrMessage;
  // One lookup per delivery: a second one at connection time could return an address that was
  // never checked.
  EXPECT_EQ(lookups.load(), static_cast<int>(cases.size()));
  std::lock_guard lock(mu);
  ASSERT_EQ(hosts.size(), cases.size());
  for (const auto& s : servers) s->Shutdown(500ms);
}

TEST_P(NotificatorTest, EventsOfOneClientReachOnlyItsWebhooks) {
  Receiver rx;
  Hook(rx.Base() + "/a", "LOGIN", "client-a");
  Hook(rx.Base() + "/b", "LOGIN", "client-b");
  Start();
  ASSERT_TRUE(exchange_->Publish(UserEvent("LOGIN", {{"ID", "u"}}, "client-b")));
  ASSERT_TRUE(exchange_->Publish(UserEvent("LOGIN", {{"ID", "v"}})));  // a directory change: every client
  AwaitRecords(2, "client-b");
  AwaitRecords(1, "client-a");
  // The first event gives one request and the second gives two, one per client, so three in all.
  ASSERT_TRUE(Eventually([&] { return rx.Requests().size() == 3; }));
  std::multiset<std::string> paths;
  for (const auto& q : rx.Requests()) paths.insert(q.path);
  // A multiset, so that a doubled or missing delivery to one path shows.
  EXPECT_EQ(paths, (std::multiset<std::string>{"/a", "/b", "/b"}));
}

TEST_P(NotificatorTest, ManyEventsAtOnceGiveOneRecordPerEventAndWebhook) {
  Receiver rx;
  Webhook a = Hook(rx.Base() + "/a?id={{$$.ID$$}}", "CREATE", "client-a");
  Webhook b = Hook(rx.Base() + "/b?id={{$$.ID$$}}", "CREATE", "client-a");
  Start();
  constexpr int kEvents = 24;
  // Holds every publisher until all 24 threads are ready, so that the events are published as
  // nearly together as possible.
  std::latch go(kEvents);
  std::vector<std::jthread> publishers;
  for (int i = 0; i < kEvents; ++i) {
    publishers.emplace_back([&, i] {
      go.arrive_and_wait();
      EXPECT_TRUE(exchange_->Publish(UserEvent("CREATE", {{"ID", "u" + std::to_string(i)}})));
    });
  }
  // Destroying the jthreads joins them, so every event is published from here on.
  publishers.clear();
  auto recs = AwaitRecords(2 * kEvents);
  // Nothing more arrives later.
  notificator_->Shutdown();
  // Read again after the tasks have ended, so a surplus record stored late would break the exact
  // count.
  recs = Records();
  ASSERT_EQ(recs.size(), size_t{2 * kEvents});
  // 48 records with 48 distinct pairs of webhook and rendered URL mean that no event was recorded
  // twice for a webhook.
  std::set<std::pair<int64_t, std::string>> pairs;
  for (const auto& r : recs) {
    EXPECT_EQ(r.StatusCode, 200);
    pairs.emplace(r.WebhookId, nlohmann::json::parse(r.Request.text()).value("Url", ""));
  }
  EXPECT_EQ(pairs.size(), size_t{2 * kEvents});
  std::multiset<std::string> queries;
  for (const auto& q : rx.Requests()) queries.insert(q.path + "?" + q.query);
  ASSERT_EQ(queries.size(), size_t{2 * kEvents});
  for (int i = 0; i < kEvents; ++i) {
    EXPECT_EQ(queries.count("/a?id=u" + std::to_string(i)), 1u) << i;
    EXPECT_EQ(queries.count("/b?id=u" + std::to_string(i)), 1u) << i;
  }
  (void)a;
  (void)b;
}

// Shutdown delivers what is queued and waits for deliveries under way, so
// every queued delivery has its record when it returns.
TEST_P(NotificatorTest, ShutdownDrainsTheQueueAndStopsEveryTask) {
  std::atomic<bool> release{false};
  // Holds each answer until `release`; the check of Stopping lets the server shut down even if the
  // test ends early.
  Receiver rx([&](const http::Request&, http::ResponseWriter& w) {
    while (!release && !w.Stopping()) std::this_thread::sleep_for(2ms);
    w.Reply(200, "text/plain", "ok");
  });
  Hook(rx.Base() + "/slow?id={{$$.ID$$}}", "CREATE");
  NotificatorOptions o;
  // With a single sender, one delivery is held by the receiver and the other 29 stay in the queue.
  o.senders = 1;
  Start(o);
  constexpr int kEvents = 30;
  for (int i = 0; i < kEvents; ++i) ASSERT_TRUE(exchange_->Publish(UserEvent("CREATE", {{"ID", std::to_string(i)}})));
  // One delivery is held by the receiver, the others wait in the queue.
  ASSERT_TRUE(Eventually([&] { return notificator_->QueuedForTest() == kEvents - 1 && rx.Requests().size() == 1; }));
  // Shutdown blocks the test thread, so the release comes from another one; the 50 ms make it
  // likely that the drain has begun while a delivery is still held.
  std::jthread releaser([&] {
    std::this_thread::sleep_for(50ms);
    release = true;
  });
  notificator_->Shutdown();
  // No polling is needed: Shutdown returns after the senders are joined, and so after their
  // records are stored.
  EXPECT_EQ(Records().size(), size_t{kEvents});
  EXPECT_EQ(notificator_->QueuedForTest(), 0u);
  // Stopped: a later event is not delivered.
  ASSERT_TRUE(exchange_->Publish(UserEvent("CREATE", {{"ID", "late"}})));
  // That nothing is sent can only be seen by waiting a while; a delivered event would make the
  // count 31.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rx.Requests().size(), size_t{kEvents});
}

// A receiver that never answers: it listens but accepts nothing, so
// connections wait in the backlog (or, once that is full, never complete).
class HangingListener {
 public:
  // The kernel completes connections up to the backlog without any accept, so a client can connect
  // and send its request, then waits until its attempt times out.
  HangingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~HangingListener() { ::close(fd_); }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// One client's receiver hangs: the other clients' deliveries all arrive
// while it still hangs, the hanging webhook's deliveries that found its
// queue full are recorded as dropped and counted, and every event has one
// record per webhook.
TEST_P(NotificatorTest, AHangingReceiverHoldsOnlyItsShareAndEveryDropIsRecorded) {
  HangingListener hang;
  Receiver rx;
  Webhook hanging = Hook(hang.Base() + "/h?id={{$$.ID$$}}", "CREATE", "client-hang");
  Hook(rx.Base() + "/b?id={{$$.ID$$}}", "CREATE", "client-b");
  Hook(rx.Base() + "/c?id={{$$.ID$$}}", "CREATE", "client-c");
  metrics::Registry registry;
  NotificatorOptions o;
  o.registry = &registry;
  o.queues.perWebhook = 8;
  // Of the ten default senders the hanging webhook can hold two, which leaves eight for the
  // others.
  o.queues.sendersPerWebhook = 2;
  // Shorter than an attempt, so the shutdown can find deliveries still waiting and must record
  // them as not sent.
  o.shutdownDrain = 100ms;
  o.delivery.attemptTimeout = 500ms;
  // One attempt per delivery, so each hanging one ends after about 500 ms with its time-out as the
  // outcome.
  o.delivery.retries = 0;
  Start(o);

  // Events in small waves, each within the queue bound: the answering
  // receiver gets every wave while the hanging one holds its senders, whose
  // queue soon overflows.
  constexpr int kEvents = 200, kWave = 4;
  // 50 waves of 4 events. The hanging webhook has at most 2 deliveries under way and 8 waiting, so
  // unless time-outs free places in between, the third wave, which brings the total to 12, already
  // overflows.
  for (int sent = 0; sent < kEvents;) {
    for (int k = 0; k < kWave; ++k, ++sent) {
      ASSERT_TRUE(exchange_->Publish(UserEvent("CREATE", {{"ID", std::to_string(sent)}})));
    }
    // Two answering webhooks get every event, so 4 events sent mean 8 requests. Waiting here keeps
    // their queues within the bound of 8, so none of theirs is dropped.
    ASSERT_TRUE(Eventually([&] { return rx.Requests().size() == size_t{2} * sent; })) << rx.Requests().size();
  }

  // Every delivery to the answering receiver arrived, once.
  for (const char* client : {"client-b", "client-c"}) {
    auto recs = AwaitRecords(kEvents, client);
    ASSERT_EQ(recs.size(), size_t{kEvents}) << client;
    for (const auto& r : recs) EXPECT_EQ(r.StatusCode, 200) << r.ErrMessage;
  }
  std::multiset<std::string> queries;
  for (const auto& q : rx.Requests()) queries.insert(q.path + "?" + q.query);
  ASSERT_EQ(queries.size(), size_t{2 * kEvents});
  for (int i = 0; i < kEvents; ++i) {
    EXPECT_EQ(queries.count("/b?id=" + std::to_string(i)), 1u) << i;
    EXPECT_EQ(queries.count("/c?id=" + std::to_string(i)), 1u) << i;
  }

  // What the hanging webhook still holds at shutdown is recorded too.
  notificator_->Shutdown();
  auto hung = Records("client-hang");
  ASSERT_EQ(hung.size(), size_t{kEvents});
  size_t queueFull = 0, shutdown = 0, timedOut = 0;
  for (const auto& r : hung) {
    EXPECT_EQ(r.WebhookId, hanging.Id);
    EXPECT_EQ(r.StatusCode, 0);
    if (r.ErrMessage == "not delivered: dropped, the webhook's delivery queue is full") {
      ++queueFull;
    } else if (r.ErrMessage == "not delivered: dropped, the server shut down before it was sent") {
      ++shutdown;
    } else {
      EXPECT_FALSE(r.ErrMessage.empty());
      // Any other message: an attempt that timed out or a delivery stopped at the end of the
      // drain.
      ++timedOut;
    }
  }
  // The number dropped at shutdown depends on timing, so it is compared with the counter below but
  // not required to be above zero.
  EXPECT_GT(queueFull, 0u);
  EXPECT_GT(timedOut, 0u);
  // RecordDropped counts a refusal and stores its record in the same call, so the counter must
  // equal the number of records with that message.
  EXPECT_EQ(registry.CounterValueForTest(WebhookNotificator::kDroppedMetric, {{"reason", "webhook_queue_full"}}),
            static_cast<double>(queueFull));
  EXPECT_EQ(registry.CounterValueForTest(WebhookNotificator::kDroppedMetric, {{"reason", "shutdown"}}),
            static_cast<double>(shutdown));
}

INSTANTIATE_TEST_SUITE_P(Engines, NotificatorTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<testsupport::Engine>>);

}  // namespace
}  // namespace webhook_notificator_db_test
}  // namespace orvane::service::webhook_service
