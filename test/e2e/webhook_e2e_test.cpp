// Webhooks on a fresh system: the administrator subscribes a client
// application's webhooks over REST, the identity server reports a new user
// through its event intake, and each webhook's delivery is made and
// recorded: to a live receiver with the rendered URL, headers and body (a
// user's hostile names arriving as plain, escaped text), to a receiver that
// hangs up (retried, then a failed record), to a port where nothing listens,
// to a loopback address outside the allow-list and a private address, both
// refused without a connection and recorded, and through a broken template,
// which sends nothing and is recorded. The routes admit only holders of the
// client-application permissions and refuse bad input without storing it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "api/protogen/v1alpha1/webhook/webhook.grpc.pb.h"
#include "pkg/http/client.h"
#include "pkg/http/server.h"
#include "test/e2e/system_fixture.h"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;

constexpr char kWebhookEventSecret[] = "webhook-e2e-event-secret";
constexpr char kClient[] = "webhook-e2e-app";
// A delivery that never gets an answer takes four attempts of at most 3 s
// and the waits between them.
constexpr auto kDelivered = 30s;
// One controller-manager reconcile and one authorization snapshot build.
constexpr auto kWebhookRefresh = 30s;

// Records every request it receives and answers `status` (200 unless
// told) with a small JSON body.
class Receiver {
 public:
  explicit Receiver(const std::string& host, int status = 200)
      : server_([this, status](const http::Request& r, http::ResponseWriter& w) {
          {
            std::lock_guard l(mu_);
            got_.push_back(r);
          }
          w.Reply(status, "application/json", R"({"ok":true,"echo":"<&>"})");
        }) {
    auto listening = server_.Listen(host, 0);
    EXPECT_TRUE(listening) << listening.error().text();
    server_.Start();
    url_ = "http://" + host + ":" + std::to_string(server_.port());
  }
  ~Receiver() { server_.Shutdown(1000ms); }

  const std::string& url() const { return url_; }
  std::vector<http::Request> requests() const {
    std::lock_guard l(mu_);
    return got_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<http::Request> got_;
  http::Server server_;
  std::string url_;
};

// Accepts connections on loopback and closes each at once, without a byte
// of answer: every attempt ends without a response, so every one is retried.
class HangUp {
 public:
  HangUp() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        ++accepted_;
        ::close(c);
      }
    });
  }
  ~HangUp() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::jthread thread_;
};

// Accepts every connection and keeps it open without a byte of answer, as
// a receiver that hangs does: each attempt runs into its time limit.
class Hanging {
 public:
  Hanging() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0) held_.push_back(c);
      }
    });
  }
  ~Hanging() {
    thread_.request_stop();
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> held_;  // the accepting thread's alone until it ends
  std::jthread thread_;
};

// The query string's parameters, percent-decoded ("+" as a blank).
std::multimap<std::string, std::string> QueryOf(const std::string& query) {
  auto decode = [](std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        out += ' ';
      } else if (s[i] == '%' && i + 2 < s.size()) {
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  std::multimap<std::string, std::string> out;
  size_t start = 0;
  while (start <= query.size() && !query.empty()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string_view pair(query.data() + start, end - start);
    size_t eq = pair.find('=');
    out.emplace(decode(pair.substr(0, eq)), eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1)));
    start = end + 1;
  }
  return out;
}

class WebhookE2E : public SystemFixture {
 protected:
  void SetUp() override {
    SystemFixture::SetUp();
    api_env_["ORVANE_KEYCLOAK_EVENT_SECRET"] = kWebhookEventSecret;
    // Only the receivers' own address may be reached although it is loopback.
    extra_yaml_ += "webhook:\n  day: 7\n  allowedHosts:\n    - 127.0.0.1\n";
  }

  // Starts the system with the controller manager (which gives the
  // administrator the Admin role) and waits until the administrator is let
  // through to the webhook list.
  std::string StartAndWaitForAdmin() {
    StartSystem();
    if (HasFatalFailure()) return "";
    const std::string admin = AdminToken();
    const std::string list = Api(std::string("webhook?clientId=") + kClient);
    EXPECT_TRUE(Eventually([&] { return Send("GET", list, "", admin).status == 200; }, kWebhookRefresh)) << api_.Log();
    return admin;
  }

