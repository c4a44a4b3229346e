// The stand-in behind the real HTTP server on a loopback port, driven by the
// HTTP client as a Kubernetes client would.
#include "standins/kube-apiserver/api_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "pkg/http/client.h"
#include "pkg/http/server.h"
#include "standins/kube-apiserver/default_kinds.h"
#include "standins/kube-apiserver/local_server.h"

namespace orvane::standins::kubeapiserver::api_server_test {
namespace {

using nlohmann::json;

// This path is namespaced under orvane-system, which the default options create at start, so tests
// can post here without making a namespace first.
constexpr char kFolders[] = "/apis/orvane.io/v1alpha1/namespaces/orvane-system/foldersauthzes";
constexpr char kWorkspaces[] = "/apis/orvane.io/v1alpha1/workspaces";
// Workspaces and navigators are both cluster-scoped, so their paths name no namespace. They differ
// in one way the tests rely on: workspaces have a status subresource, navigators do not.
constexpr char kNavigators[] = "/apis/orvane.io/v1alpha1/qproductnavigators";

// One answered request. The body is a discarded JSON value when the response was not JSON, so a
// test that only cares about the status, such as the one for /healthz, can still read it.
struct Reply {
  int status = 0;
  json body;
};

// A running stand-in (behind a real server on 127.0.0.1:0) and a client.
class Standin {
 public:
  // A constructor cannot return the Result that Start gives, so a failed start is thrown and the
  // test fails with its text. The options are taken by value: a test can move them in, or pass the
  // same ones twice to simulate a restart.
  explicit Standin(ApiServerOptions options) {
    auto server = LocalServer::Start(std::move(options));
    if (!server) throw std::runtime_error(server.error().text());
    server_ = std::move(*server);
    // The port is only known once the server has started, so the base URL is read here and put
    // before each request path.
    base_ = server_->url();
  }

  // Sends one request and waits for the reply. An HTTP error status comes back as a normal Reply
  // for the test to check; only a request that got no response throws. An empty body sends no
  // Content-Type and an empty token sends no Authorization header, which is how the tests make
  // unauthenticated requests.
  Reply Do(const std::string& method, const std::string& path, const std::string& body = "",
           const std::string& content_type = "application/json", const std::string& token = "") {
    http::ClientRequest req;
    req.method = method;
    req.url = base_ + path;
    req.body = body;
    req.timeout = std::chrono::seconds(10);
    if (!body.empty()) req.headers.Set("Content-Type", content_type);
    if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
    auto r = client_.Do(Context::Background(), req);
    if (!r) throw std::runtime_error(r.error().text());
    // The last argument turns off parse exceptions, so a body that is not JSON still returns its
    // status.
    return {r->status, json::parse(r->body, nullptr, false)};
  }
  // Lets tests pass a json value directly. Raw text has to arrive as a std::string, because a bare
  // literal could convert to either parameter type and the three-argument call would be ambiguous.
  Reply Do(const std::string& method, const std::string& path, const json& body) {
    return Do(method, path, body.dump());
  }

  // Reads a watch stream until the server ends it (or `max_events` arrive).
  std::vector<json> Watch(const std::string& path_and_query, size_t max_events = 1000) {
    http::ClientRequest req;
    req.url = base_ + path_and_query;
    // Longer than the largest timeoutSeconds used in these tests, which is 5, so a watch normally
    // ends because the server closes it and not because the client gives up.
    req.timeout = std::chrono::seconds(20);
    std::string buffer;
    std::vector<json> events;
    // The header callback accepts any status. The data callback gets the stream in arbitrary
    // pieces, which need not line up with events.
    auto r = client_.Stream(
        Context::Background(), req, [](int, const http::Headers&) { return true; },
        [&](std::string_view data) {
          buffer.append(data);
          // Takes out every complete line and leaves an unfinished one in the buffer for the next
          // piece. For example, the pieces {"a":1}\n{"b" and :2}\n give one event on the first
          // call and one on the second.
          for (size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
            events.push_back(json::parse(buffer.substr(0, nl)));
            buffer.erase(0, nl + 1);
          }
          // Returning false stops the stream. The count is checked only after the whole piece is
          // processed, so a piece with several lines can bring the result slightly above
          // max_events.
          return events.size() < max_events;
        });
    if (!r) throw std::runtime_error(r.error().text());
    return events;
  }

 private:
  // Members are destroyed in reverse order, so the client goes away before the server it talks to.
  std::unique_ptr<LocalServer> server_;
  http::Client client_;
  std::string base_;
};

// Shortens the bookmark interval from 60 seconds to 200 milliseconds, so that a watch of one
// second sees bookmarks. Watches that do not ask for bookmarks still get none, and other tests
// depend on that when they compare exact event lists.
ApiServerOptions Defaults() {
  ApiServerOptions o;
  o.bookmark_interval = std::chrono::milliseconds(200);
  return o;
}

// Builds a minimal object and lays extra over it as a merge patch. Nested objects are merged, so
// an extra of {"metadata":{"labels":{...}}} keeps the name, while arrays are replaced whole and a
// null would remove its key. Kind and apiVersion are left out, since a create fills them in from
// the path.
json Named(const std::string& name, json extra = json::object()) {
  json o = {{"metadata", {{"name", name}}}};
  o.merge_patch(extra);
  return o;
}

// The object must already have a resourceVersion. It is a string, so tests compare two for
// equality as they are but convert them to numbers before asking which is newer.
std::string Rv(const json& object) { return object["metadata"]["resourceVersion"]; }

std::vector<std::string> Types(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const json& e : events) out.push_back(e["type"]);
  return out;
}

// Checks the shape that errors share: a Status object whose code repeats the HTTP status. The
// message only has to be a non-empty string here; tests that care about its wording compare it
// themselves.
void ExpectStatus(const Reply& r, int code, const std::string& reason) {
  EXPECT_EQ(r.status, code) << r.body.dump();
  EXPECT_EQ(r.body["kind"], "Status");
  EXPECT_EQ(r.body["apiVersion"], "v1");
  EXPECT_EQ(r.body["status"], "Failure");
  EXPECT_EQ(r.body["reason"], reason) << r.body.dump();
  EXPECT_EQ(r.body["code"], code);
  EXPECT_TRUE(r.body["message"].is_string() && !r.body["message"].get<std::string>().empty());
}

// A failed ASSERT leaves only this helper, not the test that called it, so the test goes on and
// its later creates in that namespace fail as well.
void CreateNamespace(Standin& s, const std::string& name) {
  Reply r = s.Do("POST", "/api/v1/namespaces", Named(name));
  ASSERT_EQ(r.status, 201) << r.body.dump();
}

TEST(StandinDiscovery, GroupsVersionsAndResources) {
  Standin s(Defaults());
  Reply api = s.Do("GET", "/api");
  EXPECT_EQ(api.body["versions"], json::array({"v1"}));

  Reply groups = s.Do("GET", "/apis");
  ASSERT_EQ(groups.status, 200);
  EXPECT_EQ(groups.body["kind"], "APIGroupList");
  // The loop checks only the group it looks for, so without this flag the test would pass when
  // orvane.io is missing from the list.
  bool found = false;
  for (const json& g : groups.body["groups"]) {
    if (g["name"] != "orvane.io") continue;
    found = true;
    EXPECT_EQ(g["preferredVersion"]["version"], "v1alpha2");
    EXPECT_EQ(g["versions"].size(), 2u);
  }
  EXPECT_TRUE(found);

  Reply list = s.Do("GET", "/apis/orvane.io/v1alpha1");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body["groupVersion"], "orvane.io/v1alpha1");
  // Subresources are listed as entries of their own, named resource/subresource. That makes the
  // difference between the two kinds visible: foldersauthzes has a status entry and
  // qproductnavigators has none.
  std::set<std::string> names;
  for (const json& r : list.body["resources"]) names.insert(r["name"]);
  EXPECT_TRUE(names.contains("foldersauthzes"));
  EXPECT_TRUE(names.contains("foldersauthzes/status"));
  EXPECT_TRUE(names.contains("qproductnavigators"));
  EXPECT_FALSE(names.contains("qproductnavigators/status"));

