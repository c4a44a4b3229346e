// The change triggers against the Kubernetes API server stand-in, run in the
// test process behind a small front that records the requests and can hold
// patches in flight, answer them with a conflict or an error, or refuse
// creations and deletions.
#include "internal/authz/authz_change_trigger_kubeclient.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "api/crd/client/clientset/versioned/clientset.h"
#include "internal/infra/types/time.h"
#include "pkg/http/server.h"
#include "pkg/kube/status_error.h"
#include "standins/kube-apiserver/api_server.h"
#include "standins/kube-apiserver/default_kinds.h"
#include "test/support/eventually.h"

namespace orvane::repository {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace crdv1 = ::orvane::crd::v1alpha1;
namespace k = ::orvane::standins::kubeapiserver;

using ::orvane::testsupport::Eventually;

// One request as the front saw it. It is recorded on arrival, and done and status are filled in
// only after the reply, so a status of 0 marks a request still held or being answered.
struct Seen {
  std::string method, path, contentType, body;
  std::chrono::steady_clock::time_point at;    // when the request arrived
  std::chrono::steady_clock::time_point done;  // when it was answered (zero while not)
  int status = 0;                              // the answer's status code
};

// An HTTP server between the client and the in-process API server. Handle records a request first,
// then decides whether to hold it, answer it with a planned error or pass it on. Because recording
// comes first, a test can wait until a held patch shows up in CountOf and so knows that it is in
// flight.
class Front {
 public:
  Front() {
    k::ApiServerOptions options;
    auto kinds = k::KindRegistry::Parse(k::DefaultKindsText());
    EXPECT_TRUE(kinds) << kinds.error().text();
    options.kinds = std::move(*kinds);
    auto api = k::ApiServer::Create(std::move(options));
    EXPECT_TRUE(api) << api.error().text();
    api_ = std::move(*api);
    server_ = std::make_unique<http::Server>([this](const http::Request& req, http::ResponseWriter& w) {
      Handle(req, w);
    });
    // Port 0 lets the system pick a free port. It is known only after Listen, which is why the API
    // server's address is set afterwards and the server starts last, once everything Handle uses
    // is in place.
    EXPECT_TRUE(server_->Listen("127.0.0.1", 0));
    api_->set_server_address("127.0.0.1:" + std::to_string(server_->port()));
    server_->Start();
  }
  ~Front() {
    // Handlers blocked on held patches have to be released first, or the shutdown would wait for
    // requests that cannot end. The API server stops last because Handle calls into it.
    Open();
    server_->Shutdown(500ms);
    api_->Stop();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

  // Patches wait until Open.
  void Hold() {
    std::lock_guard lock(mu_);
    // Only patches look at this flag. Reads, creations and deletions go on while patches are held.
    held_ = true;
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // The next n patches are answered 409 with `reason` ("Conflict" or "").
  void ConflictNext(int n, std::string reason = "Conflict") {
    std::lock_guard lock(mu_);
    // The count goes down with each patch answered, so 4 conflicts let the fifth patch through.
    // ConflictNext(0) drops what is left over.
    conflicts_ = n;
    conflictReason_ = std::move(reason);
  }
  // Patches are answered with this status code and reason (0: passed on).
  void FailPatches(int code, std::string reason) {
    // Unlike the conflicts this is not used up: it applies to each patch until it is set back to
    // 0. A held patch reads it when it is released, so the value at the time of Open counts, not
    // the one at its arrival.
    std::lock_guard lock(mu_);
    failPatchCode_ = code;
    failPatchReason_ = std::move(reason);
  }
  void ForbidCreates() {
    std::lock_guard lock(mu_);
    forbidCreates_ = true;
  }
  // Deletions are answered with this status code (0: passed on).
  void FailDeletes(int code) {
    std::lock_guard lock(mu_);
    failDeleteCode_ = code;
  }

  std::vector<Seen> Of(const std::string& method) const {
    // The records are copied in order of arrival, so a test can walk through them without the lock
    // while further requests come in.
    std::lock_guard lock(mu_);
    std::vector<Seen> out;
    for (const auto& s : seen_) {
      if (s.method == method) out.push_back(s);
    }
    return out;
  }
  size_t CountOf(const std::string& method) const { return Of(method).size(); }
  void Clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

 private:
  static void Status(http::ResponseWriter& w, int code, const std::string& reason, const std::string& message) {
    json s{{"kind", "Status"}, {"apiVersion", "v1"}, {"metadata", json::object()}, {"status", "Failure"},
           {"message", message}, {"code", code}};
    // An empty reason is left out of the body altogether, which gives the bare 409 that one of the
    // conflict cases needs.
    if (!reason.empty()) s["reason"] = reason;
    w.Reply(code, "application/json", s.dump());
  }

  void Handle(const http::Request& req, http::ResponseWriter& w) {
    std::unique_lock lock(mu_);
    Seen s{req.method, req.path, "", req.body, std::chrono::steady_clock::now(), {}, 0};
    if (const auto& ct = req.headers.Get("Content-Type"); !ct.empty()) s.contentType = ct.front();
    // An index is kept instead of a reference, because other requests append to the vector while
    // this one waits or runs unlocked, and that may move its elements.
    const size_t index = seen_.size();
    seen_.push_back(s);
    int code = 0;
    std::string reason, message;
    if (req.method == "PATCH") {
      // The wait gives up the mutex, so further requests are recorded while this one is held. That
      // is how the tests see several patches in flight together.
      cv_.wait(lock, [&] { return !held_; });
      // Planned conflicts go before the lasting failure. If both are set, the conflicts are used
      // up first.
      if (conflicts_ > 0) {
        --conflicts_;
        code = 409, reason = conflictReason_, message = "the object has been modified";
      } else if (failPatchCode_ != 0) {
        code = failPatchCode_, reason = failPatchReason_, message = "patch refused";
      }
    }
    if (req.method == "POST" && forbidCreates_) code = 403, reason = "Forbidden", message = "creation forbidden";
    if (req.method == "DELETE" && failDeleteCode_ != 0) {
      code = failDeleteCode_, reason = "InternalError", message = "deletion refused";
    }
    // The API server is called without the lock, so that requests can run side by side. The test
    // with racing creations depends on this.
    lock.unlock();
    // The answer is timed before it is written, so that it precedes whatever
    // the client does once it has it.
    auto answered = std::chrono::steady_clock::now();
    if (code != 0) {
      Status(w, code, reason, message);
    } else {
      // A planned error fixes its code and time itself. For a request passed on, both come from
      // the API server's reply, which this wrapper watches on its way to the client.
      Recording rec(w);
      api_->Handle(req, rec);
      code = rec.status;
      answered = rec.at;
    }
    lock.lock();
    seen_[index].done = answered;
    seen_[index].status = code;
  }

  // Passes a reply on and keeps its status code and when it began.
  struct Recording : http::ResponseWriter {
    explicit Recording(http::ResponseWriter& inner) : inner(inner) {}
    void Reply(int code, std::string_view contentType, std::string body) override {
      Begin(code);
      inner.Reply(code, contentType, std::move(body));
    }
    void Reply(http::Response response) override {
      Begin(response.status);
      inner.Reply(std::move(response));
    }
    bool WriteHeader(int code, const http::Headers& headers) override {
      Begin(code);
      return inner.WriteHeader(code, headers);
    }
    // Runs before the reply is handed to the inner writer, so the recorded time cannot be later
    // than the moment the client receives the answer. The comparisons of one patch's end with the
    // next one's start rest on that.
    void Begin(int code) {
      status = code;
      at = std::chrono::steady_clock::now();
    }
    std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
    bool Write(std::string_view chunk) override { return inner.Write(chunk); }
    bool Stopping() const override { return inner.Stopping(); }
    http::ResponseWriter& inner;
    int status = 0;
  };

  std::unique_ptr<k::ApiServer> api_;
  std::unique_ptr<http::Server> server_;
  // Guards the records and the switches below. cv_ is notified when held_ goes back to false.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  bool held_ = false;
  int conflicts_ = 0;
  std::string conflictReason_;
  int failPatchCode_ = 0;
  std::string failPatchReason_;
  bool forbidCreates_ = false;
  int failDeleteCode_ = 0;
};

// Gives each test its own front, API server, client and trigger. The trigger is declared after the
// front and so is destroyed before it, which ends its background retries while the server still
// exists. The 30 s of ctx_ start with the fixture and cover the whole test, while background
// retries build contexts of their own.
class AuthzTriggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kube::RestConfig cfg;
    // The client talks to the front and not to the API server itself, so the reads and creations
    // that tests make through v1() are recorded along with those of the trigger.
    cfg.host = front_.url();
    cfg.qps = -1;
    auto cs = crd::client::Clientset::NewForConfig(cfg);
    ASSERT_TRUE(cs) << cs.error().text();
    cs_ = *cs;
    // Background retries wait longer than any test here; the retry tests
    // make triggers of their own.
    trigger_ = std::make_unique<AuthzChangeTriggerKubeClient>(cs_, TriggerRetrier::Options{.firstWait = 1h});
  }
  const crd::client::v1alpha1::OrvaneV1alpha1Client& v1() const { return *cs_->OrvaneV1alpha1(); }

