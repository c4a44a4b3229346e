// CustomResourceDefinitions on the stand-in: a defined kind is served as its
// definition says (scope, status subresource, discovery, schema), a kind of
// a defined group that no definition names is not found, and bad
// definitions and objects get the real server's answers.
#include "standins/kube-apiserver/crd.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <unistd.h>

#include "pkg/http/client.h"
#include "standins/kube-apiserver/local_server.h"

namespace orvane::standins::kubeapiserver::crd_test {
namespace {

using nlohmann::json;

constexpr char kDefinitions[] = "/apis/apiextensions.k8s.io/v1/customresourcedefinitions";

// A request's HTTP status and its parsed body. A body that is not JSON gives nlohmann's discarded
// value, so the status can still be checked.
struct Reply {
  int status = 0;
  json body;
};

class Server {
 public:
  // Takes the options by value and moves them on, so a caller can start a second server from the
  // same options, as the restart test does.
  explicit Server(ApiServerOptions options = {}) {
    auto server = LocalServer::Start(std::move(options));
    // A constructor cannot use gtest's ASSERT macros, which return from the function, so a failed
    // start is thrown.
    if (!server) throw std::runtime_error(server.error().text());
    server_ = std::move(*server);
  }
  // A null body sends neither a body nor a Content-Type. PATCH callers pass their own content
  // type, since that is what tells the server which kind of patch it got.
  Reply Do(const std::string& method, const std::string& path, const json& body = nullptr,
           const std::string& content_type = "application/json") {
    http::ClientRequest req;
    req.method = method;
    req.url = server_->url() + path;
    req.timeout = std::chrono::seconds(10);
    if (!body.is_null()) {
      req.body = body.dump();
      req.headers.Set("Content-Type", content_type);
    }
    auto r = client_.Do(Context::Background(), req);
    if (!r) throw std::runtime_error(r.error().text());
    // With exceptions turned off in the parser, an empty or non-JSON body does not throw here.
    return {r->status, json::parse(r->body, nullptr, false)};
  }