  EXPECT_EQ(s.Do("GET", "/api/v1").body["groupVersion"], "v1");
  EXPECT_EQ(s.Do("GET", "/apis/coordination.k8s.io").body["kind"], "APIGroup");
  EXPECT_EQ(s.Do("GET", "/version").body["major"], "1");
  ExpectStatus(s.Do("GET", "/apis/nothing.io/v1"), 404, "NotFound");
  ExpectStatus(s.Do("GET", "/apis/orvane.io/v1alpha1/nothings"), 404, "NotFound");
  ExpectStatus(s.Do("GET", "/openapi/v2"), 404, "NotFound");
  // The OpenAPI v3 index names every group version; a document has the PATCH
  // operation of each kind with the fieldValidation parameter.
  Reply index = s.Do("GET", "/openapi/v3");
  EXPECT_EQ(index.body["paths"]["apis/orvane.io/v1alpha1"]["serverRelativeURL"], "/openapi/v3/apis/orvane.io/v1alpha1");
  Reply doc = s.Do("GET", "/openapi/v3/apis/orvane.io/v1alpha1");
  // The whole URL template is a single key in paths, slashes and braces included. It is not a
  // route to walk step by step.
  const json& patch = doc.body["paths"]["/apis/orvane.io/v1alpha1/namespaces/{namespace}/foldersauthzes/{name}"]["patch"];
  EXPECT_EQ(patch["x-kubernetes-group-version-kind"]["kind"], "FoldersAuthz");
  EXPECT_EQ(patch["parameters"][0]["name"], "fieldValidation");
  ExpectStatus(s.Do("GET", "/openapi/v3/apis/nothing.io/v1"), 404, "NotFound");
}

TEST(StandinCrud, CreateGetListDeleteWithStatusErrors) {
  Standin s(Defaults());
  Reply created = s.Do("POST", kWorkspaces, Named("42", {{"spec", {{"alias", "w"}}}}));
  ASSERT_EQ(created.status, 201) << created.body.dump();
  const json& meta = created.body["metadata"];
  EXPECT_EQ(created.body["apiVersion"], "orvane.io/v1alpha1");
  EXPECT_EQ(created.body["kind"], "Workspace");
  EXPECT_EQ(meta["generation"], 1);
  EXPECT_FALSE(meta["uid"].get<std::string>().empty());
  EXPECT_FALSE(meta["creationTimestamp"].get<std::string>().empty());
  // Workspace is cluster-scoped, so the server must not add a namespace to its metadata.
  EXPECT_FALSE(meta.contains("namespace"));

  Reply got = s.Do("GET", std::string(kWorkspaces) + "/42");
  // The create reply is the complete stored object, with uid, timestamp and version filled in, so
  // a read straight after it has to match exactly.
  EXPECT_EQ(got.body, created.body);

  Reply dup = s.Do("POST", kWorkspaces, Named("42"));
  ExpectStatus(dup, 409, "AlreadyExists");
  EXPECT_EQ(dup.body["message"], "workspaces.orvane.io \"42\" already exists");
  // In the details of a Status, kind holds the plural resource name, workspaces, and not the
  // object's kind, Workspace.
  EXPECT_EQ(dup.body["details"], json::parse(R"({"name":"42","group":"orvane.io","kind":"workspaces"})"));

  Reply list = s.Do("GET", kWorkspaces);
  EXPECT_EQ(list.body["kind"], "WorkspaceList");
  EXPECT_EQ(list.body["items"].size(), 1u);
  // The refused duplicate used up no version, so the list still reports the version given to the
  // first create.
  EXPECT_EQ(list.body["metadata"]["resourceVersion"], Rv(created.body));

  Reply deleted = s.Do("DELETE", std::string(kWorkspaces) + "/42");
  EXPECT_EQ(deleted.status, 200);
  // A delete takes a version of its own, and the returned object carries it. The values are
  // compared as numbers because as strings "10" would sort before "9".
  EXPECT_GT(std::stoull(Rv(deleted.body)), std::stoull(Rv(created.body)));
  Reply missing = s.Do("GET", std::string(kWorkspaces) + "/42");
  ExpectStatus(missing, 404, "NotFound");
  EXPECT_EQ(missing.body["message"], "workspaces.orvane.io \"42\" not found");
  ExpectStatus(s.Do("DELETE", std::string(kWorkspaces) + "/42"), 404, "NotFound");
  // An empty list has to be [], not null or a missing field.
  EXPECT_EQ(s.Do("GET", kWorkspaces).body["items"], json::array());
}