  // The singletons and workspace 7 as the controller manager makes them.
  void CreateTargets() {
    crdv1::FoldersAuthz fa;
    fa.ObjectMeta = json{{"name", "folders-authz"}, {"namespace", "orvane-system"}};
    ASSERT_TRUE(v1().FoldersAuthzes("orvane-system").Create(ctx_, fa));
    crdv1::FolderTree ft;
    ft.ObjectMeta = json{{"name", "folder-tree"}, {"namespace", "orvane-system"}};
    ASSERT_TRUE(v1().FolderTrees("orvane-system").Create(ctx_, ft));
    crdv1::MembersRoles mr;
    mr.ObjectMeta = json{{"name", "members-roles"}};
    ASSERT_TRUE(v1().MembersRoleses().Create(ctx_, mr));
    crdv1::Workspace ws;
    ws.ObjectMeta = json{{"name", "7"}};
    // An alias that no test writes, so a patch that landed can be told from one that did not.
    ws.Spec.Alias = "old";
    ASSERT_TRUE(v1().Workspaces().Create(ctx_, ws));
    // The four creations above were recorded as POST requests. Clearing them lets the tests count
    // from zero.
    front_.Clear();
  }

  // The operations of a patch body, the trigger time checked and replaced by "<time>".
  static json Ops(const Seen& patch, int64_t fromMs, int64_t toMs) {
    // Checks that the trigger time is a string of milliseconds within the given bounds, both
    // included, and puts a fixed text in its place. The whole array can then be compared with an
    // expected one, the order of its operations included.
    json ops = json::parse(patch.body);
    for (auto& op : ops) {
      if (op.value("path", "") != "/spec/changeTriggeredTime") continue;
      EXPECT_TRUE(op["value"].is_string()) << op.dump();
      const int64_t ms = std::stoll(op["value"].get<std::string>());
      EXPECT_GE(ms, fromMs);
      EXPECT_LE(ms, toMs);
      op["value"] = "<time>";
    }
    return ops;
  }