 private:
  std::unique_ptr<LocalServer> server_;
  http::Client client_;
};

// Widgets of example.com: v1 namespaced with the status subresource and a
// schema, v2 served without it.
json WidgetDefinition(const std::string& scope = "Namespaced") {
  // The properties of spec each exercise one rule: a required integer, a plain string, typed array
  // items, typed map values, a member that may be null, and an object whose unknown members stay.
  json schema = json::parse(R"({
    "type": "object",
    "properties": {
      "spec": {
        "type": "object",
        "required": ["size"],
        "properties": {
          "size": {"type": "integer"},
          "name": {"type": "string"},
          "tags": {"type": "array", "items": {"type": "string"}},
          "labels": {"type": "object", "additionalProperties": {"type": "string"}},
          "note": {"type": "string", "nullable": true},
          "free": {"type": "object", "x-kubernetes-preserve-unknown-fields": true}
        }
      },
      "status": {"type": "object", "properties": {"phase": {"type": "string"}}}
    }
  })");
  // Tests edit the versions by position: [0] is v1, the storage version with the status
  // subresource, and [1] is v2. The metadata name has to remain plural + "." + group, so a test
  // that changes the group or the plural changes the name too.
  return {{"apiVersion", "apiextensions.k8s.io/v1"},
          {"kind", "CustomResourceDefinition"},
          {"metadata", {{"name", "widgets.example.com"}}},
          {"spec",
           {{"group", "example.com"},
            {"scope", scope},
            {"names", {{"kind", "Widget"}, {"plural", "widgets"}, {"singular", "widget"}, {"listKind", "WidgetList"}}},
            {"versions",
             {{{"name", "v1"}, {"served", true}, {"storage", true}, {"schema", {{"openAPIV3Schema", schema}}},
               {"subresources", {{"status", json::object()}}}},
              {{"name", "v2"}, {"served", true}, {"storage", false}, {"schema", {{"openAPIV3Schema", schema}}}}}}}}};
}

// The metadata names no namespace; the request path supplies it. The version should go with that
// path: "v1" for kWidgetsV1, "v2" for kWidgetsV2.
json Widget(const std::string& name, json spec, const std::string& version = "v1") {
  return {{"apiVersion", "example.com/" + version}, {"kind", "Widget"}, {"metadata", {{"name", name}}},
          {"spec", std::move(spec)}};
}

// A set, so the order of the resources does not matter. An error Status object has no "resources"
// and gives an empty set, which then fails the comparison instead of throwing.
std::set<std::string> ResourceNames(const Reply& list) {
  std::set<std::string> out;
  for (const json& r : list.body.value("resources", json::array())) out.insert(r.value("name", ""));
  return out;
}

constexpr char kWidgetsV1[] = "/apis/example.com/v1/namespaces/default/widgets";
constexpr char kWidgetsV2[] = "/apis/example.com/v2/namespaces/default/widgets";

// Follows one definition from the unknown group through discovery to reads and writes. Widget w
// goes through v1 and widget x through v2, so the same status member can be seen handled both
// ways.
TEST(StandinDefinitions, DefinedKindServedAsItsDefinitionSays) {
  Server s;
  // Not found before the definition exists, so what is served below comes from the definition.
  EXPECT_EQ(s.Do("GET", "/apis/example.com/v1").status, 404);
  Reply made = s.Do("POST", kDefinitions, WidgetDefinition());
  ASSERT_EQ(made.status, 201) << made.body.dump();

  // Discovery names the group, its versions and the resources.
  bool listed = false;
  // Kept in a variable because the loop below iterates over a part of it; a temporary Reply could
  // be gone before the first iteration.
  const Reply groups = s.Do("GET", "/apis");
  for (const json& g : groups.body["groups"]) listed = listed || g["name"] == "example.com";
  EXPECT_TRUE(listed);
  // The extra "widgets/status" row appears for v1 alone, as only that version declares the
  // subresource.
  EXPECT_EQ(ResourceNames(s.Do("GET", "/apis/example.com/v1")), (std::set<std::string>{"widgets", "widgets/status"}));
  EXPECT_EQ(ResourceNames(s.Do("GET", "/apis/example.com/v2")), (std::set<std::string>{"widgets"}));
  // The definition reads back established, as kubectl wait expects.
  json established = s.Do("GET", std::string(kDefinitions) + "/widgets.example.com").body;
  // AcceptedStatus() writes NamesAccepted first and Established second, hence index 1.
  EXPECT_EQ(established["status"]["conditions"][1]["type"], "Established");
  EXPECT_EQ(established["status"]["acceptedNames"]["kind"], "Widget");

  // Namespaced: reached inside a namespace only.
  EXPECT_EQ(s.Do("POST", "/apis/example.com/v1/widgets", Widget("w", {{"size", 1}})).status, 405);
  // The POST above is 405 and not 404: the path for all namespaces exists for a namespaced kind,
  // but nothing can be created through it.
  json w = Widget("w", {{"size", 1}});
  w["status"] = {{"phase", "made"}};
  Reply created = s.Do("POST", kWidgetsV1, w);
  ASSERT_EQ(created.status, 201) << created.body.dump();
  EXPECT_FALSE(created.body.contains("status")) << "status is dropped on create where it is a subresource: " << created.body.dump();

  // v1 has the status subresource: a main write keeps the stored status,
  // the status write changes it.
  json status = created.body;
  status["status"] = {{"phase", "running"}};
  ASSERT_EQ(s.Do("PUT", std::string(kWidgetsV1) + "/w/status", status).status, 200);
  // Read again because the status write changed the object. The body from the create would carry
  // an older resourceVersion, which Kubernetes treats as a conflict.
  json main = s.Do("GET", std::string(kWidgetsV1) + "/w").body;
  main["spec"]["size"] = 2;
  main["status"] = {{"phase", "ignored"}};
  Reply updated = s.Do("PUT", std::string(kWidgetsV1) + "/w", main);
  ASSERT_EQ(updated.status, 200) << updated.body.dump();
  // The status sent with a main write is no error. It is ignored, so "running" from the status
  // write stays while size goes from 1 to 2.
  EXPECT_EQ(updated.body["status"]["phase"], "running");
  EXPECT_EQ(updated.body["spec"]["size"], 2);

  // v2 has none: status is written with the object, and /status is not found.
  json v2 = Widget("x", {{"size", 3}}, "v2");
  v2["status"] = {{"phase", "kept"}};
  Reply made2 = s.Do("POST", kWidgetsV2, v2);
  ASSERT_EQ(made2.status, 201) << made2.body.dump();
  EXPECT_EQ(made2.body["status"]["phase"], "kept");
  // The body is a complete stored object, so the 404 is about the path and not about what was
  // sent.
  EXPECT_EQ(s.Do("PUT", std::string(kWidgetsV2) + "/x/status", made2.body).status, 404);
  EXPECT_EQ(s.Do("PATCH", std::string(kWidgetsV2) + "/x/status", json{{"status", {{"phase", "p"}}}},
                 "application/merge-patch+json").status, 404);
}

// A single definition in orvane.io switches the whole group over, while a group without
// definitions is left as it was.
TEST(StandinDefinitions, ADefinedGroupServesOnlyItsDefinedKinds) {
  Server s;
  // Without definitions the built-in kinds of orvane.io are served.
  EXPECT_EQ(s.Do("GET", "/apis/orvane.io/v1alpha1/qproductnavigators").status, 200);
  // Turns the widget definition into a cluster-scoped workspaces one. Name, group and plural
  // change together to keep the name rule, and the new names leave out singular and listKind,
  // which the server accepts.
  json def = WidgetDefinition("Cluster");
  def["metadata"]["name"] = "workspaces.orvane.io";
  def["spec"]["group"] = "orvane.io";
  def["spec"]["names"] = {{"kind", "Workspace"}, {"plural", "workspaces"}};
  def["spec"]["versions"][0]["name"] = "v1alpha1";
  // Drops v2, so v1alpha1 is the group's one version. It was versions[0] and keeps the status
  // subresource, which is why "workspaces/status" is expected below.
  def["spec"]["versions"].erase(1);
  ASSERT_EQ(s.Do("POST", kDefinitions, def).status, 201);

  EXPECT_EQ(s.Do("GET", "/apis/orvane.io/v1alpha1/workspaces").status, 200);
  // A kind in the defined version, a kind in a version that no definition has, and the discovery
  // document of that version all have to give the same NotFound answer.
  for (const char* path : {"/apis/orvane.io/v1alpha1/qproductnavigators", "/apis/orvane.io/v1alpha2/qproductresources",
                           "/apis/orvane.io/v1alpha2"}) {
    Reply r = s.Do("GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body["reason"], "NotFound") << path;
    EXPECT_EQ(r.body["message"], "the server could not find the requested resource") << path;
  }
  EXPECT_EQ(ResourceNames(s.Do("GET", "/apis/orvane.io/v1alpha1")),
            (std::set<std::string>{"workspaces", "workspaces/status"}));
  // Other groups keep their built-in kinds.
  EXPECT_EQ(s.Do("GET", "/apis/cluster.lodmir.io/v1alpha1/clusters").status, 200);

  // A group named at start is served from definitions only from the start.
  ApiServerOptions strict;
  // No definition is posted to this second server; crd_groups is what sets it apart from the
  // first.
  strict.crd_groups = {"orvane.io"};
  Server t(std::move(strict));
  EXPECT_EQ(t.Do("GET", "/apis/orvane.io/v1alpha1/workspaces").status, 404);
}

// Each case posts one widget. The refused ones must give the exact message and leave nothing
// behind, and the accepted one must come back pruned.
TEST(StandinDefinitions, ObjectsAreCheckedAndPrunedByTheSchema) {
  Server s;
  ASSERT_EQ(s.Do("POST", kDefinitions, WidgetDefinition()).status, 201);
  // The name is also the object's name, so it appears in the expected message and in the path read
  // back afterwards.
  struct Case {
    const char* name;
    json spec;
    int code;
    std::string message;  // 422: the Status message; 201: the stored spec, dumped
  } cases[] = {
      {"wrong-type", {{"size", "ten"}}, 422,
       R"(Widget.example.com "wrong-type" is invalid: spec.size: Invalid value: "string": spec.size in body must be of type integer: "string")"},
      {"missing", {{"name", "n"}}, 422, R"(Widget.example.com "missing" is invalid: spec.size: Required value)"},
      {"two", {{"size", 1.5}, {"tags", {"a", 2}}}, 422,
       R"(Widget.example.com "two" is invalid: [spec.size: Invalid value: "number": spec.size in body must be of type integer: "number", spec.tags[1]: Invalid value: "integer": spec.tags[1] in body must be of type string: "integer"])"},
      {"map-value", {{"size", 1}, {"labels", {{"a", true}}}}, 422,
       R"(Widget.example.com "map-value" is invalid: spec.labels.a: Invalid value: "boolean": spec.labels.a in body must be of type string: "boolean")"},
      // Members the schema does not name are dropped, nulls too where the
      // schema does not allow them; free-form content is kept.
      {"pruned", {{"size", 1}, {"unknown", 1}, {"name", nullptr}, {"note", nullptr}, {"free", {{"any", {1, "x"}}}}},
       201, R"({"free":{"any":[1,"x"]},"note":null,"size":1})"},
  };
  // The last case is stored as "pruned", and the patch after the loop needs it to exist.
  for (const Case& c : cases) {
    Reply r = s.Do("POST", kWidgetsV1, Widget(c.name, c.spec));
    EXPECT_EQ(r.status, c.code) << c.name << ": " << r.body.dump();
    if (c.code == 422) {
      EXPECT_EQ(r.body["reason"], "Invalid") << c.name;
      // One error stands alone in the message. Several are put in brackets and joined with commas,
      // as in "two", where both size and tags[1] are wrong.
      EXPECT_EQ(r.body["message"], c.message) << c.name;
      EXPECT_EQ(r.body["details"]["kind"], "Widget") << c.name;
      EXPECT_EQ(r.body["details"]["group"], "example.com") << c.name;
      EXPECT_FALSE(r.body["details"]["causes"].empty()) << c.name;
      EXPECT_EQ(s.Do("GET", std::string(kWidgetsV1) + "/" + c.name).status, 404) << c.name << " was stored";
    } else {
      // Comparing text works because nlohmann::json keeps object keys sorted: free, note, size,
      // whatever the order sent. "unknown" is dropped, and so is the null "name", while the
      // nullable "note" keeps its null.
      EXPECT_EQ(r.body["spec"].dump(), c.message) << c.name;
    }
  }
  // Updates and patches are checked the same way, and leave the object as it was.
  Reply patch = s.Do("PATCH", std::string(kWidgetsV1) + "/pruned", json{{"spec", {{"size", "big"}}}},
                     "application/merge-patch+json");
  // The patch holds just the size. It is the merged object, with size "big", that fails the
  // integer check.
  EXPECT_EQ(patch.status, 422) << patch.body.dump();
  // Still the 1 from the create, so the refused patch changed nothing.
  EXPECT_EQ(s.Do("GET", std::string(kWidgetsV1) + "/pruned").body["spec"]["size"], 1);
}

// The parts run in order on one server: the first definition and widget w must outlast the updates
// and refusals, until the DELETE near the end removes both.
TEST(StandinDefinitions, DefinitionsWrittenTwiceOrBadlyAndDeleted) {
  Server s;
  ASSERT_EQ(s.Do("POST", kDefinitions, WidgetDefinition()).status, 201);
  ASSERT_EQ(s.Do("POST", kWidgetsV1, Widget("w", {{"size", 1}})).status, 201);

  // Created twice: 409 AlreadyExists; written again as an update: fine.
  Reply again = s.Do("POST", kDefinitions, WidgetDefinition());
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body["reason"], "AlreadyExists");
  EXPECT_EQ(again.body["message"], R"(customresourcedefinitions.apiextensions.k8s.io "widgets.example.com" already exists)");
  // Carries no resourceVersion, so this is an unconditional update that does not depend on what
  // was stored last.
  json update = WidgetDefinition();
  Reply put = s.Do("PUT", std::string(kDefinitions) + "/widgets.example.com", update);
  EXPECT_EQ(put.status, 200) << put.body.dump();
  EXPECT_EQ(s.Do("GET", std::string(kWidgetsV1) + "/w").status, 200) << "an update keeps the objects";

  // The scope does not change.
  Reply scope = s.Do("PUT", std::string(kDefinitions) + "/widgets.example.com", WidgetDefinition("Cluster"));
  EXPECT_EQ(scope.status, 422);
  EXPECT_EQ(scope.body["message"],
            R"(CustomResourceDefinition.apiextensions.k8s.io "widgets.example.com" is invalid: spec.scope: Invalid value: "Cluster": field is immutable)");

  // Each case changes a good definition just enough to break one rule, so the message names a
  // single field.
  struct Bad {
    const char* what;
    json patch;  // merge patch onto a good definition
    std::string message;
  } bad[] = {
      {"name", {{"metadata", {{"name", "gadgets.example.com"}}}},
       R"(CustomResourceDefinition.apiextensions.k8s.io "gadgets.example.com" is invalid: metadata.name: Invalid value: "gadgets.example.com": must be spec.names.plural+"."+spec.group)"},
      {"scope", {{"metadata", {{"name", "widgets.other.com"}}}, {"spec", {{"group", "other.com"}, {"scope", "Galaxy"}}}},
       R"(CustomResourceDefinition.apiextensions.k8s.io "widgets.other.com" is invalid: spec.scope: Unsupported value: "Galaxy": supported values: "Cluster", "Namespaced")"},
  };
  for (const Bad& b : bad) {
    json def = WidgetDefinition();
    // A merge patch goes member by member, so names and versions stay as they were. The "scope"
    // case also moves group and name together to other.com; otherwise the name rule would be
    // broken as well.
    def.merge_patch(b.patch);
    Reply r = s.Do("POST", kDefinitions, def);
    EXPECT_EQ(r.status, 422) << b.what;
    EXPECT_EQ(r.body["message"], b.message) << b.what;
  }
  // Edited by hand, as a merge patch replaces an array whole and could not take the schema from
  // one version. Just versions[1] loses it, which the expected field path shows.
  json noSchema = WidgetDefinition();
  noSchema["metadata"]["name"] = "widgets.third.com";
  noSchema["spec"]["group"] = "third.com";
  noSchema["spec"]["versions"][1].erase("schema");
  Reply r = s.Do("POST", kDefinitions, noSchema);
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body["details"]["causes"][0]["field"], "spec.versions[1].schema.openAPIV3Schema");
  // The definition is refused as a whole: v1 still had its schema, yet it is not served either.
  EXPECT_EQ(s.Do("GET", "/apis/third.com/v1").status, 404);