// Sorts refusals by status: 400 for a request that is malformed or contradicts its path, 422 for a
// well-formed object with an invalid name, 415 for a body format that is not accepted, 405 for a
// method the path does not take, and 501 for a feature that is not offered.
TEST(StandinCrud, BadInputGetsStatusErrors) {
  Standin s(Defaults());
  ExpectStatus(s.Do("POST", kWorkspaces, std::string("{not json")), 400, "BadRequest");
  ExpectStatus(s.Do("POST", kWorkspaces, std::string("[1,2]")), 400, "BadRequest");
  ExpectStatus(s.Do("POST", kWorkspaces, Named("Bad_Name")), 422, "Invalid");
  // With neither a name nor a generateName there is nothing to call the object, so this counts as
  // invalid and not as malformed.
  ExpectStatus(s.Do("POST", kWorkspaces, json{{"metadata", json::object()}}), 422, "Invalid");
  ExpectStatus(s.Do("POST", kWorkspaces, Named("a", {{"kind", "Other"}})), 400, "BadRequest");
  ExpectStatus(s.Do("POST", kWorkspaces, Named("a", {{"apiVersion", "orvane.io/v9"}})), 400, "BadRequest");
  // The path already says orvane-system. A different namespace in the body is refused instead of
  // one of the two silently winning.
  ExpectStatus(s.Do("POST", kFolders, Named("a", {{"metadata", {{"namespace", "elsewhere"}}}})), 400, "BadRequest");
  // Label values must be strings; the number 1 is not converted.
  ExpectStatus(s.Do("POST", kWorkspaces, Named("a", {{"metadata", {{"labels", {{"k", 1}}}}}})), 400, "BadRequest");
  ExpectStatus(s.Do("POST", kWorkspaces, Named("a").dump(), "application/vnd.kubernetes.protobuf"), 415,
               "UnsupportedMediaType");
  ExpectStatus(s.Do("PUT", kWorkspaces, Named("a")), 405, "MethodNotAllowed");
  ExpectStatus(s.Do("POST", std::string(kWorkspaces) + "/a", Named("a")), 405, "MethodNotAllowed");
  ExpectStatus(s.Do("GET", std::string(kWorkspaces) + "/a/scale"), 501, "NotImplemented");
  ExpectStatus(s.Do("GET", std::string(kWorkspaces) + "/%ff%fe"), 404, "NotFound");  // not UTF-8
  // %zz is not a valid escape, so the request itself is bad. The %ff%fe above decodes without
  // trouble, but to bytes that cannot be the name of a stored object, hence 404 there and 400
  // here.
  ExpectStatus(s.Do("GET", std::string(kWorkspaces) + "/%zz"), 400, "BadRequest");
  ExpectStatus(s.Do("GET", std::string(kNavigators) + "/a/status"), 404, "NotFound");
  // Decoded, the selector is "a in (", a set that is never closed. It has to fail; ignoring it
  // would return the whole list.
  ExpectStatus(s.Do("GET", std::string(kWorkspaces) + "?labelSelector=a%20in%20("), 400, "BadRequest");
  EXPECT_EQ(s.Do("GET", kWorkspaces).body["items"].size(), 0u);  // nothing was stored

  Reply generated = s.Do("POST", kWorkspaces, json{{"metadata", {{"generateName", "ws-"}}}});
  ASSERT_EQ(generated.status, 201);
  std::string name = generated.body["metadata"]["name"];
  // The three characters of the prefix ws- plus five generated ones make eight.
  EXPECT_EQ(name.size(), 8u);
  EXPECT_EQ(name.substr(0, 3), "ws-");
}

// The name x is used in both a and b, which works because names of namespaced kinds are unique
// only within their namespace.
TEST(StandinCrud, NamespacedKindsListedPerNamespaceAndClusterWide) {
  Standin s(Defaults());
  const std::string base = "/apis/orvane.io/v1alpha1/namespaces/";
  CreateNamespace(s, "a");
  CreateNamespace(s, "b");
  ASSERT_EQ(s.Do("POST", base + "a/foldersauthzes", Named("x")).status, 201);
  ASSERT_EQ(s.Do("POST", base + "b/foldersauthzes", Named("x")).status, 201);
  ASSERT_EQ(s.Do("POST", base + "b/foldersauthzes", Named("y")).status, 201);

  Reply all = s.Do("GET", "/apis/orvane.io/v1alpha1/foldersauthzes");
  ASSERT_EQ(all.body["items"].size(), 3u);
  // The cluster-wide list is ordered by namespace and then by name: a/x, b/x, b/y. The paging
  // checks below depend on this order.
  EXPECT_EQ(all.body["items"][0]["metadata"]["namespace"], "a");
  EXPECT_EQ(s.Do("GET", base + "b/foldersauthzes").body["items"].size(), 2u);
  EXPECT_EQ(s.Do("GET", base + "a/foldersauthzes/x").body["metadata"]["namespace"], "a");
  ExpectStatus(s.Do("GET", base + "c/foldersauthzes/x"), 404, "NotFound");
  // Without a namespace the path serves only the collection. A single object cannot be addressed
  // there, even if its name exists in some namespace.
  ExpectStatus(s.Do("GET", "/apis/orvane.io/v1alpha1/foldersauthzes/x"), 404, "NotFound");
  Reply by_ns = s.Do("GET", "/apis/orvane.io/v1alpha1/foldersauthzes?fieldSelector=metadata.namespace%3Db");
  EXPECT_EQ(by_ns.body["items"].size(), 2u);

  // Paging: limit and continue walk the whole list.
  Reply page1 = s.Do("GET", "/apis/orvane.io/v1alpha1/foldersauthzes?limit=2");
  // Of three objects, a limit of 2 returns two, reports one remaining and hands out a continue
  // token.
  ASSERT_EQ(page1.body["items"].size(), 2u);
  EXPECT_EQ(page1.body["metadata"]["remainingItemCount"], 1);
  std::string token = page1.body["metadata"]["continue"];
  Reply page2 = s.Do("GET", "/apis/orvane.io/v1alpha1/foldersauthzes?limit=2&continue=" + token);
  ASSERT_EQ(page2.body["items"].size(), 1u);
  // The last page starts after b/x, so it holds only b/y. It has no continue token, and that
  // absence is how a client knows the walk is over.
  EXPECT_EQ(page2.body["items"][0]["metadata"]["name"], "y");
  EXPECT_FALSE(page2.body["metadata"].contains("continue"));
}

TEST(StandinCrud, LabelSelectorsOnListAndDeleteCollection) {
  Standin s(Defaults());
  s.Do("POST", kNavigators, Named("a", {{"metadata", {{"labels", {{"app", "x"}, {"tier", "1"}}}}}}));
  s.Do("POST", kNavigators, Named("b", {{"metadata", {{"labels", {{"app", "y"}}}}}}));
  s.Do("POST", kNavigators, Named("c"));
  // Joins the one-letter names in list order, so a result such as "ab" checks both which objects
  // matched and how they were sorted.
  auto names = [&](const std::string& query) {
    std::string out;
    Reply list = s.Do("GET", std::string(kNavigators) + "?" + query);
    for (const json& o : list.body["items"]) out += o["metadata"]["name"].get<std::string>();
    return out;
  };
  EXPECT_EQ(names("labelSelector=app%3Dx"), "a");
  EXPECT_EQ(names("labelSelector=app%20in%20(x%2Cy)"), "ab");
  // !app matches objects that lack the label altogether, which is only c.
  EXPECT_EQ(names("labelSelector=!app"), "c");
  // Decoded, this is "app,tier!=1", and both parts must hold. a fails because its tier is 1 and c
  // because it has no app. b has no tier at all, and a missing label satisfies !=.
  EXPECT_EQ(names("labelSelector=app%2Ctier%21%3D1"), "b");

  // A bare key selects objects that have the label with whatever value. That removes a and b,
  // which come back as items in the reply, and leaves c.
  Reply deleted = s.Do("DELETE", std::string(kNavigators) + "?labelSelector=app");
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body["items"].size(), 2u);
  EXPECT_EQ(names(""), "c");
}

