// The requests the clients send, checked against a recording HTTP server.
#include "pkg/kube/resource_client.h"

#include <gtest/gtest.h>

#include <mutex>

#include "pkg/http/server.h"
#include "pkg/kube/client_set.h"
#include "pkg/kube/patch.h"
#include "pkg/kube/status_error.h"

namespace orvane::kube::resource_client_test {
namespace {

using namespace std::chrono_literals;

struct Seen {
  std::string method, path, query, body, content_type, auth, user_agent;
};

// Local HTTP server that records each request and answers with a set status and body. Requests are
// handled while the test goes on, so mu_ guards both the record and the reply settings.
class RecordingServer {
 public:
  RecordingServer() : server_([this](const http::Request& r, http::ResponseWriter& w) { Handle(r, w); }) {
    EXPECT_TRUE(server_.Listen("127.0.0.1", 0));
    server_.Start();
  }
  ~RecordingServer() { server_.Shutdown(100ms); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  // Returns a copy taken under the lock. At least one request must have arrived, as back() on an
  // empty vector is undefined.
  Seen last() {
    std::lock_guard lock(mu_);
    return seen_.back();
  }
  // The setting stays in force for later requests until the next call.
  void Reply(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // The next watch writes these chunks, then ends.
  void WatchChunks(std::vector<std::string> chunks) {
    std::lock_guard lock(mu_);
    chunks_ = std::move(chunks);
  }

 private:
  void Handle(const http::Request& r, http::ResponseWriter& w) {
    std::unique_lock lock(mu_);
    seen_.push_back({r.method, r.path, r.query, r.body, r.headers.First("Content-Type"),
                     r.headers.First("Authorization"), r.headers.First("User-Agent")});
    // A watch is streamed just while the status is 200; with another status it falls through to
    // the plain reply, which lets a test refuse a watch.
    if (r.query.find("watch=true") != std::string::npos && status_ == 200) {
      // Copying the chunks lets the lock go before writing, so a slow stream does not hold up
      // last().
      auto chunks = chunks_;
      lock.unlock();
      http::Headers h;
      h.Set("Content-Type", "application/json");
      w.WriteHeader(200, h);
      for (const auto& c : chunks) w.Write(c);
      return;
    }
    w.Reply(status_, "application/json", body_);
  }

  std::mutex mu_;
  std::vector<Seen> seen_;
  int status_ = 200;
  std::string body_ = R"({"metadata":{"name":"w1","resourceVersion":"3"}})";
  std::vector<std::string> chunks_;
  // Declared last so that it is built after the members its handler uses and destroyed before
  // them.
  http::Server server_;
};

struct Widget {
  std::string name;
  int size = 0;
};
// Leaves out kind and apiVersion, so finding them in a sent body shows that the client added them.
void to_json(nlohmann::json& j, const Widget& w) { j = {{"metadata", {{"name", w.name}}}, {"spec", {{"size", w.size}}}}; }
void from_json(const nlohmann::json& j, Widget& w) {
  w.name = j.at("metadata").at("name").get<std::string>();
  // A missing spec or size reads as 0, while the name is required and at() throws without it.
  w.size = j.value("spec", nlohmann::json::object()).value("size", 0);
}
struct WidgetList {
  std::vector<Widget> items;
};
void from_json(const nlohmann::json& j, WidgetList& l) { l.items = j.at("items").get<std::vector<Widget>>(); }

const ResourceInfo kWidgets{{"example.test", "v1", "widgets"}, "Widget", true, true};

class ResourceClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RestConfig cfg;
    cfg.host = server_.url();
    cfg.bearer_token = "t0ken";
    cfg.user_agent = "tests/1.0";
    cfg.qps = -1;
    auto rest = RESTClientFor(cfg, kWidgets.gvr.GV());
    ASSERT_TRUE(rest) << rest.error().text();
    rest_ = *rest;
  }
  // Declared before rest_, so the fixture lets go of the client before the server shuts down.
  RecordingServer server_;
  std::shared_ptr<RESTClient> rest_;
};

TEST_F(ResourceClientTest, PathsQueriesAndBodies) {
  TypedClient<Widget, WidgetList> ns(rest_, kWidgets, "team");
  TypedClient<Widget, WidgetList> all(rest_, kWidgets, "");
  const auto ctx = Context::Background();

  ASSERT_TRUE(ns.Get(ctx, "w1", {"7"}));
  EXPECT_EQ(server_.last().path, "/apis/example.test/v1/namespaces/team/widgets/w1");
  EXPECT_EQ(server_.last().query, "resourceVersion=7");
  EXPECT_EQ(server_.last().auth, "Bearer t0ken");
  EXPECT_EQ(server_.last().user_agent, "tests/1.0");

  server_.Reply(200, R"({"items":[{"metadata":{"name":"a"},"spec":{"size":2}}]})");
  ListOptions lo;
  lo.timeout_seconds = 90;
  lo.label_selector = "app=x";
  auto list = all.List(ctx, lo);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->items.at(0).size, 2);
  EXPECT_EQ(server_.last().path, "/apis/example.test/v1/widgets");  // empty namespace: every namespace
  // The 90 seconds are sent twice, as a number from ToQuery and as duration text from Timeout;
  // "%3D" is the escaped "=".
  EXPECT_EQ(server_.last().query, "labelSelector=app%3Dx&timeoutSeconds=90&timeout=1m30s");
  lo.timeout_seconds = 0;
  ASSERT_TRUE(all.List(ctx, lo));
  // With 0 the number is still sent but the duration text is gone, since a zero Timeout means
  // none.
  EXPECT_EQ(server_.last().query, "labelSelector=app%3Dx&timeoutSeconds=0");