  Front front_;
  std::shared_ptr<crd::client::Clientset> cs_;
  std::unique_ptr<AuthzChangeTriggerKubeClient> trigger_;
  const Context ctx_ = Context::Background().WithTimeout(30s);
};

// The targets exist here, so a trigger must manage with a single patch and no creation. Each case
// compares the request as sent and then the object as stored.
TEST_F(AuthzTriggerTest, EachTriggerSendsItsMarkerAsOneJSONPatch) {
  CreateTargets();
  struct Case {
    const char* name;
    std::function<Result<void>()> call;
    std::string path;
    json ops;
    std::function<json()> spec;  // read back
  };
  auto replace = [](const char* path, json value) { return json{{"op", "replace"}, {"path", path}, {"value", value}}; };
  // Folder id 0 and the empty alias are chosen on purpose: both must be written out as values and
  // not dropped from the patch as if they were unset.
  const Case cases[] = {
      {"FoldersAuthz", [&] { return trigger_->TriggerFoldersAuthzChange(ctx_, 5); },
       "/apis/orvane.io/v1alpha1/namespaces/orvane-system/foldersauthzes/folders-authz",
       json::array({replace("/spec/changedFolderId", 5), replace("/spec/changeTriggeredTime", "<time>")}),
       [&] { return json((*v1().FoldersAuthzes("orvane-system").Get(ctx_, "folders-authz")).Spec); }},
      {"FolderTree", [&] { return trigger_->TriggerFolderTreeChange(ctx_, 0); },
       "/apis/orvane.io/v1alpha1/namespaces/orvane-system/foldertrees/folder-tree",
       json::array({replace("/spec/changedFolderId", 0), replace("/spec/changeTriggeredTime", "<time>")}),
       [&] { return json((*v1().FolderTrees("orvane-system").Get(ctx_, "folder-tree")).Spec); }},
      {"Workspace", [&] { return trigger_->TriggerWorkspaceAuthzChange(ctx_, {.Id = 7, .IsWorkspace = 1, .Alias = ""}); },
       "/apis/orvane.io/v1alpha1/workspaces/7",
       json::array({replace("/spec/alias", ""), replace("/spec/changeTriggeredTime", "<time>")}),
       [&] { return json((*v1().Workspaces().Get(ctx_, "7")).Spec); }},
      {"MembersRoles", [&] { return trigger_->TriggerMembersRolesChange(ctx_, "alice", "user"); },
       "/apis/orvane.io/v1alpha1/membersroleses/members-roles",
       json::array({replace("/spec/changedMemberName", "alice"), replace("/spec/changedMemberType", "user"),
                    replace("/spec/changeTriggeredTime", "<time>")}),
       [&] { return json((*v1().MembersRoleses().Get(ctx_, "members-roles")).Spec); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    front_.Clear();
    // The two clock readings enclose the call, so the trigger time in the patch has to lie between
    // them.
    const int64_t before = types::Time::Now().UnixMS();
    auto r = c.call();
    const int64_t after = types::Time::Now().UnixMS();
    ASSERT_TRUE(r) << r.error().text();
    auto patches = front_.Of("PATCH");
    ASSERT_EQ(patches.size(), 1u);
    EXPECT_EQ(front_.CountOf("POST"), 0u);
    EXPECT_EQ(patches[0].path, c.path);
    EXPECT_EQ(patches[0].contentType, "application/json-patch+json");
    EXPECT_EQ(Ops(patches[0], before, after), c.ops);

    // The object holds what the patch wrote, the trigger time included.
    json spec = c.spec();
    // The body is parsed again because Ops replaced the time in its copy. Cutting off "/spec/"
    // turns "/spec/alias" into "alias", the name of the field in the object read back.
    for (const auto& op : json::parse(patches[0].body)) {
      const std::string field = op["path"].get<std::string>().substr(std::string("/spec/").size());
      EXPECT_EQ(spec[field], op["value"]) << field;
    }
  }
}

// CreateTargets is left out here, so each trigger meets a missing object and has to create it.
TEST_F(AuthzTriggerTest, AMissingTargetIsCreatedWithTheMarker) {
  const int64_t before = types::Time::Now().UnixMS();
  ASSERT_TRUE(trigger_->TriggerFoldersAuthzChange(ctx_, 5));
  ASSERT_TRUE(trigger_->TriggerFolderTreeChange(ctx_, 6));
  // Goes through the choosing method. IsWorkspace 1 must lead to the Workspace object "9" and not
  // to folders-authz.
  ASSERT_TRUE(trigger_->TriggerWorkspaceAuthzOrFoldersAuthzChange(ctx_, {.Id = 9, .IsWorkspace = 1, .Alias = "ws9"}));
  ASSERT_TRUE(trigger_->TriggerMembersRolesChange(ctx_, "devs", "group"));
  const int64_t after = types::Time::Now().UnixMS();
  // Each trigger tries its patch first, finds no object and creates it: 4 patches and 4 creations.
  // The marker travels in the creation itself, so no second patch follows.
  EXPECT_EQ(front_.CountOf("PATCH"), 4u);
  EXPECT_EQ(front_.CountOf("POST"), 4u);
  auto inRange = [&](const std::string& t) {
    const int64_t ms = std::stoll(t);
    return ms >= before && ms <= after;
  };

  auto fa = v1().FoldersAuthzes("orvane-system").Get(ctx_, "folders-authz");
  ASSERT_TRUE(fa) << fa.error().text();
  EXPECT_EQ(fa->Spec.ChangedFolderId, 5);
  EXPECT_TRUE(inRange(fa->Spec.ChangeTriggeredTime));
  // The creation fills the spec only. The status stays empty, here and for the other kinds, since
  // it belongs to the reconciler.
  EXPECT_TRUE(fa->Status.MembersRolesFolders.empty());
  auto ft = v1().FolderTrees("orvane-system").Get(ctx_, "folder-tree");
  ASSERT_TRUE(ft) << ft.error().text();
  EXPECT_EQ(ft->Spec.ChangedFolderId, 6);
  EXPECT_TRUE(ft->Status.FolderTreeNodes.empty());
  auto ws = v1().Workspaces().Get(ctx_, "9");
  ASSERT_TRUE(ws) << ws.error().text();
  EXPECT_EQ(ws->Spec.Alias, "ws9");
  EXPECT_TRUE(inRange(ws->Spec.ChangeTriggeredTime));
  EXPECT_TRUE(ws->Status.Authz.empty());
  auto mr = v1().MembersRoleses().Get(ctx_, "members-roles");
  ASSERT_TRUE(mr) << mr.error().text();
  EXPECT_EQ(mr->Spec.ChangedMemberName, "devs");
  EXPECT_EQ(mr->Spec.ChangedMemberType, "group");
  EXPECT_TRUE(inRange(mr->Spec.ChangeTriggeredTime));

  // A creation that fails names the object.
  front_.ForbidCreates();
  // No object "10" exists, so the patch leads to a creation, which the front now refuses with 403.
  // The error must give the resource, the object's name and the server's message.
  auto r = trigger_->TriggerWorkspaceAuthzChange(ctx_, {.Id = 10, .IsWorkspace = 1, .Alias = "ws10"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "failed to create workspaces.orvane.io 10: creation forbidden");
}

// All patches are held while the calls are started one after another. Each step waits until the
// call before it is visible, either as a recorded patch or in the collapser's count, because
// otherwise the threads could arrive in another order and the counts would mean nothing.
TEST_F(AuthzTriggerTest, TriggersJoinOnlyAPatchNotYetSent) {
  CreateTargets();
  front_.Hold();
  auto first = std::async(std::launch::async, [&] { return trigger_->TriggerFoldersAuthzChange(ctx_, 5); });
  // Until this patch has arrived, a second call might come first or find nothing in flight.
  ASSERT_TRUE(Eventually([&] { return front_.CountOf("PATCH") == 1; }));
  // The patch in flight was sent before these calls: they prepare the next
  // one, which waits for it, and share that.
  auto second = std::async(std::launch::async, [&] { return trigger_->TriggerFoldersAuthzChange(ctx_, 5); });
  // The count includes the caller that will send the next patch, so it is 1 with the second call
  // alone and 2 once the third has joined.
  ASSERT_TRUE(Eventually([&] { return trigger_->triggerFoldersAuthzSingle().Waiting("trigger-folders-authz-5") == 1; }));
  auto third = std::async(std::launch::async, [&] { return trigger_->TriggerFoldersAuthzChange(ctx_, 5); });
  ASSERT_TRUE(Eventually([&] { return trigger_->triggerFoldersAuthzSingle().Waiting("trigger-folders-authz-5") == 2; }));
  // Another folder, and the same workspace with a new alias, patch on their own.
  auto other = std::async(std::launch::async, [&] { return trigger_->TriggerFoldersAuthzChange(ctx_, 6); });
  auto oldAlias = std::async(std::launch::async, [&] {
    return trigger_->TriggerWorkspaceAuthzChange(ctx_, {.Id = 7, .IsWorkspace = 1, .Alias = "a"});
  });
  // Patches held so far: folder 5, folder 6 and workspace 7 with alias "a".
  ASSERT_TRUE(Eventually([&] { return front_.CountOf("PATCH") == 3; }));
  auto newAlias = std::async(std::launch::async, [&] {
    return trigger_->TriggerWorkspaceAuthzChange(ctx_, {.Id = 7, .IsWorkspace = 1, .Alias = "b"});
  });
  // The alias is part of the key, so "b" does not wait for "a" although both patch the same
  // object. If they were collapsed, one of the two aliases would be lost.
  ASSERT_TRUE(Eventually([&] { return front_.CountOf("PATCH") == 4; }));
  // MembersRoles is never collapsed.
  auto members1 = std::async(std::launch::async, [&] { return trigger_->TriggerMembersRolesChange(ctx_, "a", "user"); });
  auto members2 = std::async(std::launch::async, [&] { return trigger_->TriggerMembersRolesChange(ctx_, "a", "user"); });
  ASSERT_TRUE(Eventually([&] { return front_.CountOf("PATCH") == 6; }));
  // The other triggers have not touched the key of folder 5: its second and third calls still
  // share one unsent patch.
  EXPECT_EQ(trigger_->triggerFoldersAuthzSingle().Waiting("trigger-folders-authz-5"), 2u);

  // Up to here the patches must be held for less than the 3 s window of the folders, after which
  // the waiting patch of folder 5 would be sent although the first is still in flight.
  front_.Open();
  for (auto* f : {&first, &second, &third, &other, &oldAlias, &newAlias, &members1, &members2}) {
    auto r = f->get();
    EXPECT_TRUE(r) << r.error().text();
  }
  // Folder 5 got two patches, the second sent after the first had ended.
  std::vector<Seen> folder5;
  for (const auto& p : front_.Of("PATCH")) {
    if (p.path.ends_with("/folders-authz") && json::parse(p.body)[0]["value"] == 5) folder5.push_back(p);
  }
  ASSERT_EQ(folder5.size(), 2u);
  // The second patch may arrive only after the answer to the first began, which shows that it
  // waited for it.
  EXPECT_GE(folder5[1].at, folder5[0].done);
  // Two patches for folder 5, one for folder 6, two for the workspace and two for the member make
  // 7, from 8 calls.
  EXPECT_EQ(front_.CountOf("PATCH"), 7u);
  // The two workspace patches were in flight together, so their order is open. A multiset ignores
  // the order but would still show an alias that was sent twice.
  std::multiset<std::string> aliases;
  for (const auto& p : front_.Of("PATCH")) {
    if (p.path == "/apis/orvane.io/v1alpha1/workspaces/7") aliases.insert(json::parse(p.body)[0]["value"]);
  }
  EXPECT_EQ(aliases, (std::multiset<std::string>{"a", "b"}));

  // Nothing in flight: the next call patches at once.
  EXPECT_FALSE(trigger_->triggerFoldersAuthzSingle().Sending("trigger-folders-authz-5"));
  EXPECT_EQ(trigger_->triggerFoldersAuthzSingle().Waiting("trigger-folders-authz-5"), 0u);
  // With the entry of the key gone, this call neither joins nor waits, and brings the count from 7
  // to 8.
  ASSERT_TRUE(trigger_->TriggerFoldersAuthzChange(ctx_, 5));
  EXPECT_EQ(front_.CountOf("PATCH"), 8u);
}

// Many callers of one folder released together while a patch is in flight:
// each returns only after a patch that arrived after its call began, and the
// burst still costs one patch beyond the one in flight.
TEST_F(AuthzTriggerTest, EveryCallerIsFollowedByAPatchSentAfterItsCall) {
  CreateTargets();
  constexpr int kCallers = 24;
  using Clock = std::chrono::steady_clock;
  front_.Hold();
  auto inFlight = std::async(std::launch::async, [&] { return trigger_->TriggerFoldersAuthzChange(ctx_, 5); });
  ASSERT_TRUE(Eventually([&] { return front_.CountOf("PATCH") == 1; }));

  // The latch lets the threads go only when all 24 have started, so that their calls fall as close
  // together as possible.
  std::latch go(kCallers);
  std::vector<Clock::time_point> began(kCallers), ended(kCallers);
  // Each thread writes only its own element, so no lock is needed, and the elements are read after
  // the joins.
  std::vector<Result<void>> results(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      go.arrive_and_wait();
      began[i] = Clock::now();
      results[i] = trigger_->TriggerFoldersAuthzChange(ctx_, 5);
      ended[i] = Clock::now();
    });
  }
  // One caller prepares the next patch and the other 23 join it, which makes 24. Opening the front
  // earlier could let a late caller miss that patch and cost a third one.
  ASSERT_TRUE(Eventually(
      [&] { return trigger_->triggerFoldersAuthzSingle().Waiting("trigger-folders-authz-5") == kCallers; }));
  front_.Open();
  for (auto& t : callers) t.join();
  ASSERT_TRUE(inFlight.get());

  // The front notes a reply's status after writing it: a caller may have
  // it first.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& p : front_.Of("PATCH")) {
      if (p.status == 0) return false;
    }
    return true;
  }));
  const auto patches = front_.Of("PATCH");
  // The patch held at the start and one for the whole burst.
  EXPECT_EQ(patches.size(), 2u);
  for (int i = 0; i < kCallers; ++i) {
    ASSERT_TRUE(results[i]) << results[i].error().text();
    bool covered = false;
    // A patch covers a caller if it arrived after the call began, was answered before the call
    // returned and succeeded. The patch held at the start covers none of them, as it arrived
    // before the threads were even created.
    for (const auto& p : patches) covered = covered || (p.at >= began[i] && p.done <= ended[i] && p.status == 200);
    EXPECT_TRUE(covered) << "caller " << i;
  }
}