TEST(StandinUpdate, StaleResourceVersionConflicts) {
  Standin s(Defaults());
  json obj = s.Do("POST", kWorkspaces, Named("w", {{"spec", {{"n", 1}}}})).body;
  // Both copies carry the resourceVersion from the create. The first PUT moves the stored version
  // on, so the second is then based on an outdated one and must be refused.
  json first = obj, second = obj;
  first["spec"]["n"] = 2;
  second["spec"]["n"] = 3;
  Reply ok = s.Do("PUT", std::string(kWorkspaces) + "/w", first);
  ASSERT_EQ(ok.status, 200);
  Reply stale = s.Do("PUT", std::string(kWorkspaces) + "/w", second);
  ExpectStatus(stale, 409, "Conflict");
  EXPECT_EQ(stale.body["message"],
            "Operation cannot be fulfilled on workspaces.orvane.io \"w\": the object has been modified; please apply "
            "your changes to the latest version and try again");
  EXPECT_EQ(s.Do("GET", std::string(kWorkspaces) + "/w").body["spec"]["n"], 2);

  // An empty resourceVersion updates unconditionally.
  second["metadata"].erase("resourceVersion");
  EXPECT_EQ(s.Do("PUT", std::string(kWorkspaces) + "/w", second).body["spec"]["n"], 3);
  // A PUT replaces an existing object and never creates one.
  ExpectStatus(s.Do("PUT", std::string(kWorkspaces) + "/other", Named("other")), 404, "NotFound");
  // The name in the body must agree with the name in the path.
  ExpectStatus(s.Do("PUT", std::string(kWorkspaces) + "/w", Named("different")), 400, "BadRequest");
}

TEST(StandinUpdate, ConcurrentWritersFromOneVersionOnlyOneWins) {
  Standin s(Defaults());
  json obj = s.Do("POST", kWorkspaces, Named("w", {{"spec", {{"n", 0}}}})).body;
  constexpr int kWriters = 8;
  // Each thread writes only its own element, and the results are read after all of them have
  // joined, so the vector needs no lock.
  std::vector<int> codes(kWriters);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      json mine = obj;
      // The i + 1 keeps every value different from the stored 0. A writer sending 0 would change
      // nothing and leave the version as it was, so a second writer could then succeed as well.
      mine["spec"]["n"] = i + 1;
      codes[i] = s.Do("PUT", std::string(kWorkspaces) + "/w", mine).status;
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 200), 1);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 409), kWriters - 1);
}

TEST(StandinUpdate, StatusSubresourceRules) {
  Standin s(Defaults());
  const std::string path = std::string(kWorkspaces) + "/w";
  // Status is dropped on create.
  json obj = s.Do("POST", kWorkspaces, Named("w", {{"spec", {{"n", 1}}}, {"status", {{"phase", "x"}}}})).body;
  EXPECT_FALSE(obj.contains("status"));

  // The main resource ignores status changes.
  obj["status"] = {{"phase", "ignored"}};
  obj["spec"]["n"] = 2;
  // Keeps the reply as the new obj, so the next write starts from the current version and does not
  // conflict.
  obj = s.Do("PUT", path, obj).body;
  EXPECT_FALSE(obj.contains("status"));
  EXPECT_EQ(obj["spec"]["n"], 2);

  // The status subresource takes the status and labels, ignores spec.
  obj["status"] = {{"phase", "Ready"}};
  obj["spec"]["n"] = 99;
  obj["metadata"]["labels"] = {{"seen", "yes"}};
  Reply st = s.Do("PUT", path + "/status", obj);
  ASSERT_EQ(st.status, 200) << st.body.dump();
  EXPECT_EQ(st.body["status"]["phase"], "Ready");
  EXPECT_EQ(st.body["spec"]["n"], 2);
  EXPECT_EQ(st.body["metadata"]["labels"]["seen"], "yes");
  // The create gave generation 1 and the spec change made it 2.
  EXPECT_EQ(st.body["metadata"]["generation"], 2);  // the status write did not bump it
  EXPECT_EQ(s.Do("GET", path + "/status").body, st.body);

  // Patching the status subresource follows the same rules.
  Reply patched = s.Do("PATCH", path + "/status", R"({"status":{"phase":"Done"},"spec":{"n":5}})",
                       "application/merge-patch+json");
  // The patch names no resourceVersion, so it applies to whatever is current. It also moves the
  // version on, leaving obj even further behind for the stale write below.
  EXPECT_EQ(patched.body["status"]["phase"], "Done");
  EXPECT_EQ(patched.body["spec"]["n"], 2);

  // A stale status write conflicts like any other.
  ExpectStatus(s.Do("PUT", path + "/status", obj), 409, "Conflict");

  // A kind without the subresource keeps status like any other field.
  json nav = s.Do("POST", kNavigators, Named("n", {{"status", {{"x", 1}}}})).body;
  EXPECT_EQ(nav["status"]["x"], 1);
}

TEST(StandinUpdate, GenerationAndNoOpRules) {
  Standin s(Defaults());
  const std::string path = std::string(kWorkspaces) + "/w";
  json obj = s.Do("POST", kWorkspaces, Named("w", {{"spec", {{"n", 1}}}})).body;

  obj["metadata"]["labels"] = {{"l", "1"}};
  json labelled = s.Do("PUT", path, obj).body;
  // A label change gives the object a new resourceVersion but leaves its generation alone; only
  // the spec change further down raises that.
  EXPECT_EQ(labelled["metadata"]["generation"], 1);
  EXPECT_NE(Rv(labelled), Rv(obj));

  labelled["spec"]["n"] = 2;
  json changed = s.Do("PUT", path, labelled).body;
  EXPECT_EQ(changed["metadata"]["generation"], 2);

  // Same content again: no new version, and a watch from here sees nothing
  // until the next real change.
  std::string rv = Rv(changed);
  EXPECT_EQ(Rv(s.Do("PUT", path, changed).body), rv);
  EXPECT_EQ(Rv(s.Do("PATCH", path, R"({"spec":{"n":2}})", "application/merge-patch+json").body), rv);
  json status_same = changed;
  EXPECT_EQ(Rv(s.Do("PUT", path + "/status", status_same).body), rv);
  // Server-owned metadata in the body is ignored, so this is a no-op too.
  json forged = changed;
  forged["metadata"]["uid"] = changed["metadata"]["uid"];
  // The stored generation is 2. Had the 7 been accepted, the object would differ from the stored
  // one and get a new version.
  forged["metadata"]["generation"] = 7;
  forged["metadata"]["creationTimestamp"] = "2000-01-01T00:00:00Z";
  EXPECT_EQ(Rv(s.Do("PUT", path, forged).body), rv);

  s.Do("PATCH", path, R"({"spec":{"n":3}})", "application/merge-patch+json");
  // Watching from rv also proves the unchanged writes above left no trace: a single event arrives,
  // for the change to n = 3. As nothing else happens, the watch ends after its one second timeout.
  auto events = s.Watch(std::string(kWorkspaces) + "?watch=true&timeoutSeconds=1&resourceVersion=" + rv);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "MODIFIED");
  EXPECT_EQ(events[0]["object"]["spec"]["n"], 3);
  // Counts on from the stored 2, not from the 7 sent earlier.
  EXPECT_EQ(events[0]["object"]["metadata"]["generation"], 3);
}