  // Subscribes a webhook of `client` (kClient by default) to user
  // creations; its id.
  int CreateWebhook(const std::string& admin, const std::string& name, const std::string& url,
                    const std::string& method, const std::string& headers, const std::string& parameters,
                    const std::string& client = kClient) {
    Json body{{"name", name},     {"clientId", client}, {"resourceType", "resource_type_user"},
              {"action", "action_create"}, {"url", url}, {"method", method},
              {"headers", headers}, {"requestParameter", parameters}};
    Reply r = Send("POST", Api("webhook"), body.dump(), admin);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), Json::object());
    Reply list = Send("GET", Api(std::string("webhook?clientId=") + client + "&search=" + name +
                                 "&page=1&pageSize=-1"),
                      "", admin);
    EXPECT_EQ(list.status, 200) << list.body;
    for (const auto& item : list.json().value("items", Json::array())) {
      if (item.value("name", "") == name) return item.value("id", 0);
    }
    ADD_FAILURE() << "webhook " << name << " not listed: " << list.body;
    return 0;
  }

  // The client's delivery records by webhook name.
  std::map<std::string, Json> Records(const std::string& admin, const std::string& filter = "") {
    Reply r = Send("GET", Api(std::string("webhook-record?clientId=") + kClient + "&page=1&pageSize=-1" + filter),
                   "", admin);
    std::map<std::string, Json> out;
    if (r.status != 200) return out;
    for (const auto& item : r.json().value("items", Json::array())) out[item.value("webhookName", "")] = item;
    return out;
  }
};