// Triggers racing to create a missing singleton: the creations that lose
// patch the object that won, so no trigger fails and every marker is sent.
TEST_F(AuthzTriggerTest, RacingCreationsOfAMissingTargetAllLand) {
  // Needs the targets to be missing, so CreateTargets is not called. The first case creates
  // members-roles only, which leaves folders-authz missing for the second.
  constexpr int kCallers = 24;
  struct Case {
    const char* name;
    std::function<Result<void>(int)> call;
    std::function<bool()> exists;
  };
  // The calls must not be collapsed, or there would be no race. MembersRoles triggers never are,
  // and the folder ids from 100 to 123 give each caller a key of its own.
  const Case cases[] = {
      {"MembersRoles", [&](int i) { return trigger_->TriggerMembersRolesChange(ctx_, "m" + std::to_string(i), "user"); },
       [&] { return bool(v1().MembersRoleses().Get(ctx_, "members-roles")); }},
      {"FoldersAuthz", [&](int i) { return trigger_->TriggerFoldersAuthzChange(ctx_, 100 + i); },
       [&] { return bool(v1().FoldersAuthzes("orvane-system").Get(ctx_, "folders-authz")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    front_.Clear();
    std::latch go(kCallers);
    std::vector<Result<void>> results(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        go.arrive_and_wait();
        results[i] = c.call(i);
      });
    }
    for (auto& t : callers) t.join();
    for (int i = 0; i < kCallers; ++i) EXPECT_TRUE(results[i]) << i << ": " << results[i].error().text();
    EXPECT_TRUE(c.exists());
    // One creation won; every other trigger ended with a patch that landed.
    size_t created = 0, patched = 0;
    // Only successful creations count. Those that lost the race are recorded too, but with an
    // error status.
    for (const auto& p : front_.Of("POST")) created += p.status == 201 || p.status == 200;
    for (const auto& p : front_.Of("PATCH")) patched += p.status == 200;
    EXPECT_EQ(created, 1u);
    // One of the 24 triggers ends with its creation and the other 23 end with a patch. Patches
    // that found no object or met a conflict have another status and are left out.
    EXPECT_EQ(patched, static_cast<size_t>(kCallers - 1));
    // No trigger failed for good, so nothing was handed to the background retries.
    EXPECT_EQ(trigger_->retries().Pending(), 0u);
  }
}

// The first call has a patch to itself, while the second and third share the next one. Both
// patches fail, and each caller must be told so.
TEST_F(AuthzTriggerTest, JoinedCallersGetTheErrorOfThePatchTheyJoined) {
  CreateTargets();
  front_.FailPatches(500, "InternalError");
  front_.Hold();
  auto first = std::async(std::launch::async, [&] { return trigger_->TriggerFoldersAuthzChange(ctx_, 5); });
  ASSERT_TRUE(Eventually([&] { return front_.CountOf("PATCH") == 1; }));
  auto second = std::async(std::launch::async, [&] { return trigger_->TriggerFoldersAuthzChange(ctx_, 5); });
  auto third = std::async(std::launch::async, [&] { return trigger_->TriggerFoldersAuthzChange(ctx_, 5); });
  // It does not matter which of the two calls came first: one prepares the patch, the other joins
  // it, and the count is 2 either way.
  ASSERT_TRUE(Eventually([&] { return trigger_->triggerFoldersAuthzSingle().Waiting("trigger-folders-authz-5") == 2; }));
  front_.Open();
  auto a = first.get(), b = second.get(), c = third.get();
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  ASSERT_FALSE(c);
  // The error text contains the patch body with its trigger time, so equal texts fit callers that
  // were given the result of one shared patch.
  EXPECT_EQ(b.error().text(), c.error().text());
  EXPECT_EQ(front_.CountOf("PATCH"), 2u);  // not a conflict: no retry of either patch
}

// Checks the number of attempts, the waits between them and which answers count as a conflict.
// Triggers that fail here also leave a background retry, but its first wait of an hour keeps it
// out of the counts.
TEST_F(AuthzTriggerTest, ConflictsAreRetriedUpToTheAttemptCount) {
  CreateTargets();
  struct Case {
    const char* name;
    std::function<Result<void>()> call;
    int conflicts;
    std::string reason;
    size_t wantPatches;
    bool wantOk;
    // Lower bounds only: the waits are lengthened at random and the requests take time themselves.
    std::vector<std::chrono::milliseconds> minWaits;
  };
  auto folders = [&] { return trigger_->TriggerFoldersAuthzChange(ctx_, 5); };
  auto workspace = [&] { return trigger_->TriggerWorkspaceAuthzChange(ctx_, {.Id = 7, .IsWorkspace = 1, .Alias = "x"}); };
  auto members = [&] { return trigger_->TriggerMembersRolesChange(ctx_, "alice", "user"); };
  // Five attempts have four waits between them.
  const std::vector<std::chrono::milliseconds> tens(4, 10ms);
  // With 5 attempts, 4 conflicts still end in success and 5 do not. For Workspace with its 4
  // attempts the limit lies between 3 and 4. The last case shows that the reason decides as well
  // as the code: a 409 with "AlreadyExists" ends the trigger after one patch.
  const Case cases[] = {
      {"FoldersAuthz: succeeds at the fifth attempt", folders, 4, "Conflict", 5, true, tens},
      {"FoldersAuthz: five conflicts fail", folders, 5, "Conflict", 5, false, tens},
      {"MembersRoles: a bare 409 is a conflict", members, 5, "", 5, false, tens},
      {"Workspace: succeeds at the fourth attempt", workspace, 3, "Conflict", 4, true, {10ms, 50ms, 250ms}},
      {"Workspace: four conflicts fail", workspace, 4, "Conflict", 4, false, {10ms, 50ms, 250ms}},
      {"another reason with 409 is not retried", folders, 1, "AlreadyExists", 1, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    front_.Clear();
    front_.ConflictNext(c.conflicts, c.reason);
    auto r = c.call();
    // Keeps conflicts that a case did not use up from reaching the next one.
    front_.ConflictNext(0);
    auto patches = front_.Of("PATCH");
    // Has to stop the test on a mismatch, because the loop below reads minWaits by the number of
    // patches and would run past its end.
    ASSERT_EQ(patches.size(), c.wantPatches);
    EXPECT_EQ(r.has_value(), c.wantOk) << (r ? "" : r.error().text());
    for (size_t i = 1; i < patches.size(); ++i) EXPECT_GE(patches[i].at - patches[i - 1].at, c.minWaits[i - 1]);
    if (!c.wantOk) {
      EXPECT_EQ(kube::IsConflict(r.error()), c.reason != "AlreadyExists");
      // A position of 0 means that the text starts with these words. What follows depends on the
      // trigger and its time.
      EXPECT_EQ(r.error().text().find("failed to apply patch [{\"op\":\"replace\""), 0u) << r.error().text();
    }
  }
}

// The front refuses with 422, which is neither a conflict nor a missing object, so each trigger
// must give up after a single patch and create nothing.
TEST_F(AuthzTriggerTest, PatchErrorTextsNameTheResource) {
  CreateTargets();
  front_.FailPatches(422, "Invalid");
  struct Case {
    std::function<Result<void>()> call;
    std::string resource;
  };
  const Case cases[] = {
      {[&] { return trigger_->TriggerFoldersAuthzChange(ctx_, 1); }, "foldersauthzes.orvane.io"},
      {[&] { return trigger_->TriggerFolderTreeChange(ctx_, 1); }, "foldertrees.orvane.io"},
      {[&] { return trigger_->TriggerWorkspaceAuthzChange(ctx_, {.Id = 7, .IsWorkspace = 1, .Alias = "x"}); },
       "workspaces.orvane.io"},
      {[&] { return trigger_->TriggerMembersRolesChange(ctx_, "a", "user"); }, "membersroleses.orvane.io"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resource);
    front_.Clear();
    auto r = c.call();
    ASSERT_FALSE(r);
    auto patches = front_.Of("PATCH");
    ASSERT_EQ(patches.size(), 1u);
    // The text has to quote the body exactly as it was sent, trigger time included, so the
    // expected text is built from the recorded request.
    EXPECT_EQ(r.error().text(), "failed to apply patch " + patches[0].body + " on " + c.resource + ": patch refused");
    EXPECT_TRUE(kube::IsInvalid(r.error()));  // the client's error stays reachable
  }
}

TEST_F(AuthzTriggerTest, DeletingAndChoosingByNodeKind) {
  CreateTargets();
  // No object: success after the read alone.
  ASSERT_TRUE(trigger_->TriggerWorkspaceAuthzDelete(ctx_, {.Id = 8, .IsWorkspace = 1}));
  // Workspace "8" was never created. The trigger reads first and sends no deletion for an object
  // that is not there.
  EXPECT_EQ(front_.CountOf("GET"), 1u);
  EXPECT_EQ(front_.CountOf("DELETE"), 0u);
  // An existing object is deleted.
  ASSERT_TRUE(trigger_->TriggerWorkspaceAuthzOrFoldersAuthzDelete(ctx_, {.Id = 7, .IsWorkspace = 1}));
  EXPECT_EQ(front_.CountOf("DELETE"), 1u);
  EXPECT_TRUE(kube::IsNotFound(v1().Workspaces().Get(ctx_, "7").error()));
  EXPECT_EQ(front_.CountOf("PATCH"), 0u);

  // A folder goes to FoldersAuthz, for a change and for a deletion alike.
  ASSERT_TRUE(trigger_->TriggerWorkspaceAuthzOrFoldersAuthzDelete(ctx_, {.Id = 3, .IsWorkspace = 0}));
  // IsWorkspace 2 is not a workspace: only the value 1 leads to the Workspace object, and anything
  // else is treated as a folder.
  ASSERT_TRUE(trigger_->TriggerWorkspaceAuthzOrFoldersAuthzChange(ctx_, {.Id = 4, .IsWorkspace = 2, .Alias = "f"}));
  ASSERT_TRUE(trigger_->TriggerWorkspaceAuthzOrFoldersAuthzChange(ctx_, {.Id = 7, .IsWorkspace = 1, .Alias = "w"}));
  auto patches = front_.Of("PATCH");
  // The calls ran one after another, so the patches are in their order: folder 3, folder 4,
  // workspace 7. The last found no object, because it was deleted above, and led to a creation.
  ASSERT_EQ(patches.size(), 3u);
  EXPECT_EQ(json::parse(patches[0].body)[0]["value"], 3);
  EXPECT_EQ(json::parse(patches[1].body)[0]["value"], 4);
  EXPECT_EQ(patches[1].path, "/apis/orvane.io/v1alpha1/namespaces/orvane-system/foldersauthzes/folders-authz");
  EXPECT_EQ(patches[2].path, "/apis/orvane.io/v1alpha1/workspaces/7");
  EXPECT_EQ(v1().Workspaces().Get(ctx_, "7")->Spec.Alias, "w");  // created again
}

// A trigger that fails is answered as failed and retried in the background
// until it lands, with a growing wait between attempts.
TEST_F(AuthzTriggerTest, AFailedTriggerIsRetriedInTheBackgroundUntilItLands) {
  CreateTargets();
  auto retrying = std::make_unique<AuthzChangeTriggerKubeClient>(
      cs_, TriggerRetrier::Options{.firstWait = 20ms, .maxWait = 80ms, .attemptTimeout = 5s});
  // Each case names the request that the front refuses and a check that reads the object back. The
  // deletion comes last because the Workspace case before it needs object "7".
  struct Case {
    const char* name;
    std::function<Result<void>()> call;
    const char* method;  // what fails
    std::function<bool()> landed;
  };
  const Case cases[] = {
      {"FoldersAuthz", [&] { return retrying->TriggerFoldersAuthzChange(ctx_, 5); }, "PATCH",
       [&] { return v1().FoldersAuthzes("orvane-system").Get(ctx_, "folders-authz")->Spec.ChangedFolderId == 5; }},
      {"FolderTree", [&] { return retrying->TriggerFolderTreeChange(ctx_, 6); }, "PATCH",
       [&] { return v1().FolderTrees("orvane-system").Get(ctx_, "folder-tree")->Spec.ChangedFolderId == 6; }},
      {"Workspace", [&] { return retrying->TriggerWorkspaceAuthzChange(ctx_, {.Id = 7, .IsWorkspace = 1, .Alias = "new"}); },
       "PATCH", [&] { return v1().Workspaces().Get(ctx_, "7")->Spec.Alias == "new"; }},
      {"MembersRoles", [&] { return retrying->TriggerMembersRolesChange(ctx_, "alice", "user"); }, "PATCH",
       [&] { return v1().MembersRoleses().Get(ctx_, "members-roles")->Spec.ChangedMemberName == "alice"; }},
      {"Workspace deletion", [&] { return retrying->TriggerWorkspaceAuthzOrFoldersAuthzDelete(ctx_, {.Id = 7, .IsWorkspace = 1}); },
       "DELETE", [&] {
         auto got = v1().Workspaces().Get(ctx_, "7");
         return !got && kube::IsNotFound(got.error());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    front_.Clear();
    const bool patches = std::string(c.method) == "PATCH";
    if (patches) {
      front_.FailPatches(503, "ServiceUnavailable");
    } else {
      front_.FailDeletes(503);
    }
    auto r = c.call();
    ASSERT_FALSE(r);  // the caller still learns of the failure
    // The case before has ended its retry, so the one entry belongs to this trigger.
    EXPECT_EQ(retrying->retries().Pending(), 1u);
    // Attempts go on while the server refuses, further and further apart.
    ASSERT_TRUE(Eventually([&] { return front_.CountOf(c.method) >= 4; }));
    const auto tries = front_.Of(c.method);
    // tries[0] is the caller's own request and tries[1] the first retry after 20 ms. The wait then
    // doubles to 40 ms and to 80 ms, the maximum. A 503 is no conflict, so each attempt sends just
    // one such request.
    EXPECT_GE(tries[2].at - tries[1].at, 40ms);
    EXPECT_GE(tries[3].at - tries[2].at, 80ms);
    // Only patches or deletions are refused, so the object can still be read and must be
    // unchanged.
    EXPECT_FALSE(c.landed());
    if (patches) {
      front_.FailPatches(0, "");
    } else {
      front_.FailDeletes(0);
    }
    // The entry leaves the map when a retry succeeds, so an empty map means that the change has
    // landed.
    ASSERT_TRUE(Eventually([&] { return retrying->retries().Pending() == 0; }));
    EXPECT_TRUE(c.landed());
  }
}

TEST_F(AuthzTriggerTest, ARetryCarriesTheNewestParametersAndEndsWhenALaterTriggerLands) {
  CreateTargets();
  // The newest failure of a workspace decides what its retry writes.
  {
    // The wait of 200 ms leaves time for the second failure and for clearing the records before
    // the retry runs. The block ends this trigger before the next part starts.
    auto retrying = std::make_unique<AuthzChangeTriggerKubeClient>(
        cs_, TriggerRetrier::Options{.firstWait = 200ms, .maxWait = 200ms});
    front_.FailPatches(503, "ServiceUnavailable");
    ASSERT_FALSE(retrying->TriggerWorkspaceAuthzChange(ctx_, {.Id = 7, .IsWorkspace = 1, .Alias = "a"}));
    ASSERT_FALSE(retrying->TriggerWorkspaceAuthzChange(ctx_, {.Id = 7, .IsWorkspace = 1, .Alias = "b"}));
    // The target of a retry is the workspace without its alias, so the failure of "b" replaces the
    // retry of "a" and does not add a second one.
    EXPECT_EQ(retrying->retries().Pending(), 1u);
    front_.Clear();
    front_.FailPatches(0, "");
    ASSERT_TRUE(Eventually([&] { return retrying->retries().Pending() == 0; }));
    EXPECT_EQ(v1().Workspaces().Get(ctx_, "7")->Spec.Alias, "b");
    // A patch with "a" after this point would undo the newer alias, so each patch seen has to
    // carry "b".
    for (const auto& p : front_.Of("PATCH")) EXPECT_EQ(json::parse(p.body)[0]["value"], "b");
  }
  // A trigger of the same folder that lands after the failure makes the retry unnecessary.
  auto retrying = std::make_unique<AuthzChangeTriggerKubeClient>(cs_, TriggerRetrier::Options{.firstWait = 1h});
  front_.FailPatches(503, "ServiceUnavailable");
  ASSERT_FALSE(retrying->TriggerFoldersAuthzChange(ctx_, 5));
  ASSERT_FALSE(retrying->TriggerFoldersAuthzChange(ctx_, 6));
  // Folders 5 and 6 are separate targets with a retry each.
  EXPECT_EQ(retrying->retries().Pending(), 2u);
  front_.FailPatches(0, "");
  ASSERT_TRUE(retrying->TriggerFoldersAuthzChange(ctx_, 5));
  EXPECT_EQ(retrying->retries().Pending(), 1u);  // folder 6 still waits
}

TEST_F(AuthzTriggerTest, RetriesStopWithTheTriggerEvenWithAnAttemptInFlight) {
  CreateTargets();
  // The attempt's own time limit of an hour cannot end it during the test, so only the
  // cancellation made by the destructor can.
  auto retrying = std::make_unique<AuthzChangeTriggerKubeClient>(
      cs_, TriggerRetrier::Options{.firstWait = 10ms, .maxWait = 10ms, .attemptTimeout = 1h});
  front_.FailPatches(503, "ServiceUnavailable");
  ASSERT_FALSE(retrying->TriggerMembersRolesChange(ctx_, "alice", "user"));
  front_.Hold();  // the next attempt stays in flight
  // The first patch was the caller's own, so a second one shows that the background task has made
  // an attempt.
  ASSERT_TRUE(Eventually([&] { return front_.CountOf("PATCH") >= 2; }));
  retrying.reset();  // cancels the attempt in flight and returns
  // The front may still hold the cancelled patch. It was counted when it arrived, so releasing it
  // does not change the number taken below.
  front_.FailPatches(0, "");
  front_.Open();
  const size_t after = front_.CountOf("PATCH");
  // Nothing of the old retries is sent any more.
  ASSERT_TRUE(trigger_->TriggerFolderTreeChange(ctx_, 3));
  // The folder-tree object exists, so this trigger sends exactly one patch. A higher count would
  // come from a retry that outlived its owner.
  EXPECT_EQ(front_.CountOf("PATCH"), after + 1);
}

}  // namespace
}  // namespace orvane::repository