TEST(StandinPatch, JsonPatchAndMergePatch) {
  Standin s(Defaults());
  const std::string path = std::string(kFolders) + "/f";
  // The inner {1} becomes the array [1], which gives the patch below something to append to.
  ASSERT_EQ(s.Do("POST", kFolders, Named("f", {{"spec", {{"list", {1}}, {"v", "a"}}}})).status, 201);

  // The operations run in order and are stored as one update, so the generation goes from 1 to 2
  // and not up by one for each operation. The "-" at the end of /spec/list/- means the position
  // after the last element, which turns [1] into [1,2].
  Reply jp = s.Do("PATCH", path,
                  R"([{"op":"test","path":"/spec/v","value":"a"},{"op":"replace","path":"/spec/v","value":"b"},
                      {"op":"add","path":"/spec/list/-","value":2},{"op":"add","path":"/metadata/labels","value":{"k":"v"}}])",
                  "application/json-patch+json");
  ASSERT_EQ(jp.status, 200) << jp.body.dump();
  EXPECT_EQ(jp.body["spec"], json::parse(R"({"list":[1,2],"v":"b"})"));
  EXPECT_EQ(jp.body["metadata"]["labels"]["k"], "v");
  EXPECT_EQ(jp.body["metadata"]["generation"], 2);

  std::string rv = Rv(jp.body);
  // A patch that does not apply is a 422 Status whose cause says which
  // operation failed where, as the real server words it.
  struct Refusal {
    const char* patch;
    int code;
    const char* reason;
    // The exact text expected as the message of the single entry in details.causes.
    const char* cause;
  } refusals[] = {
      {R"([{"op":"replace","path":"/spec/missing","value":1}])", 422, "Invalid",
       "replace operation does not apply: doc is missing path: \"/spec/missing\""},
      {R"([{"op":"remove","path":"/spec/list/5"}])", 422, "Invalid",
       "remove operation does not apply: doc is missing path: \"/spec/list/5\""},
      {R"([{"op":"add","path":"/spec/list/9","value":0}])", 422, "Invalid",
       "add operation does not apply: index out of bounds: \"/spec/list/9\""},
      {R"([{"op":"add","path":"/status/conditions/-","value":{}}])", 422, "Invalid",
       "add operation does not apply: doc is missing path: \"/status/conditions/-\""},
      {R"([{"op":"test","path":"/spec/v","value":"zzz"}])", 422, "Invalid",
       "testing value \"/spec/v\" failed: test failed"},
      {R"([{"op":"move","from":"/spec","path":"/spec/inner"}])", 422, "Invalid",
       "move operation does not apply: \"/spec\" cannot be moved into its own child \"/spec/inner\""},
      {R"([{"op":"copy","from":"/nope","path":"/spec/c"}])", 422, "Invalid",
       "copy operation does not apply: doc is missing from: \"/nope\""},
      {R"([{"op":"add","path":"spec/x","value":1}])", 422, "Invalid",
       "add operation does not apply: \"spec/x\" is not a JSON pointer"},
      {R"({"op":"add"})", 400, "BadRequest", "json patch document must be an array of operations"},
      {R"([{"op":"add","path":"/a"}])", 400, "BadRequest", "json patch operation \"add\" is missing \"value\""},
      {"not json", 400, "BadRequest", "the patch is not valid JSON"},
  };
  // Every patch runs against the same object, since none of them may change it. Its list is [1,2],
  // so indexes 5 and 9 are both past the end, yet they are worded differently: remove reports a
  // missing path, add an index out of bounds.
  for (const Refusal& r : refusals) {
    Reply reply = s.Do("PATCH", path, r.patch, "application/json-patch+json");
    ExpectStatus(reply, r.code, r.reason);
    ASSERT_TRUE(reply.body["details"]["causes"].is_array()) << r.patch << ": " << reply.body.dump();
    ASSERT_EQ(reply.body["details"]["causes"].size(), 1u) << r.patch;
    EXPECT_EQ(reply.body["details"]["causes"][0]["message"], r.cause) << r.patch;
    // The JSON library's own exception text must not reach the client; the server has to word the
    // failure itself.
    EXPECT_EQ(reply.body.dump().find("json.exception"), std::string::npos) << reply.body.dump();
    // A patch that is readable but does not apply gets a general message, with the details only in
    // the cause. A patch that cannot be read repeats the same text in both places.
    if (r.code == 422) {
      EXPECT_EQ(reply.body["message"], "the server rejected our request due to an error in our request");
      EXPECT_EQ(reply.body["details"]["causes"][0]["reason"], "UnexpectedServerResponse");
    } else {
      EXPECT_EQ(reply.body["message"], r.cause);
    }
  }
  // A patch that sets a stale resourceVersion is a precondition that fails.
  ExpectStatus(s.Do("PATCH", path, R"({"metadata":{"resourceVersion":"1"},"spec":{"v":"c"}})",
                    "application/merge-patch+json"),
               409, "Conflict");
  EXPECT_EQ(Rv(s.Do("GET", path).body), rv);  // none of the failures stored anything

  // In a merge patch null removes a field: v and the label k disappear, w is added, and the list
  // stays because the patch does not mention it.
  Reply mp = s.Do("PATCH", path, R"({"spec":{"v":null,"w":"x"},"metadata":{"labels":{"k":null}}})",
                  "application/merge-patch+json");
  EXPECT_EQ(mp.body["spec"], json::parse(R"({"list":[1,2],"w":"x"})"));
  EXPECT_FALSE(mp.body["metadata"]["labels"].contains("k"));
  Reply smp = s.Do("PATCH", path, R"({"spec":{"w":"y"}})", "application/strategic-merge-patch+json");
  EXPECT_EQ(smp.body["spec"]["w"], "y");

  // Server-side apply is recognised as a patch type but not offered, hence 501. An unknown content
  // type gets 415.
  ExpectStatus(s.Do("PATCH", path, "{}", "application/apply-patch+yaml"), 501, "NotImplemented");
  ExpectStatus(s.Do("PATCH", path, "{}", "text/plain"), 415, "UnsupportedMediaType");
  ExpectStatus(s.Do("PATCH", std::string(kFolders) + "/nope", "{}", "application/merge-patch+json"), 404, "NotFound");
}