TEST_F(WebhookE2E, AUserCreatedThroughTheIdentityServerIsDeliveredAndRecorded) {
  Receiver receiver("127.0.0.1");
  Receiver outside("127.0.0.2");  // loopback, live, but not allow-listed
  HangUp hangup;
  const std::string down = "http://127.0.0.1:" + std::to_string(FreePort());
  const std::string admin = StartAndWaitForAdmin();
  if (HasFailure()) return;

  // Values that would add a query parameter, end the path, or add JSON
  // members if they were pasted in unescaped.
  const std::string hostileFirst = "a&admin=1#x y/../";
  const std::string hostileLast = R"(x","admin":true,"y":"<script>)";

  const int delivered = CreateWebhook(
      admin, "delivered", receiver.url() + "/hooks/created?user={{$$.Name$$}}&first={{$$.FirstName$$}}", "method_post",
      R"({"X-Hook":"e2e","Content-Type":"application/json"})",
      R"({"id":"{{$$.ID$$}}","name":"{{$$.Name$$}}","last":"{{$$.LastName$$}}","missing":"{{$$.Nothing$$}}"})");
  CreateWebhook(admin, "hung-up", hangup.url() + "/x", "method_put", "{}", R"({"id":"{{$$.ID$$}}"})");
  CreateWebhook(admin, "down", down + "/x", "method_get", "{}", "{}");
  CreateWebhook(admin, "outside-allow-list", outside.url() + "/x", "method_post", "{}", "{}");
  CreateWebhook(admin, "private", "http://10.255.255.1/x", "method_delete", "{}", "{}");
  // Templates are not checked when stored; a broken one fails its delivery.
  CreateWebhook(admin, "broken-template", receiver.url() + "/broken", "method_post", "{}", R"({"a":"{{$$.Name"})");
  ASSERT_GT(delivered, 0);

  // The single read names its client: another client's page finds nothing.
  Reply mine = Send("GET", Api("webhook/" + std::to_string(delivered) + "?clientId=" + kClient), "", admin);
  ASSERT_EQ(mine.status, 200) << mine.body;
  EXPECT_EQ(mine.json()["webhookInfo"]["method"], "method_post");
  EXPECT_EQ(mine.json()["webhookInfo"]["action"], "action_create");
  Reply foreign = Send("GET", Api("webhook/" + std::to_string(delivered) + "?clientId=another-app"), "", admin);
  EXPECT_EQ(foreign.status, 400) << foreign.body;
  EXPECT_EQ(foreign.json().value("message", ""), "record not found");
  EXPECT_EQ(Send("GET", Api("webhook/0?clientId=") + kClient, "", admin).status, 400);

  // A user of the product realm, reported by the identity server's listener.
  Json account{{"username", "webhook-e2e-user"}, {"enabled", true}, {"firstName", hostileFirst},
               {"lastName", hostileLast}, {"email", "hook@example.com"}};
  Reply made = Send("POST", Identity("/auth/admin/realms/orvane/users"), account.dump(), MasterToken());
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string location = made.headers["location"];
  const std::string userId = location.substr(location.find_last_of('/') + 1);
  Json event{{"realmId", "orvane"}, {"resourceType", "USER"}, {"operationType", "CREATE"},
             {"details", {{"userId", userId}}}};
  Reply posted = Send("POST", Api("keycloak-event"), event.dump(), "", "application/json",
                      {{"X-Orvane-Event-Secret", kWebhookEventSecret}});
  ASSERT_EQ(posted.status, 200) << posted.body;

  // The live receiver gets the rendered request.
  ASSERT_TRUE(Eventually([&] { return !receiver.requests().empty(); }, kDelivered)) << api_.Log();
  const http::Request got = receiver.requests().front();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.path, "/hooks/created");
  const auto query = QueryOf(got.query);
  EXPECT_EQ(query, (std::multimap<std::string, std::string>{{"first", hostileFirst}, {"user", "webhook-e2e-user"}}))
      << got.query;
  EXPECT_EQ(got.headers.First("X-Hook"), "e2e");
  EXPECT_EQ(got.headers.First("User-Agent"), "orvane/webhook");
  const Json body = Json::parse(got.body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << got.body;
  EXPECT_EQ(body,
            (Json{{"id", userId}, {"name", "webhook-e2e-user"}, {"last", hostileLast}, {"missing", "<no value>"}}))
      << got.body;

  // One record per delivery, each with its outcome.
  std::map<std::string, Json> records;
  ASSERT_TRUE(Eventually([&] { return (records = Records(admin)).size() == 6; }, kDelivered))
      << Send("GET", Api(std::string("webhook-record?clientId=") + kClient), "", admin).body << api_.Log();

  const Json& ok = records["delivered"];
  EXPECT_EQ(ok["statusCode"], 200);
  EXPECT_EQ(ok["status"], "response_successful");
  EXPECT_EQ(ok["method"], "method_post");
  EXPECT_EQ(ok["errMessage"], "");
  EXPECT_EQ(Json::parse(ok.value("eventData", ""), nullptr, false), body);
  const Json request = Json::parse(ok.value("request", ""), nullptr, false);
  EXPECT_TRUE(request.is_object()) << ok.dump();
  EXPECT_NE(ok.value("request", "").find("/hooks/created?user=webhook-e2e-user"), std::string::npos) << ok.dump();
  // The answer's snapshot comes as a JSON string holding a JSON object.
  const Json response = Json::parse(ok.value("response", "\"\""), nullptr, false);
  ASSERT_TRUE(response.is_string()) << ok.dump();
  EXPECT_TRUE(Json::parse(response.get<std::string>(), nullptr, false).is_object()) << response;
  EXPECT_NE(ok.value("requestedAt", "0"), "0");

  // No answer at all: four attempts, then one failed record.
  const Json& hung = records["hung-up"];
  EXPECT_EQ(hung["statusCode"], 0);
  EXPECT_EQ(hung["status"], "response_failed");
  EXPECT_NE(hung.value("errMessage", ""), "");
  EXPECT_EQ(hangup.accepted(), 4);

  const Json& refused = records["down"];
  EXPECT_EQ(refused["statusCode"], 0);
  EXPECT_EQ(refused["status"], "response_failed");
  EXPECT_EQ(refused["method"], "method_get");
  EXPECT_NE(refused.value("errMessage", ""), "");

  // Refused before connecting: nothing reached the live loopback receiver.
  for (const char* name : {"outside-allow-list", "private"}) {
    SCOPED_TRACE(name);
    const Json& r = records[name];
    EXPECT_EQ(r["statusCode"], 0);
    EXPECT_EQ(r["status"], "response_failed");
    EXPECT_NE(r.value("errMessage", ""), "") << r.dump();
  }
  EXPECT_NE(records["outside-allow-list"].value("errMessage", "").find("127.0.0.2"), std::string::npos)
      << records["outside-allow-list"].dump();
  EXPECT_NE(records["private"].value("errMessage", "").find("10.255.255.1"), std::string::npos)
      << records["private"].dump();
  EXPECT_TRUE(outside.requests().empty());

  const Json& broken = records["broken-template"];
  EXPECT_EQ(broken["statusCode"], 0);
  EXPECT_EQ(broken["status"], "response_failed");
  EXPECT_NE(broken.value("errMessage", ""), "") << broken.dump();
  EXPECT_EQ(receiver.requests().size(), 1u) << "nothing is sent for a broken template";

  // The status filter and the single read of a record.
  EXPECT_EQ(Records(admin, "&status=failed").size(), 5u);
  EXPECT_EQ(Records(admin, "&status=successful").size(), 1u);
  const std::string recordPath = "webhook-record/" + std::to_string(ok.value("id", 0));
  Reply one = Send("GET", Api(recordPath + "?clientId=" + kClient), "", admin);
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.json()["webhookRecordInfo"], ok);
  EXPECT_EQ(Send("GET", Api(recordPath + "?clientId=another-app"), "", admin).status, 400);
}

// A user name made of dots, created in the identity server itself, reaches
// a webhook whose address places the name in its path: the delivery is not
// sent (the receiver gets no request at all, let alone one for "/tail") and
// its record says why; the same name in the query arrives as a value. The
// API itself refuses such names where users and groups are created.
TEST_F(WebhookE2E, DotNamesInAnAddressPathAreNotSentAndAreRefusedAtCreation) {
  Receiver receiver("127.0.0.1");
  const std::string admin = StartAndWaitForAdmin();
  if (HasFailure()) return;
  ASSERT_GT(CreateWebhook(admin, "in-path", receiver.url() + "/hook/{{$$.Name$$}}/tail", "method_post", "{}", "{}"), 0);
  ASSERT_GT(CreateWebhook(admin, "in-query", receiver.url() + "/hook?u={{$$.Name$$}}#{{$$.Name$$}}", "method_post",
                          "{}", "{}"),
            0);

  const std::vector<std::string> names = {"..", "."};
  for (const auto& name : names) {
    Json account{{"username", name}, {"enabled", true}};
    Reply made = Send("POST", Identity("/auth/admin/realms/orvane/users"), account.dump(), MasterToken());
    ASSERT_EQ(made.status, 201) << made.body;
    const std::string location = made.headers["location"];
    Json event{{"realmId", "orvane"}, {"resourceType", "USER"}, {"operationType", "CREATE"},
               {"details", {{"userId", location.substr(location.find_last_of('/') + 1)}}}};
    Reply posted = Send("POST", Api("keycloak-event"), event.dump(), "", "application/json",
                        {{"X-Orvane-Event-Secret", kWebhookEventSecret}});
    ASSERT_EQ(posted.status, 200) << posted.body;
  }

  std::vector<Json> items;
  ASSERT_TRUE(Eventually([&] {
    Reply r = Send("GET", Api(std::string("webhook-record?clientId=") + kClient + "&page=1&pageSize=-1"), "", admin);
    items = r.status == 200 ? r.json().value("items", std::vector<Json>{}) : std::vector<Json>{};
    return items.size() == 2 * names.size();
  }, kDelivered)) << api_.Log();
  int notSent = 0;
  for (const auto& item : items) {
    if (item.value("webhookName", "") != "in-path") continue;
    ++notSent;
    EXPECT_EQ(item["statusCode"], 0) << item.dump();
    EXPECT_EQ(item["status"], "response_failed") << item.dump();
    EXPECT_EQ(item.value("errMessage", ""), "invalid webhook url: invalid path segment: a dot segment") << item.dump();
  }
  EXPECT_EQ(notSent, static_cast<int>(names.size()));
  std::multiset<std::string> values;
  for (const auto& got : receiver.requests()) {
    EXPECT_EQ(got.path, "/hook") << got.target;
    for (const auto& [key, value] : QueryOf(got.query)) values.insert(key + "=" + value);
  }
  EXPECT_EQ(values, (std::multiset<std::string>{"u=.", "u=.."}));

  // Where the API creates them, such names are refused.
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    Reply user = Send("POST", Api("users"), Json{{"name", name}, {"password", "Webhook-e2e-1"}}.dump(), admin);
    EXPECT_EQ(user.status, 400) << user.body;
    EXPECT_EQ(user.json().value("message", ""), "invalid CreateUserRequest.Name: value must not consist of dots only");
    Reply group = Send("POST", Api("groups"), Json{{"name", name}}.dump(), admin);
    EXPECT_EQ(group.status, 400) << group.body;
    EXPECT_EQ(group.json().value("message", ""), "invalid CreateGroupRequest.Name: value must not consist of dots only");
  }
}