  // The list answer would not decode as a Widget, whose name is required, so the reply goes back
  // to a single object.
  server_.Reply(200, R"({"metadata":{"name":"w1"}})");
  ASSERT_TRUE(ns.UpdateStatus(ctx, Widget{"w1", 3}));
  EXPECT_EQ(server_.last().method, "PUT");
  EXPECT_EQ(server_.last().path, "/apis/example.test/v1/namespaces/team/widgets/w1/status");
  auto body = nlohmann::json::parse(server_.last().body);
  EXPECT_EQ(body["apiVersion"], "example.test/v1");
  EXPECT_EQ(body["kind"], "Widget");
  EXPECT_EQ(server_.last().content_type, "application/json");

  ASSERT_TRUE(ns.Create(ctx, Widget{"w2", 1}, CreateOptions{{"All"}, "", ""}));
  EXPECT_EQ(server_.last().method, "POST");
  EXPECT_EQ(server_.last().path, "/apis/example.test/v1/namespaces/team/widgets");
  EXPECT_EQ(server_.last().query, "dryRun=All");

  ASSERT_TRUE(ns.Delete(ctx, "w1"));
  EXPECT_EQ(server_.last().method, "DELETE");
  EXPECT_EQ(nlohmann::json::parse(server_.last().body)["kind"], "DeleteOptions");
  // lo still holds the selector and the 0 timeout from above, which is where this query comes
  // from.
  ASSERT_TRUE(ns.DeleteCollection(ctx, {}, lo));
  EXPECT_EQ(server_.last().path, "/apis/example.test/v1/namespaces/team/widgets");
  EXPECT_EQ(server_.last().query, "labelSelector=app%3Dx&timeoutSeconds=0");

  std::string patch = JSONPatch().Replace("/spec/size", 4).Dump();
  ASSERT_TRUE(ns.Patch(ctx, "w1", std::string(kJSONPatchType), patch, {}, {"status"}));
  EXPECT_EQ(server_.last().method, "PATCH");
  EXPECT_EQ(server_.last().path, "/apis/example.test/v1/namespaces/team/widgets/w1/status");
  EXPECT_EQ(server_.last().content_type, "application/json-patch+json");
  // The patch text must arrive unchanged, not encoded again as a JSON string.
  EXPECT_EQ(server_.last().body, patch);
}

// A name fills one path segment, so "..", "/" and "%" are refused; "a/b%" breaks two rules and
// reports both in one message.
TEST_F(ResourceClientTest, BuildingErrorsSendNothing) {
  ResourceClient c(rest_, kWidgets, "team");
  const auto ctx = Context::Background();
  // The calls run while the array is filled, so r already holds its outcome when the loop starts.
  struct Case {
    Result<Object> r;
    const char* want;
  } cases[] = {
      {c.Get(ctx, ""), "resource name may not be empty"},
      {c.Update(ctx, Object::object()), "resource name may not be empty"},
      {c.Get(ctx, ".."), R"(invalid resource name "..": [may not be '..'])"},
      {c.Get(ctx, "a/b%"), R"(invalid resource name "a/b%": [may not contain '/' may not contain '%'])"},
      {c.InNamespace("a/b").Get(ctx, "x"), R"(invalid namespace "a/b": [may not contain '/'])"},
      {c.Patch(ctx, "x", "application/merge-patch+json", "{}", {}, {"."}), R"(invalid subresource ".": [may not be '.'])"},
  };
  for (auto& k : cases) {
    ASSERT_FALSE(k.r) << k.want;
    EXPECT_EQ(k.r.error().text(), k.want);
  }
}

TEST_F(ResourceClientTest, StatusErrorsAndBadBodies) {
  ResourceClient c(rest_, kWidgets, "team");
  // The message inside the Status body is expected as the error text, with its escaped quotes
  // decoded.
  server_.Reply(404, R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"widgets.example.test \"w9\" not found","reason":"NotFound","code":404})");
  auto r = c.Get(Context::Background(), "w9");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNotFound(r.error()));
  EXPECT_EQ(r.error().text(), R"(widgets.example.test "w9" not found)");

  server_.Reply(200, "{not json");
  EXPECT_FALSE(c.Get(Context::Background(), "w1"));
  // Valid JSON with a number as the name passes the untyped layer and fails in from_json, which
  // the typed client reports as an error.
  server_.Reply(200, R"({"metadata":{"name":5}})");
  TypedClient<Widget, WidgetList> typed(rest_, kWidgets, "team");
  EXPECT_FALSE(typed.Get(Context::Background(), "w1"));
}