TEST(StandinWatch, ResumesFromAVersionAndEndsOnTimeout) {
  Standin s(Defaults());
  std::string rv = Rv(s.Do("POST", kWorkspaces, Named("a")).body);
  s.Do("POST", kWorkspaces, Named("b"));
  s.Do("PATCH", std::string(kWorkspaces) + "/a", R"({"spec":{"x":1}})", "application/merge-patch+json");
  s.Do("DELETE", std::string(kWorkspaces) + "/b");
  // A change to another kind takes a version too, but it must not show up in a watch on
  // workspaces.
  s.Do("POST", kNavigators, Named("other-kind"));

  auto events = s.Watch(std::string(kWorkspaces) + "?watch=true&timeoutSeconds=1&resourceVersion=" + rv);
  // The start version is exclusive: the create of a, which produced rv, is not sent again. What
  // follows is the create of b, the patch of a and the delete of b, in that order.
  EXPECT_EQ(Types(events), (std::vector<std::string>{"ADDED", "MODIFIED", "DELETED"}));
  EXPECT_EQ(events[0]["object"]["metadata"]["name"], "b");
  EXPECT_EQ(events[2]["object"]["metadata"]["name"], "b");

  // Without a version the watch starts with every current object.
  auto initial = s.Watch(std::string(kWorkspaces) + "?watch=1&timeoutSeconds=1");
  // Only a is left, and it arrives as one ADDED in its present state. Its earlier patch and the
  // deleted b are not replayed.
  ASSERT_EQ(Types(initial), (std::vector<std::string>{"ADDED"}));
  EXPECT_EQ(initial[0]["object"]["metadata"]["name"], "a");
}

TEST(StandinWatch, LiveEventsFollowTheSelector) {
  Standin s(Defaults());
  std::string rv = Rv(s.Do("POST", kNavigators, Named("n")).body);
  std::vector<json> events;
  // Watch blocks until the stream ends, so it runs on its own thread while this one makes the
  // changes. It returns after the third event, or after five seconds if fewer arrive.
  std::thread reader([&] {
    events = s.Watch(std::string(kNavigators) + "?watch=true&timeoutSeconds=5&labelSelector=on%3Dyes&resourceVersion=" + rv, 3);
  });
  // Gives the watch time to open, so that the events reach it live. The result does not depend on
  // it: a watch that opens later still gets these changes from rv onwards.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string path = std::string(kNavigators) + "/n";
  s.Do("PATCH", path, R"({"metadata":{"labels":{"on":"yes"}}})", "application/merge-patch+json");
  s.Do("PATCH", path, R"({"spec":{"a":1}})", "application/merge-patch+json");
  s.Do("PATCH", path, R"({"metadata":{"labels":{"on":"no"}}})", "application/merge-patch+json");
  // The reader thread fills events, so the vector may only be looked at after the join.
  reader.join();
  // Entering the selection is an ADDED, leaving it a DELETED.
  EXPECT_EQ(Types(events), (std::vector<std::string>{"ADDED", "MODIFIED", "DELETED"}));
}

TEST(StandinWatch, TooOldVersionIsGone) {
  ApiServerOptions o = Defaults();
  // Five patches against a history of three push the changes right after rv out of reach, so the
  // watch can no longer resume without a gap.
  o.store.history = 3;
  Standin s(std::move(o));
  std::string rv = Rv(s.Do("POST", kWorkspaces, Named("a")).body);
  for (int i = 0; i < 5; ++i) {
    s.Do("PATCH", std::string(kWorkspaces) + "/a", json{{"spec", {{"i", i}}}}.dump(), "application/merge-patch+json");
  }
  auto events = s.Watch(std::string(kWorkspaces) + "?watch=true&timeoutSeconds=5&resourceVersion=" + rv);
  // The error arrives as an event in the stream, and nothing comes after it.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "ERROR");
  EXPECT_EQ(events[0]["object"]["code"], 410);
  EXPECT_EQ(events[0]["object"]["reason"], "Expired");
  // A version the server never handed out needs a relist too.
  auto future = s.Watch(std::string(kWorkspaces) + "?watch=true&timeoutSeconds=5&resourceVersion=999999");
  ASSERT_EQ(future.size(), 1u);
  EXPECT_EQ(future[0]["object"]["code"], 410);
  // A version that is not a number is refused before a stream starts, with an ordinary 400 reply.
  // That is why this goes through Do and not Watch.
  ExpectStatus(s.Do("GET", std::string(kWorkspaces) + "?watch=true&resourceVersion=abc"), 400, "BadRequest");
}

TEST(StandinWatch, DefaultHistoryRunsOutAndARelistRecovers) {
  // No history option: the stand-in's own default decides when a version expires.
  Standin s(Defaults());
  std::string rv = Rv(s.Do("POST", kWorkspaces, Named("a")).body);
  const size_t history = StoreOptions{}.history;
  ASSERT_LE(history, 200u) << "a history this long keeps clients from ever meeting 410 Expired";
  // Changes of another kind count too: the history is shared.
  ASSERT_EQ(s.Do("POST", kNavigators, Named("n")).status, 201);
  // Each patch writes a different i, because a repeated value would change nothing and take no
  // place in the history. With the create of n that makes history + 1 changes after rv, enough to
  // push it out whatever the default is.
  for (size_t i = 0; i < history; ++i) {
    ASSERT_EQ(s.Do("PATCH", std::string(kNavigators) + "/n", json{{"spec", {{"i", i}}}}.dump(),
                   "application/merge-patch+json")
                  .status,
              200);
  }
  auto expired = s.Watch(std::string(kWorkspaces) + "?watch=true&timeoutSeconds=5&resourceVersion=" + rv);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0]["type"], "ERROR");
  EXPECT_EQ(expired[0]["object"]["code"], 410);
  EXPECT_EQ(expired[0]["object"]["reason"], "Expired");

  // The client lists again and watches from the list's version: it sees the
  // object it missed in the list and the next change on the watch.
  Reply list = s.Do("GET", kWorkspaces);
  ASSERT_EQ(list.body["items"].size(), 1u);
  // This is the version of the store at the time of the list, not that of a. It therefore lies
  // after all the navigator changes and is recent enough to watch from.
  std::string listed = list.body["metadata"]["resourceVersion"];
  s.Do("PATCH", std::string(kWorkspaces) + "/a", R"({"spec":{"after":true}})", "application/merge-patch+json");
  auto resumed = s.Watch(std::string(kWorkspaces) + "?watch=true&timeoutSeconds=1&resourceVersion=" + listed);
  ASSERT_EQ(Types(resumed), (std::vector<std::string>{"MODIFIED"}));
  EXPECT_EQ(resumed[0]["object"]["spec"]["after"], true);
}