// `clients` clients each have webhooks whose receivers do not serve them:
// two that hang, or two at a port where nothing listens (refused at once,
// retried) and two that answer 500; a third client's webhook answers. 150
// user creations: all 150 deliveries to the answering receiver arrive
// (with hanging receivers within 5 s of the last event, although the
// hanging ones alone could take every sender), and, once the API server has
// stopped, every delivery to the others has its record.
enum class Targets { kHanging, kRefusingAndFailing };

class WebhookIsolationE2E : public WebhookE2E {
 protected:
  void ServesTheAnsweringClientBeside(int clients, Targets targets = Targets::kHanging) {
    constexpr int kEvents = 150;
    Receiver receiver("127.0.0.1");
    Receiver failing("127.0.0.1", 500);
    Hanging hang;
    const std::string refusing = "http://127.0.0.1:" + std::to_string(FreePort());
    const std::string admin = StartAndWaitForAdmin();
    if (HasFailure()) return;
    // Per webhook: its id and whether its receiver answers (500).
    std::vector<std::pair<int, bool>> others;
    for (int c = 0; c < clients; ++c) {
      const std::string client = "unserved-app-" + std::to_string(c);
      std::vector<std::pair<std::string, bool>> bases;
      if (targets == Targets::kHanging) {
        bases = {{hang.url(), false}, {hang.url(), false}};
      } else {
        bases = {{refusing, false}, {refusing, false}, {failing.url(), true}, {failing.url(), true}};
      }
      for (size_t k = 0; k < bases.size(); ++k) {
        const std::string name = client + "-" + std::to_string(k);
        others.emplace_back(CreateWebhook(admin, name, bases[k].first + "/" + name + "?id={{$$.ID$$}}", "method_post",
                                          "{}", R"({"id":"{{$$.ID$$}}"})", client),
                            bases[k].second);
      }
    }
    ASSERT_GT(CreateWebhook(admin, "answers", receiver.url() + "/answers?id={{$$.ID$$}}", "method_post", "{}",
                            R"({"id":"{{$$.ID$$}}"})", "answering-app"),
              0);

    std::vector<std::string> users;
    const std::string master = MasterToken();
    for (int i = 0; i < kEvents; ++i) {
      Json account{{"username", "isolation-" + std::to_string(i)}, {"enabled", true}};
      Reply made = Send("POST", Identity("/auth/admin/realms/orvane/users"), account.dump(), master);
      ASSERT_EQ(made.status, 201) << made.body;
      const std::string location = made.headers["location"];
      users.push_back(location.substr(location.find_last_of('/') + 1));
    }
    const auto start = std::chrono::steady_clock::now();
    for (const auto& id : users) {
      Json event{{"realmId", "orvane"}, {"resourceType", "USER"}, {"operationType", "CREATE"},
                 {"details", {{"userId", id}}}};
      Reply posted = Send("POST", Api("keycloak-event"), event.dump(), "", "application/json",
                          {{"X-Orvane-Event-Secret", kWebhookEventSecret}});
      ASSERT_EQ(posted.status, 200) << posted.body;
    }
    // Posting the events is not the notificator's time: the bound runs from
    // the last one.
    const double posting = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto bound = targets == Targets::kHanging ? 5s : kDelivered;
    EXPECT_TRUE(Eventually([&] { return receiver.requests().size() >= size_t{kEvents}; }, bound))
        << receiver.requests().size() << " of " << kEvents;
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << clients << (targets == Targets::kHanging ? " hanging" : " refusing-and-failing")
              << " clients: " << receiver.requests().size() << " deliveries in " << took
              << " s from the first event (" << posting << " s posting the events)\n";

    // The stop ends what is still under way; every delivery has its record.
    Stop(api_);
    auto count = [&](const std::string& where) {
      auto n = db_->QueryText("SELECT count(*) FROM webhook_records WHERE " + where);
      return n && !n->empty() ? std::stoll(*n) : -1;
    };
    EXPECT_EQ(count("client_id = 'answering-app' AND status_code = 200"), kEvents);
    for (const auto& [id, answers] : others) {
      const std::string mine = "webhook_id = " + std::to_string(id);
      EXPECT_EQ(count(mine), kEvents) << id;
      // A receiver that answers 500 has that answer recorded, unless the
      // delivery was stopped or dropped (then it says why).
      EXPECT_EQ(count(mine + (answers ? " AND (status_code = 500 OR err_message <> '')"
                                      : " AND status_code = 0 AND err_message <> ''")),
                kEvents)
          << id;
    }
  }
};