TEST_F(ResourceClientTest, WatchDecodesEventsAndReportsBrokenLines) {
  ResourceClient c(rest_, kWidgets, "");
  // The first chunk ends inside the second event, so the stream has to join chunks and cut at
  // newlines; the last line is not JSON.
  server_.WatchChunks({R"({"type":"ADDED","object":{"metadata":{"name":"a","resourceVersion":"1"}}})" "\n"
                       R"({"type":"MODIFIED","obj)",
                       R"(ect":{"metadata":{"name":"a","resourceVersion":"2"}}})" "\n",
                       "garbage\n"});
  ListOptions lo;
  lo.resource_version = "0";
  auto w = c.Watch(Context::Background(), lo);
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ(server_.last().query, "watch=true&resourceVersion=0");
  auto e1 = (*w)->Next();
  auto e2 = (*w)->Next();
  ASSERT_TRUE(e1 && e2);
  EXPECT_EQ(e1->type, EventType::kAdded);
  EXPECT_EQ(e2->type, EventType::kModified);
  EXPECT_EQ(meta::ResourceVersion(e2->object), "2");
  // The broken line ends the stream: Next gives no event and EndError holds the reason.
  EXPECT_FALSE((*w)->Next());
  EXPECT_NE((*w)->EndError().text().find("unable to decode watch event"), std::string::npos);

  // The refusal comes in place of a stream, so the Watch call itself fails and no event is read.
  server_.Reply(410, R"({"kind":"Status","code":410,"reason":"Expired","message":"too old"})");
  auto gone = c.Watch(Context::Background(), lo);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsGone(gone.error()));
}

TEST(RESTClientTest, DefaultLimiterAndTransportErrors) {
  RestConfig cfg;
  cfg.host = "http://127.0.0.1:1";  // nothing listens there
  auto rest = RESTClientFor(cfg, {"", "v1"});
  ASSERT_TRUE(rest);
  // The core group, whose name is empty, is served under /api, unlike named groups under /apis.
  EXPECT_EQ((*rest)->base_path(), "/api/v1");
  ASSERT_NE((*rest)->rate_limiter(), nullptr);
  EXPECT_EQ((*rest)->rate_limiter()->QPS(), 5);
  ResourceClient c(*rest, {{"", "v1", "namespaces"}, "Namespace", false, true});
  auto r = c.Get(Context::Background().WithTimeout(2s), "x");
  ASSERT_FALSE(r);
  // No server answered, so the error must not pass for a Kubernetes status.
  EXPECT_EQ(AsStatus(r.error()), nullptr);

  // An unreadable certificate file fails while the client is built, before a request is made.
  cfg.tls.cert_file = "/nonexistent/cert.pem";
  auto bad = RESTClientFor(cfg, {"", "v1"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "unable to read client certificate file /nonexistent/cert.pem");
}

TEST(RESTClientSetTest, OneTransportAndOneBucketForEveryGroup) {
  RestConfig cfg;
  cfg.host = "http://127.0.0.1:1";
  cfg.qps = 500;
  cfg.burst = 200;
  auto set = RESTClientSet::NewForConfig(cfg);
  ASSERT_TRUE(set);
  auto a = (*set)->For({"orvane.io", "v1alpha1"});
  auto b = (*set)->For({"orvane.io", "v1alpha2"});
  ASSERT_TRUE(a && b);
  // Equal pointers mean both versions draw on one bucket, so 500 a second is the limit for the two
  // together.
  EXPECT_EQ((*a)->rate_limiter(), (*b)->rate_limiter());
  EXPECT_EQ((*a)->rate_limiter()->QPS(), 500);
  EXPECT_EQ(&(*a)->transport(), &(*b)->transport());
  // Asking again for the same group and version gives the same client, not a new one.
  EXPECT_EQ(*a, *(*set)->For({"orvane.io", "v1alpha1"}));
  EXPECT_EQ((*b)->base_path(), "/apis/orvane.io/v1alpha2");
  EXPECT_EQ(cfg.rate_limiter, nullptr);  // the caller's setting is left alone
  EXPECT_TRUE(cfg.user_agent.empty());

  // QPS 0: no shared bucket; each group's client has its own of 5/s.
  cfg.qps = 0;
  auto own = RESTClientSet::NewForConfig(cfg);
  auto c = (*own)->For({"a", "v1"});
  auto d = (*own)->For({"b", "v1"});
  EXPECT_NE((*c)->rate_limiter(), (*d)->rate_limiter());
  // A positive rate with a burst of 0 is refused when the set is built, not at the first request.
  cfg.qps = 5;
  cfg.burst = 0;
  EXPECT_FALSE(RESTClientSet::NewForConfig(cfg));
}

}  // namespace
}  // namespace orvane::kube::resource_client_test