TEST(StandinWatch, BookmarksCarryTheCurrentVersion) {
  Standin s(Defaults());
  s.Do("POST", kWorkspaces, Named("a"));
  std::string rv = Rv(s.Do("POST", kNavigators, Named("n")).body);  // a change of another kind
  // rv is already the newest version, so there is nothing to replay, and with a 200 millisecond
  // interval the one second watch receives only bookmarks.
  auto events = s.Watch(std::string(kWorkspaces) + "?watch=true&timeoutSeconds=1&allowWatchBookmarks=true&resourceVersion=" + rv);
  ASSERT_FALSE(events.empty());
  // How many bookmarks arrive depends on timing, so the test checks each one but not the count.
  for (const json& e : events) {
    EXPECT_EQ(e["type"], "BOOKMARK");
    EXPECT_EQ(e["object"]["kind"], "Workspace");
    // The version comes from the navigator change although the watch is on workspaces. This lets a
    // client of a quiet kind move its resume point forward before the old one expires.
    EXPECT_EQ(Rv(e["object"]), rv);
  }
  // With sendInitialEvents the initial objects end with a marked bookmark.
  auto initial = s.Watch(std::string(kWorkspaces) +
                         "?watch=true&timeoutSeconds=1&allowWatchBookmarks=true&sendInitialEvents=true&resourceVersionMatch=NotOlderThan");
  // Regular bookmarks may follow the marked one, so only the first two events are fixed.
  ASSERT_GE(initial.size(), 2u);
  EXPECT_EQ(initial[0]["type"], "ADDED");
  EXPECT_EQ(initial[1]["type"], "BOOKMARK");
  EXPECT_EQ(initial[1]["object"]["metadata"]["annotations"]["k8s.io/initial-events-end"], "true");
}

TEST(StandinWatch, SlowWatcherIsDroppedNotWaitedFor) {
  // Uses the store directly, without a server, so that no connection takes events out of the
  // watcher between the creates.
  Store store(*KindRegistry::Parse(DefaultKindsText()), StoreOptions{100, 2});
  const Kind& ws = *KindRegistry::Parse(DefaultKindsText())->Find("orvane.io", "v1alpha1", "workspaces");
  WatchFilter filter;
  filter.resource = ws.ResourceKey();
  auto watcher = store.Watch(filter, {"1"});
  ASSERT_TRUE(watcher);
  // Nothing reads from the watcher, yet all three creates have to succeed: a slow watcher must not
  // hold up or fail a write.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store.Create(ws, "", Named("w" + std::to_string(i)), false));
  WatchItem item;
  uint64_t progress;
  // The deadline is the present moment, so Next reports the state at once instead of waiting for
  // an event. After an overflow the watcher has missed changes and cannot simply carry on.
  EXPECT_EQ((*watcher)->Next(std::chrono::steady_clock::now(), &item, &progress), Watcher::State::kOverflow);
  store.Unwatch(*watcher);
}

TEST(StandinAuth, BearerTokenRequiredExceptForHealth) {
  ApiServerOptions o = Defaults();
  o.token = "t0ken";
  Standin s(std::move(o));
  ExpectStatus(s.Do("GET", kWorkspaces), 401, "Unauthorized");
  // The two empty strings only fill the places of body and content type to reach the token
  // argument. A wrong token is answered just like a missing one.
  ExpectStatus(s.Do("GET", kWorkspaces, "", "", "wrong"), 401, "Unauthorized");
  EXPECT_EQ(s.Do("GET", kWorkspaces, "", "", "t0ken").status, 200);
  EXPECT_EQ(s.Do("GET", "/healthz").status, 200);
}

TEST(StandinNamespaces, DeletingANamespaceDeletesItsObjects) {
  Standin s(Defaults());
  // orvane-system is there from the start.
  ASSERT_EQ(s.Do("GET", "/api/v1/namespaces/orvane-system").body["status"]["phase"], "Active");
  s.Do("POST", kFolders, Named("f"));
  s.Do("POST", "/api/v1/namespaces/orvane-system/configmaps", Named("c", {{"data", {{"k", "v"}}}}));
  // A namespace name must be a DNS label, which allows no dots.
  ExpectStatus(s.Do("POST", "/api/v1/namespaces", Named("has.dot")), 422, "Invalid");
  // The objects to be removed belong to two API groups, orvane.io and core. Both are gone by the
  // time the delete returns, so the test reads them straight away without polling.
  EXPECT_EQ(s.Do("DELETE", "/api/v1/namespaces/orvane-system").status, 200);
  ExpectStatus(s.Do("GET", std::string(kFolders) + "/f"), 404, "NotFound");
  ExpectStatus(s.Do("GET", "/api/v1/namespaces/orvane-system/configmaps/c"), 404, "NotFound");
}

TEST(StandinOwners, DeletingAnOwnerDeletesWhatOnlyItOwns) {
  Standin s(Defaults());
  auto uidOf = [&](const std::string& path) { return s.Do("GET", path).body["metadata"].value("uid", ""); };
  s.Do("POST", kWorkspaces, Named("owner"));
  s.Do("POST", kWorkspaces, Named("other"));
  const std::string owner = uidOf(std::string(kWorkspaces) + "/owner");
  const std::string other = uidOf(std::string(kWorkspaces) + "/other");
  // Builds an object with one owner reference for each uid. The name in a reference is always x,
  // which is not the name of a real owner here, so the test passes only if owners are matched by
  // uid.
  auto ownedBy = [](const std::string& name, const std::vector<std::string>& uids) {
    json refs = json::array();
    for (const auto& u : uids) {
      refs.push_back({{"apiVersion", "orvane.io/v1alpha1"}, {"kind", "Workspace"}, {"name", "x"}, {"uid", u}});
    }
    return Named(name, {{"metadata", {{"name", name}, {"ownerReferences", refs}}}});
  };
  const std::string cms = "/api/v1/namespaces/orvane-system/configmaps";
  s.Do("POST", cms, ownedBy("only-owner", {owner}));
  s.Do("POST", cms, ownedBy("both", {owner, other}));
  s.Do("POST", cms, ownedBy("only-other", {other}));
  s.Do("POST", cms, Named("unowned"));
  ASSERT_EQ(s.Do("DELETE", std::string(kWorkspaces) + "/owner").status, 200);
  ExpectStatus(s.Do("GET", cms + "/only-owner"), 404, "NotFound");
  // both survives because one of its two owners still exists. The other two never referred to the
  // deleted owner.
  for (const char* kept : {"both", "only-other", "unowned"}) EXPECT_EQ(s.Do("GET", cms + "/" + kept).status, 200) << kept;
  // The last owner gone, the shared dependent goes too.
  ASSERT_EQ(s.Do("DELETE", std::string(kWorkspaces) + "/other").status, 200);
  ExpectStatus(s.Do("GET", cms + "/both"), 404, "NotFound");
  ExpectStatus(s.Do("GET", cms + "/only-other"), 404, "NotFound");
  EXPECT_EQ(s.Do("GET", cms + "/unowned").status, 200);

  // Written for owners that are all gone already (a controller's stale
  // cache), an object goes at once; one naming a living owner stays.
  s.Do("POST", kWorkspaces, Named("alive"));
  const std::string alive = uidOf(std::string(kWorkspaces) + "/alive");
  // The create itself succeeds with 201 and the object is removed right after, so a client sees no
  // error, only a missing object on its next read.
  EXPECT_EQ(s.Do("POST", cms, ownedBy("late", {owner})).status, 201);
  ExpectStatus(s.Do("GET", cms + "/late"), 404, "NotFound");
  EXPECT_EQ(s.Do("POST", cms, ownedBy("mixed", {owner, alive})).status, 201);
  EXPECT_EQ(s.Do("GET", cms + "/mixed").status, 200);
  // An update that leaves only dead owners has the same end.
  Reply mixed = s.Do("GET", cms + "/mixed");
  json rewritten = mixed.body;
  // other was deleted above, so after this write no living owner is left. The rest of the object,
  // its current resourceVersion included, comes from the read just before, so the PUT does not
  // conflict.
  rewritten["metadata"]["ownerReferences"] = ownedBy("mixed", {other})["metadata"]["ownerReferences"];
  EXPECT_EQ(s.Do("PUT", cms + "/mixed", rewritten).status, 200);
  ExpectStatus(s.Do("GET", cms + "/mixed"), 404, "NotFound");
}