TEST_F(WebhookIsolationE2E, TwoClientsWithHangingReceiversLeaveSendersForAThird) { ServesTheAnsweringClientBeside(2); }

TEST_F(WebhookIsolationE2E, FiveClientsWithHangingReceiversLeaveSendersForAThird) { ServesTheAnsweringClientBeside(5); }

TEST_F(WebhookIsolationE2E, TwoClientsWithRefusingAndFailingReceiversLeaveSendersForAThird) {
  ServesTheAnsweringClientBeside(2, Targets::kRefusingAndFailing);
}

TEST_F(WebhookIsolationE2E, FiveClientsWithRefusingAndFailingReceiversLeaveSendersForAThird) {
  ServesTheAnsweringClientBeside(5, Targets::kRefusingAndFailing);
}

// A sign-in and a sign-out at the console (the code flow of the login route,
// whose tokens are issued to the console's client "orvane") reach that
// client's login and logout webhooks, and no other client's.
TEST_F(WebhookE2E, LoginAndLogoutReachOnlyTheWebhooksOfTheClientSignedInAt) {
  Receiver receiver("127.0.0.1");
  const std::string admin = StartAndWaitForAdmin();
  if (HasFailure()) return;
  for (const std::string client : {std::string("orvane"), std::string(kClient)}) {
    for (const std::string action : {"action_login", "action_logout"}) {
      Json body{{"name", client + "-" + action}, {"clientId", client}, {"resourceType", "resource_type_user"},
                {"action", action}, {"url", receiver.url() + "/" + client + "/" + action}, {"method", "method_post"},
                {"headers", "{}"}, {"requestParameter", R"({"id":"{{$$.ID$$}}"})"}};
      Reply r = Send("POST", Api("webhook"), body.dump(), admin);
      ASSERT_EQ(r.status, 200) << r.body;
    }
  }

  const std::string callback = "http://console.example/login/callback";
  Reply start = Send("GET", Api("login?callback_url=" + http::QueryEscape(callback)));
  ASSERT_EQ(start.status, 302) << start.body;
  Reply idp = Send("GET", start.headers["location"] + "&username=" + http::QueryEscape(values_.admin_username) +
                              "&password=" + http::QueryEscape(values_.admin_password));
  ASSERT_EQ(idp.status, 302) << idp.body;
  const std::string back = idp.headers["location"];
  std::map<std::string, std::string> got;
  for (const auto& [k, v] : QueryOf(back.substr(back.find('?') + 1))) got[k] = v;
  Json login{{"code", got["code"]}, {"state", got["state"]}, {"sessionState", got["session_state"]},
             {"callbackUrl", callback}};
  Reply in = Send("POST", Api("login"), login.dump());
  ASSERT_EQ(in.status, 200) << in.body;
  const std::string idToken = in.json().value("idToken", "");
  ASSERT_FALSE(idToken.empty());
  ASSERT_EQ(Send("DELETE", Api("logout"), "", idToken).status, 200);

  auto paths = [&] {
    std::multiset<std::string> out;
    for (const auto& r : receiver.requests()) out.insert(r.path);
    return out;
  };
  ASSERT_TRUE(Eventually([&] { return paths().size() >= 2; }, kDelivered)) << api_.Log();
  // Whatever else is due has had its time: nothing for the other client.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(paths(), (std::multiset<std::string>{"/orvane/action_login", "/orvane/action_logout"}));
}