  // Deleted: the kind and its objects go.
  Reply gone = s.Do("DELETE", std::string(kDefinitions) + "/widgets.example.com");
  ASSERT_EQ(gone.status, 200) << gone.body.dump();
  EXPECT_EQ(s.Do("GET", kWidgetsV1).status, 404);
  // Defining the kind again makes the path readable, and the empty list shows that w was deleted
  // with the definition and not merely hidden.
  ASSERT_EQ(s.Do("POST", kDefinitions, WidgetDefinition()).status, 201);
  EXPECT_EQ(s.Do("GET", kWidgetsV1).body["items"].size(), 0u);
}

// Two servers run one after the other on the same state file. The second has to know the kind from
// the stored definition before it can take back the object.
TEST(StandinDefinitions, DefinedKindsAndTheirObjectsSurviveARestart) {
  // The process id keeps test processes running at the same time from sharing a file.
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("kube-standin-crd-state-" + std::to_string(::getpid()) + ".json")).string();
  // Clears what an earlier process with the same id may have left; a file that does not exist is
  // no error.
  std::filesystem::remove(path);
  ApiServerOptions o;
  o.state_file = path;
  {
    // The enclosing block destroys this server before the next one opens the file.
    Server s(o);
    ASSERT_EQ(s.Do("POST", kDefinitions, WidgetDefinition()).status, 201);
    ASSERT_EQ(s.Do("POST", kWidgetsV1, Widget("kept", {{"size", 1}})).status, 201);
  }
  Server again(o);
  EXPECT_EQ(again.Do("GET", std::string(kWidgetsV1) + "/kept").status, 200);
  // The schema is in force again too: without it a size of "x" would be accepted.
  EXPECT_EQ(again.Do("POST", kWidgetsV1, Widget("bad", {{"size", "x"}})).status, 422);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace orvane::standins::kubeapiserver::crd_test