TEST(StandinNamespaces, CreatesOnlyInANamespaceThatExists) {
  Standin s(Defaults());
  const std::string configmaps = "/api/v1/namespaces/team/configmaps";
  struct Case {
    const char* what;
    std::string path;
  } cases[] = {
      {"a core kind", configmaps},
      {"a custom kind", "/apis/orvane.io/v1alpha1/namespaces/team/foldersauthzes"},
      {"a dry run", configmaps + "?dryRun=All"},
  };
  // The dry run has to fail in the same way, since it should predict what the real create would
  // do.
  for (const Case& c : cases) {
    Reply r = s.Do("POST", c.path, Named("x"));
    ExpectStatus(r, 404, "NotFound");
    EXPECT_EQ(r.body["message"], "namespaces \"team\" not found") << c.what;
    // The details have no group here because namespaces belong to the core group, which has no
    // name.
    EXPECT_EQ(r.body["details"], json::parse(R"({"name":"team","kind":"namespaces"})")) << c.what;
  }
  // Lists across all namespaces to show that none of the refused creates stored an object.
  EXPECT_EQ(s.Do("GET", "/api/v1/configmaps").body["items"], json::array());

  CreateNamespace(s, "team");
  EXPECT_EQ(s.Do("POST", configmaps, Named("x")).status, 201);
  // Cluster-scoped kinds need no namespace; a deleted namespace takes new creates with it.
  EXPECT_EQ(s.Do("POST", kWorkspaces, Named("w")).status, 201);
  ASSERT_EQ(s.Do("DELETE", "/api/v1/namespaces/team").status, 200);
  ExpectStatus(s.Do("POST", configmaps, Named("y")), 404, "NotFound");

  // A cluster's own namespaces exist from the start, and so do those asked for.
  ApiServerOptions o = Defaults();
  o.namespaces.push_back("team");
  Standin prepared(std::move(o));
  // The first two come from the default list in the options, and team was appended to it, so
  // neither needs a create of its own.
  for (const char* ns : {"default", "kube-system", "team"}) {
    Reply r = prepared.Do("POST", std::string("/api/v1/namespaces/") + ns + "/configmaps", Named("x"));
    EXPECT_EQ(r.status, 201) << ns << ": " << r.body.dump();
  }
  EXPECT_EQ(prepared.Do("GET", "/api/v1/namespaces/team").body["status"]["phase"], "Active");
}

TEST(StandinState, SurvivesARestart) {
  // The process id in the name keeps test runs going on at the same time from sharing one state
  // file.
  std::string path = (std::filesystem::temp_directory_path() /
                      ("kube-standin-state-" + std::to_string(::getpid()) + ".json")).string();
  // A file left behind by an earlier run with the same id would be loaded at start and spoil the
  // test.
  std::filesystem::remove(path);
  ApiServerOptions o = Defaults();
  o.state_file = path;
  std::string old_rv, uid;
  {
    Standin s(o);
    old_rv = Rv(s.Do("POST", kWorkspaces, Named("keep", {{"spec", {{"n", 1}}}})).body);
    json f = s.Do("POST", kFolders, Named("f")).body;
    uid = f["metadata"]["uid"];
    s.Do("PATCH", std::string(kFolders) + "/f", R"({"spec":{"v":2}})", "application/merge-patch+json");
  }
  ASSERT_TRUE(std::filesystem::exists(path));
  // Only the owner may read or write the file. The mask limits the comparison to the ordinary
  // permission bits.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  {
    Standin s(o);
    json f = s.Do("GET", std::string(kFolders) + "/f").body;
    EXPECT_EQ(f["metadata"]["uid"], uid);
    EXPECT_EQ(f["spec"]["v"], 2);
    EXPECT_EQ(s.Do("GET", std::string(kWorkspaces) + "/keep").body["spec"]["n"], 1);
    // Versions keep counting up from where they were.
    json n = s.Do("POST", kWorkspaces, Named("new")).body;
    // If numbering started again after a restart, an old version held by a client could stand for
    // a different state.
    EXPECT_GT(std::stoull(Rv(n)), std::stoull(Rv(f)));
    // The history did not survive: resuming from before the restart relists.
    auto events = s.Watch(std::string(kWorkspaces) + "?watch=true&timeoutSeconds=1&resourceVersion=" + old_rv);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["object"]["code"], 410);
  }
  // A damaged state file stops the start with a clear error instead of
  // starting empty and overwriting it.
  std::ofstream(path) << "{\"objects\": ";
  // Calls Start directly because the Standin constructor would turn the failure into an exception,
  // and here the error text itself is checked: it must name the damaged file.
  auto broken = LocalServer::Start(o);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().text().find(path), std::string::npos) << broken.error().text();
  std::filesystem::remove(path);
}

TEST(StandinLocalServer, RestartsOnTheSamePort) {
  auto first = LocalServer::Start(Defaults());
  ASSERT_TRUE(first) << first.error().text();
  // The port was chosen by the system, so it is read before the stop and then requested explicitly
  // for the second server.
  uint16_t port = (*first)->port();
  (*first)->Stop();
  // The first server object still exists but is stopped. Stop must therefore have released the
  // port by the time it returns, without waiting for the destructor.
  auto second = LocalServer::Start(Defaults(), port);
  ASSERT_TRUE(second) << second.error().text();
  http::Client client;
  auto r = client.Do(Context::Background(), {.url = (*second)->url() + "/healthz", .timeout = std::chrono::seconds(5)});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
}

}  // namespace
}  // namespace orvane::standins::kubeapiserver::api_server_test