TEST_F(WebhookE2E, TheRoutesAreGuardedAndBadInputIsRefusedWithoutStoring) {
  const std::string admin = StartAndWaitForAdmin();
  if (HasFailure()) return;
  CreateUser("webhook-e2e-plain");
  const std::string plain = UserToken("webhook-e2e-plain");
  ASSERT_FALSE(plain.empty());
  const std::string list = std::string("webhook?clientId=") + kClient;
  const std::string create =
      Json{{"name", "n"}, {"clientId", kClient}, {"url", "http://127.0.0.1:1/"}}.dump();
  const struct {
    const char* method;
    std::string path;
    std::string body;
  } routes[] = {
      {"GET", list, ""},
      {"GET", std::string("webhook/1?clientId=") + kClient, ""},
      {"POST", "webhook", create},
      {"PUT", "webhook/1", create},
      {"DELETE", "webhook/1", ""},
      {"GET", std::string("webhook-record?clientId=") + kClient, ""},
      {"GET", std::string("webhook-record/1?clientId=") + kClient, ""},
  };
  for (const auto& r : routes) {
    SCOPED_TRACE(std::string(r.method) + " " + r.path);
    EXPECT_EQ(Send(r.method, Api(r.path), r.body, plain).status, 403);
    EXPECT_EQ(Send(r.method, Api(r.path), r.body, "").status, 403);
  }
  // Direct gRPC callers meet the same permissions.
  auto grpcList = [&](const std::string& token) {
    auto stub = ::v1alpha1::webhook::Webhook::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(apiPort()), grpc::InsecureChannelCredentials()));
    grpc::ClientContext c;
    c.AddMetadata("authorization", "Bearer " + token);
    c.set_deadline(std::chrono::system_clock::now() + 10s);
    ::v1alpha1::webhook::ListWebhooksByClientIdRequest req;
    req.set_client_id(kClient);
    ::v1alpha1::webhook::ListWebhooksByClientIdResponse resp;
    return stub->ListWebhooksByClientId(&c, req, &resp).error_code();
  };
  EXPECT_EQ(grpcList(plain), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(grpcList(admin), grpc::StatusCode::OK);

  // The administrator holds them all, but bad input is refused with its
  // reason and stores nothing.
  const struct {
    const char* name;
    Json body;
    std::string message;  // a prefix
  } bad[] = {
      {"headers that are not JSON",
       {{"name", "n"}, {"clientId", kClient}, {"url", "http://127.0.0.1:1/"}, {"headers", "X-A: 1"}},
       "StringJSON cannot be formatted to json"},
      {"an action the schema lacks",
       {{"name", "n"}, {"clientId", kClient}, {"url", "u"}, {"action", "action_rename"}},
       ""},
      {"an action number outside it", {{"name", "n"}, {"clientId", kClient}, {"url", "u"}, {"action", 9}},
       "unknown webhookAction: 9"},
      {"a name longer than its column", {{"name", std::string(300, 'n')}, {"clientId", kClient}, {"url", "u"}}, ""},
      {"nothing", Json::object(),
       "invalid CreateWebhookRequest.Name: value length must be at least 1 runes; invalid "
       "CreateWebhookRequest.ClientId: value length must be at least 1 runes; invalid CreateWebhookRequest.Url: "
       "value length must be at least 1 runes"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    Reply r = Send("POST", Api("webhook"), c.body.dump(), admin);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_TRUE(r.json().value("message", "").starts_with(c.message)) << r.body;
  }
  Reply all = Send("GET", Api(list + "&page=1&pageSize=-1"), "", admin);
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.json()["pagination"]["total"], 0);
  EXPECT_EQ(all.json()["items"], Json::array());
}

}  // namespace
}  // namespace orvane::e2e
