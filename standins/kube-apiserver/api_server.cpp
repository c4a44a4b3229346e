/*
 * Serves Kubernetes API requests over HTTP from a Store. Create sets up definitions and store,
 * loads saved state, hooks up saving and adds missing namespaces. Handle then makes one Handling
 * per request, which checks the token, answers discovery paths itself and routes the rest to a
 * resource, turning the store's result or ApiError into JSON. A watch stays inside its request,
 * looping in Stream until the deadline, a failed write, the end of its watcher or a server stop.
 */
#include "standins/kube-apiserver/api_server.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <iostream>
#include <variant>

#include "pkg/base/gofmt.h"
#include "standins/kube-apiserver/discovery.h"
#include "standins/kube-apiserver/json_text.h"
#include "standins/kube-apiserver/request_parts.h"

namespace orvane::standins::kubeapiserver {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Watches wake this often to notice a client that went away or a server stop.
constexpr auto kWatchPoll = std::chrono::milliseconds(250);

// Texts from the URL (names in error messages) may be any bytes: invalid
// UTF-8 is replaced rather than failing the reply.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

void ReplyJson(http::ResponseWriter& w, int code, const json& body) {
  w.Reply(code, "application/json", Dump(body) + "\n");
}

void ReplyError(http::ResponseWriter& w, const ApiError& e) { ReplyJson(w, e.code, e.ToStatus()); }

bool TokenMatches(const std::string& header, const std::string& token) {
  static constexpr std::string_view kBearer = "Bearer ";
  // The lengths must agree first, because CRYPTO_memcmp reads token.size() bytes from both sides.
  // With the token abc the header has to be exactly 10 characters long. The comparison of the
  // token itself then takes the same time wherever the first difference lies.
  if (header.size() != kBearer.size() + token.size() || header.compare(0, kBearer.size(), kBearer) != 0) return false;
  return CRYPTO_memcmp(header.data() + kBearer.size(), token.data(), token.size()) == 0;
}

// Looks at the first segment alone, so /livez/ping counts too. Run lets these paths through
// without a token.
bool IsHealthPath(const std::vector<std::string>& segs) {
  return !segs.empty() && (segs[0] == "healthz" || segs[0] == "livez" || segs[0] == "readyz");
}

// A resource request after routing.
struct Target {
  // Non-null in each Target that Route returns; borrowed, not owned.
  const Kind* kind = nullptr;
  std::string ns;          // empty: cluster-scoped kind or every namespace
  std::string name;        // empty: the collection
  std::string subresource; // empty or "status"
  bool watch_path = false; // the old /watch/ prefix
};

// Reads the segments after the version from left to right: an optional watch, an optional
// namespace prefix, the resource, a name, a subresource. Anything left over is a 404. For a
// namespaced kind pods, namespaces/dev/pods/web/status gives ns dev, name web and subresource
// status.
std::variant<Target, ApiError> Route(const KindRegistry& kinds, const std::string& group, const std::string& version,
                                     std::vector<std::string> rest) {
  Target t;
  if (!rest.empty() && rest[0] == "watch") {
    t.watch_path = true;
    rest.erase(rest.begin());
  }
  if (rest.empty()) return ResourceNotFound();
  size_t i = 0;
  if (rest.size() >= 3 && rest[0] == "namespaces") {
    // The prefix reading holds only if the third segment is a namespaced kind. Otherwise
    // namespaces is itself the resource: in namespaces/dev/status, with no kind called status, dev
    // becomes the name and status the subresource.
    if (const Kind* k = kinds.Find(group, version, rest[2]); k && k->namespaced) {
      t.kind = k;
      t.ns = rest[1];
      i = 3;
    }
  }
  if (!t.kind) {
    t.kind = kinds.Find(group, version, rest[0]);
    if (!t.kind) return ResourceNotFound();
    i = 1;
    // A namespaced kind is reached by name only inside its namespace.
    if (t.kind->namespaced && rest.size() > 1) return ResourceNotFound();
  }
  if (i < rest.size()) t.name = rest[i++];
  if (i < rest.size()) t.subresource = rest[i++];
  if (i < rest.size()) return ResourceNotFound();
  if (!t.subresource.empty()) {
    // The subresource's name is judged before the kind is: scale gives 501 for any kind, while
    // status gives 404 for a kind that has none.
    if (t.subresource != "status") {
      return NotImplemented(gofmt::Sprintf("the %s subresource of %s is not served by this Kubernetes API stand-in",
                                           t.subresource, t.kind->QualifiedResource()));
    }
    if (!t.kind->status) return ResourceNotFound();
  }
  return t;
}

bool DryRun(const Query& q) {
  // The parameter may be repeated; one value equal to All is enough, and other values have no
  // effect.
  const auto& v = q.All("dryRun");
  return std::find(v.begin(), v.end(), "All") != v.end();
}

// Only JSON bodies are understood (no protobuf, no YAML).
std::optional<ApiError> CheckJsonContentType(const http::Request& req) {
  std::string ct = req.headers.First("Content-Type");
  // Without a semicolon find returns npos and substr takes the whole text. "application/json;
  // charset=utf-8" is cut to application/json, and an empty type passes as JSON.
  std::string base = ct.substr(0, ct.find(';'));
  if (base.empty() || base == "application/json" || base == "*/*") return std::nullopt;
  return ApiError{415, "UnsupportedMediaType",
                  gofmt::Sprintf("the body of the request was in an unknown format - accepted media types include: application/json (got %q)", ct),
                  nullptr};
}

std::variant<json, ApiError> ParseBody(const std::string& body) {
  // The last argument turns exceptions off: bad text comes back as a discarded value and gets a
  // 400, where a throw would end as the 500 in Handle.
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) return BadRequest("the body of the request could not be decoded: it is not valid JSON");
  if (!doc.is_object()) return BadRequest("the body of the request must be a JSON object");
  return doc;
}

// The list written item by item: large lists are not copied into one
// document first.
std::string ListBody(const Kind& kind, const ListResult& list) {
  json meta = {{"resourceVersion", std::to_string(list.resource_version)}};
  if (!list.continue_token.empty()) {
    meta["continue"] = list.continue_token;
    meta["remainingItemCount"] = list.remaining;
  }
  std::string out = json{{"kind", kind.kind + "List"}, {"apiVersion", kind.ApiVersion()}, {"metadata", meta}}.dump();  // plain texts only
  out.pop_back();  // the closing brace: items follow
  out += ",\"items\":[";
  const size_t head = out.size();
  for (size_t i = 0; i < list.items.size(); ++i) {
    if (i > 0) out += ',';
    AppendJsonText(out, *list.items[i]);
    if (i == 0) {
      // Room for the rest at the first item's size and an eighth more: a
      // large list grows in place instead of being copied at every doubling.
      const size_t per_item = out.size() - head + 1;
      const size_t n = list.items.size();
      // With a head of 100 bytes, a first item of 199 and 1000 items, per_item is 200 with its
      // comma, and the sum is 100 + 200000 + 25000 + 4 = 225104. The last 4 leave room for the
      // closing text. This is an estimate, so larger items still make the string grow.
      out.reserve(head + per_item * n + per_item * n / 8 + 4);
    }
  }
  out += "]}\n";
  return out;
}

std::string EventLine(const std::string& type, const json& object) {
  // One event is one line: the compact dump escapes line breaks inside strings, so the newline
  // added here is the only one and marks the event's end.
  return Dump(json{{"type", type}, {"object", object}}) + "\n";
}

}  // namespace

ApiServer::ApiServer(ApiServerOptions options) : options_(std::move(options)) {
  definitions_ = std::make_unique<Definitions>(options_.kinds, options_.crd_groups);
  store_ = std::make_unique<Store>(options_.kinds, options_.store);
  // The validator holds a bare pointer, so definitions_ has to exist before this call and stay in
  // place for as long as the store may validate.
  store_->SetValidator([d = definitions_.get()](const Kind& kind, json& object, const json* old) {
    return d->Check(kind, object, old);
  });
}

ApiServer::~ApiServer() { Stop(); }

// The steps that can fail are here, where they can return an error. An early return destroys the
// half-built server, whose destructor runs Stop, so Stop has to cope with a saver_ that was not
// made yet.
Result<std::unique_ptr<ApiServer>> ApiServer::Create(ApiServerOptions options) {
  std::unique_ptr<ApiServer> server(new ApiServer(std::move(options)));
  const std::string& path = server->options_.state_file;
  if (!path.empty()) {
    auto state = LoadState(path);
    if (!state) return Fail(state.error());
    // Two layers: an error has already ended the creation above, while a success that holds
    // nothing skips the restore.
    if (*state) {
      // Definitions come before the objects, which matters for a state that holds both a
      // definition and objects of the kind it defines.
      server->ApplyDefinitions(DefinitionsInState(**state));
      if (auto r = server->store_->Restore(**state); !r) {
        return Fail(gofmt::Sprintf("state file %s: %s", path, r.error().text()));
      }
    }
    Store* store = server->store_.get();
    server->saver_ = std::make_unique<StateSaver>(path, server->options_.save_delay, [store] { return store->SnapshotText(); });
    StateSaver* saver = server->saver_.get();
    // Attached after Restore, so that loading cannot mark the state dirty, and before the
    // namespaces are added, so that those changes can. Saver and store know each other by bare
    // pointers, and neither owns the other.
    server->store_->SetOnChange([saver] { saver->MarkDirty(); });
  }
  if (const Kind* ns = server->options_.kinds.Find("", "v1", "namespaces")) {
    for (const std::string& name : server->options_.namespaces) {
      // A namespace that is already there, for instance from the state file, is left as it is.
      if (server->store_->Get(*ns, "", name)) continue;
      auto made = server->store_->Create(*ns, "", json{{"metadata", {{"name", name}}}}, false);
      if (!made) return Fail(gofmt::Sprintf("namespace %q: %s", name, made.error().message));
    }
  }
  return server;
}

// Runs again from the destructor after an explicit call, so each step has to bear being repeated.
void ApiServer::Stop() {
  // Raised before the watchers are closed, so that a Stream loop woken by the closing finds the
  // flag set at its next test.
  stopping_ = true;
  store_->CloseWatchers();
  if (saver_) saver_->Flush();
}

namespace {

// Lives for one request. It refers to the server's options, store and stop flag and to the request
// and writer, so it must not outlive the call to Handle.
class Handling {
 public:
  Handling(const ApiServerOptions& options, std::shared_ptr<const ServedKinds> served, Store& store,
           const std::atomic<bool>& stopping, std::function<void()> definitions_changed, const http::Request& req,
           http::ResponseWriter& w)
      : options_(options), served_(std::move(served)), kinds_(served_->kinds), store_(store), stopping_(stopping),
        definitions_changed_(std::move(definitions_changed)), req_(req), w_(w) {}

  void Run() {
    auto segs = SplitPath(req_.path);
    auto query = Query::Parse(req_.query);
    // The path has to be split before the token check, which exempts health paths, so a malformed
    // escape gives 400 with or without a token.
    if (!segs || !query) return ReplyError(w_, BadRequest("malformed escape in the request URL"));
    // An empty configured token turns the check off.
    if (!options_.token.empty() && !IsHealthPath(*segs) &&
        !TokenMatches(req_.headers.First("Authorization"), options_.token)) {
      return ReplyError(w_, Unauthorized());
    }
    query_ = std::move(*query);
    Dispatch(*segs);
  }

 private:
  void Dispatch(const std::vector<std::string>& segs) {
    if (segs.empty()) {
      return ReplyJson(w_, 200, {{"paths", {"/api", "/api/v1", "/apis", "/healthz", "/livez", "/readyz", "/version"}}});
    }
    if (IsHealthPath(segs)) return w_.Reply(200, "text/plain; charset=utf-8", "ok");
    if (segs.size() == 1 && segs[0] == "version") return ReplyJson(w_, 200, VersionInfo());
    // The paths handled above answer any method; the checks for GET start here.
    bool is_get = req_.method == "GET";
    if (segs[0] == "api") {
      if (segs.size() == 1) return is_get ? ReplyJson(w_, 200, ApiVersions(options_.server_address)) : ReplyError(w_, MethodNotAllowed());
      if (segs.size() == 2) return Discovery(ApiResourceList(kinds_, "", segs[1]));
      // Shorter paths have returned by now, so at least three segments exist and the range is not
      // empty.
      return Resource("", segs[1], {segs.begin() + 2, segs.end()});
    }
    if (segs[0] == "apis") {
      if (segs.size() == 1) return is_get ? ReplyJson(w_, 200, ApiGroupList(kinds_)) : ReplyError(w_, MethodNotAllowed());
      if (segs.size() == 2) return Discovery(ApiGroup(kinds_, segs[1]));
      if (segs.size() == 3) return Discovery(ApiResourceList(kinds_, segs[1], segs[2]));
      // For /apis/apps/v1/namespaces/dev/deployments the group is apps, the version v1, and the
      // rest is namespaces, dev, deployments.
      return Resource(segs[1], segs[2], {segs.begin() + 3, segs.end()});
    }
    if (segs[0] == "openapi" && segs.size() >= 2 && segs[1] == "v3") {
      // Lengths that match none of these tests, such as /openapi/v3/api, fall through to the 404
      // at the end.
      if (segs.size() == 2) return Discovery(OpenApiV3Index(kinds_));
      if (segs.size() == 4 && segs[2] == "api") return Discovery(OpenApiV3Document(kinds_, "", segs[3]));
      if (segs.size() == 5 && segs[2] == "apis") return Discovery(OpenApiV3Document(kinds_, segs[3], segs[4]));
    }
    // Everything else, /openapi/v2 included, is not served.
    ReplyError(w_, ResourceNotFound());
  }

  void Discovery(const std::optional<json>& doc) {
    // The missing document is tested before the method: a POST gets 404 for an unknown group and
    // 405 for a known one.
    if (!doc) return ReplyError(w_, ResourceNotFound());
    if (req_.method != "GET") return ReplyError(w_, MethodNotAllowed());
    ReplyJson(w_, 200, *doc);
  }

  void Resource(const std::string& group, const std::string& version, std::vector<std::string> rest) {
    auto routed = Route(kinds_, group, version, std::move(rest));
    if (auto* e = std::get_if<ApiError>(&routed)) return ReplyError(w_, *e);
    const Target& t = std::get<Target>(routed);
    // DefinitionsWritten dereferences this, so it must be set before any handler runs.
    target_kind_ = t.kind;
    const std::string& m = req_.method;
    if (t.watch_path) {
      if (m != "GET" || !t.subresource.empty()) return ReplyError(w_, MethodNotAllowed());
      return Watch(t);
    }
    if (t.name.empty()) {
      // Comes ahead of the namespace rule below, because a list or a watch may cover every
      // namespace.
      if (m == "GET") return query_.Flag("watch") ? Watch(t) : List(t);
      // Objects of a namespaced kind are created and deleted inside a namespace.
      if (t.kind->namespaced && t.ns.empty()) return ReplyError(w_, MethodNotAllowed());
      if (m == "POST") return Create(t);
      if (m == "DELETE") return DeleteCollection(t);
      return ReplyError(w_, MethodNotAllowed());
    }
    bool status = !t.subresource.empty();
    // The watch flag counts only for the object itself. A GET of its status takes the Get branch,
    // which ignores the subresource and returns the whole object.
    if (m == "GET") return query_.Flag("watch") && !status ? Watch(t) : Get(t);
    if (m == "PUT") return Update(t, status);
    if (m == "PATCH") return Patch(t, status);
    if (m == "DELETE" && !status) return Delete(t);
    ReplyError(w_, MethodNotAllowed());
  }

  // The common ending of requests for a single object. Definitions are refreshed before the reply
  // is written, so a client that waits for the answer sends its next request after the refresh.
  // The result holds a pointer to the object, hence the double dereference.
  template <class T>
  void Answer(const ApiResult<T>& r, int code) {
    if (!r) return ReplyError(w_, r.error());
    DefinitionsWritten();
    ReplyJson(w_, code, **r);
  }

  // A write of a definition changes what is served from the next request on.
  void DefinitionsWritten() {
    // Get ends in Answer too, so reads are filtered out here, as are dry runs asked for in the
    // query.
    if (req_.method != "GET" && !DryRun(query_) && IsDefinitionKind(*target_kind_)) definitions_changed_();
  }

  void Get(const Target& t) { Answer(store_.Get(*t.kind, t.ns, t.name), 200); }

  // On failure this has already sent the 400, so a caller that gets false must return without
  // writing. The outputs are assigned only once both selectors have parsed.
  bool Selectors(LabelSelector* labels, FieldSelector* fields) {
    auto l = LabelSelector::Parse(query_.Get("labelSelector"));
    if (!l) {
      ReplyError(w_, BadRequest(l.error().text()));
      return false;
    }
    auto f = FieldSelector::Parse(query_.Get("fieldSelector"));
    if (!f) {
      ReplyError(w_, BadRequest(f.error().text()));
      return false;
    }
    *labels = std::move(*l);
    *fields = std::move(*f);
    return true;
  }

  void List(const Target& t) {
    LabelSelector labels;
    FieldSelector fields;
    if (!Selectors(&labels, &fields)) return;
    int64_t limit = 0;
    if (std::string l = query_.Get("limit"); !l.empty()) {
      // stoll throws both for text that does not start with a number and for a number out of
      // range; either becomes a 400.
      try {
        limit = std::stoll(l);
      } catch (const std::exception&) {
        return ReplyError(w_, BadRequest(gofmt::Sprintf("invalid limit %q", l)));
      }
    }
    auto r = store_.List(*t.kind, t.ns, labels, fields, limit, query_.Get("continue"));
    if (!r) return ReplyError(w_, r.error());
    w_.Reply(200, "application/json", ListBody(*t.kind, *r));
  }

  void Create(const Target& t) {
    if (auto bad = CheckJsonContentType(req_)) return ReplyError(w_, *bad);
    auto body = ParseBody(req_.body);
    if (auto* e = std::get_if<ApiError>(&body)) return ReplyError(w_, *e);
    // The body is moved from and must not be read afterwards. A dry run is answered with 201 as
    // well.
    Answer(store_.Create(*t.kind, t.ns, std::move(std::get<json>(body)), DryRun(query_)), 201);
  }

  void Update(const Target& t, bool status) {
    if (auto bad = CheckJsonContentType(req_)) return ReplyError(w_, *bad);
    auto body = ParseBody(req_.body);
    if (auto* e = std::get_if<ApiError>(&body)) return ReplyError(w_, *e);
    Answer(store_.Update(*t.kind, t.ns, t.name, std::move(std::get<json>(body)), status, DryRun(query_)), 200);
  }

  void Patch(const Target& t, bool status) {
    std::string ct = req_.headers.First("Content-Type");
    PatchType type = PatchTypeOf(ct);
    if (type == PatchType::kApplyPatch) {
      return ReplyError(w_, NotImplemented("server-side apply is not served by this Kubernetes API stand-in; use a JSON patch or a merge patch"));
    }
    if (type == PatchType::kUnknown) return ReplyError(w_, UnsupportedMediaType(ct));
    // The body goes on as raw text, because a JSON patch is an array, which ParseBody would
    // refuse.
    Answer(store_.Patch(*t.kind, t.ns, t.name, type, req_.body, status, DryRun(query_)), 200);
  }

  void Delete(const Target& t) {
    // Stays null for an empty body, and the store is then handed that null.
    json options;
    if (!req_.body.empty()) {
      options = json::parse(req_.body, nullptr, false);
      if (options.is_discarded() || !options.is_object()) {
        return ReplyError(w_, BadRequest("the DeleteOptions body could not be decoded: want a JSON object"));
      }
    }
    // Query and body can each ask for a dry run, and either is enough: a body whose dryRun array
    // contains All sets it without any query parameter.
    bool dry_run = DryRun(query_);
    if (options.is_object() && options.contains("dryRun") && options["dryRun"].is_array()) {
      for (const auto& v : options["dryRun"]) dry_run = dry_run || v == "All";
    }
    Answer(store_.Delete(*t.kind, t.ns, t.name, options, dry_run), 200);
  }

  void DeleteCollection(const Target& t) {
    LabelSelector labels;
    FieldSelector fields;
    if (!Selectors(&labels, &fields)) return;
    auto r = store_.DeleteCollection(*t.kind, t.ns, labels, fields, DryRun(query_));
    if (!r) return ReplyError(w_, r.error());
    // Called directly, since this reply is a list and does not pass through Answer.
    DefinitionsWritten();
    // The objects that the store reports as deleted are sent back as a list without a continue
    // token.
    ListResult list;
    list.items = std::move(*r);
    list.resource_version = store_.CurrentVersion();
    w_.Reply(200, "application/json", ListBody(*t.kind, list));
  }

  json Bookmark(const Kind& kind, uint64_t rv, bool initial_end) {
    json meta = {{"resourceVersion", std::to_string(rv)}};
    if (initial_end) meta["annotations"] = {{"k8s.io/initial-events-end", "true"}};
    return {{"kind", kind.kind}, {"apiVersion", kind.ApiVersion()}, {"metadata", meta}};
  }

  void Watch(const Target& t) {
    WatchFilter filter;
    filter.resource = t.kind->ResourceKey();
    filter.namespace_ = t.ns;
    if (!Selectors(&filter.labels, &filter.fields)) return;
    if (!t.name.empty()) {
      // A named object is watched through a field selector. The name web with the client's
      // selector status.phase=Running becomes metadata.name=web,status.phase=Running, which
      // replaces the selector parsed above.
      auto f = FieldSelector::Parse("metadata.name=" + t.name +
                                    (query_.Get("fieldSelector").empty() ? "" : "," + query_.Get("fieldSelector")));
      if (!f) return ReplyError(w_, BadRequest(f.error().text()));
      filter.fields = std::move(*f);
    }
    auto timeout = std::chrono::seconds(options_.default_watch_timeout);
    if (std::string ts = query_.Get("timeoutSeconds"); !ts.empty()) {
      try {
        long long s = std::stoll(ts);
        // Thrown into the handler below, so a negative number gets the same 400 as unreadable
        // text. Zero keeps the server's default.
        if (s < 0) throw std::invalid_argument("negative");
        if (s > 0) timeout = std::chrono::seconds(s);
      } catch (const std::exception&) {
        return ReplyError(w_, BadRequest(gofmt::Sprintf("invalid timeoutSeconds %q", ts)));
      }
    }
    bool bookmarks = query_.Flag("allowWatchBookmarks");
    // The end of the initial events is announced by a bookmark, so the client must have allowed
    // bookmarks.
    bool initial_end = query_.Flag("sendInitialEvents") && bookmarks;
    WatchStart start{query_.Get("resourceVersion")};
    // A version the client sent is dropped here, so the watch starts as if none had been given.
    if (query_.Flag("sendInitialEvents")) start.resource_version.clear();

    http::Headers headers;
    headers.Set("Content-Type", "application/json");
    headers.Set("Cache-Control", "no-cache, private");
    auto watcher = store_.Watch(filter, start);
    if (!watcher) {
      // As the real server does, an expired version is an error event on an
      // otherwise successful stream; a malformed one is a plain error.
      if (watcher.error().code != 410) return ReplyError(w_, watcher.error());
      if (w_.WriteHeader(200, headers)) w_.Write(EventLine("ERROR", watcher.error().ToStatus()));
      return;
    }
    Stream(*t.kind, *watcher, Clock::now() + timeout, bookmarks, initial_end, headers);
    // Stream returns from many places, and each of those returns comes through here to unregister
    // the watcher.
    store_.Unwatch(*watcher);
  }

  void Stream(const Kind& kind, const std::shared_ptr<Watcher>& watcher, Clock::time_point deadline, bool bookmarks,
              bool initial_end, const http::Headers& headers) {
    if (!w_.WriteHeader(200, headers)) return;
    auto next_bookmark = Clock::now() + options_.bookmark_interval;
    bool initial_pending = initial_end;
    uint64_t start_rv = watcher->start_version();
    while (!stopping_ && !w_.Stopping()) {
      auto now = Clock::now();
      // Tested on each turn, so a steady flow of events cannot keep the watch open past its
      // deadline.
      if (now >= deadline) return;
      // Waits until the earliest of the deadline, the poll interval and the next bookmark; without
      // bookmarks the deadline fills the third place and changes nothing. With 10 s left and a
      // bookmark due in 100 ms the wait is 100 ms, otherwise 250 ms.
      auto until = std::min({deadline, now + kWatchPoll, bookmarks ? next_bookmark : deadline});
      WatchItem item;
      uint64_t progress = 0;
      switch (watcher->Next(until, &item, &progress)) {
        case Watcher::State::kItem:
          // The first live event shows that the initial ones are over, so the end mark has to go
          // out ahead of it.
          if (initial_pending && !item.initial) {
            if (!w_.Write(EventLine("BOOKMARK", Bookmark(kind, start_rv, true)))) return;
            initial_pending = false;
          }
          if (!w_.Write(EventLine(item.type, *item.object))) return;
          break;
        case Watcher::State::kTimeout:
          // No item came during the wait, which also ends the initial events, even if there were
          // none. The larger version is taken because progress starts at 0: with start_rv 50 and
          // progress 0 the mark says 50.
          if (initial_pending) {
            if (!w_.Write(EventLine("BOOKMARK", Bookmark(kind, std::max(start_rv, progress), true)))) return;
            initial_pending = false;
          }
          // Periodic bookmarks are sent from this case alone, when Next had no item to hand over,
          // so they do not get ahead of an event it has still to deliver.
          if (bookmarks && Clock::now() >= next_bookmark) {
            if (!w_.Write(EventLine("BOOKMARK", Bookmark(kind, progress, false)))) return;
            // Counts from now, not from the time the last one was due, so a busy watch does not
            // catch up on missed bookmarks.
            next_bookmark = Clock::now() + options_.bookmark_interval;
          }
          break;
        case Watcher::State::kOverflow:
          // The 200 has already been sent, so the 410 travels inside the event. The result of the
          // write is ignored, as the stream ends either way.
          w_.Write(EventLine("ERROR", Gone("the watch fell too far behind and was closed; list again and restart it")
                                           .ToStatus()));
          return;
        case Watcher::State::kClosed:
          return;
      }
    }
  }

  const ApiServerOptions& options_;
  // Declared ahead of kinds_, because members are initialised in that order and kinds_ is bound
  // through this pointer.
  const std::shared_ptr<const ServedKinds> served_;  // held for the whole request
  const KindRegistry& kinds_;
  Store& store_;
  const std::atomic<bool>& stopping_;
  const std::function<void()> definitions_changed_;
  const http::Request& req_;
  http::ResponseWriter& w_;
  Query query_;
  // Set by Resource; stays null for discovery and health requests, which do not reach
  // DefinitionsWritten.
  const Kind* target_kind_ = nullptr;
};

}  // namespace

namespace {

// Passes everything through and remembers the status, for the request log.
class StatusRecorder : public http::ResponseWriter {
 public:
  explicit StatusRecorder(http::ResponseWriter& inner) : inner_(inner) {}
  void Reply(int status, std::string_view content_type, std::string body) override {
    status_ = status;
    inner_.Reply(status, content_type, std::move(body));
  }
  void Reply(http::Response response) override {
    // Read before the response is moved from on the next line.
    status_ = response.status;
    inner_.Reply(std::move(response));
  }
  bool WriteHeader(int status, const http::Headers& headers) override {
    status_ = status;
    return inner_.WriteHeader(status, headers);
  }
  bool Write(std::string_view chunk) override { return inner_.Write(chunk); }
  bool WriteTrailers(const http::Headers& trailers) override { return inner_.WriteTrailers(trailers); }
  bool Stopping() const override { return inner_.Stopping(); }
  int status() const { return status_; }

 private:
  http::ResponseWriter& inner_;
  // Stays 0 if no reply was started, and the log then shows 0.
  int status_ = 0;
};

}  // namespace

void ApiServer::Handle(const http::Request& request, http::ResponseWriter& writer) {
  // Declared outside the try block, so the log line also sees the status of a 500 sent from the
  // catch.
  StatusRecorder recorder(writer);
  auto started = Clock::now();
  try {
    // The served kinds are fetched once, and the request works with that set to its end, even if
    // its own write changes the definitions.
    Handling(options_, definitions_->Served(), *store_, stopping_, [this] { SyncDefinitions(); }, request, recorder)
        .Run();
  } catch (const std::exception& e) {
    // Nothing a request carries should get here; answer rather than die.
    ReplyError(recorder, ApiError{500, "InternalError", gofmt::Sprintf("internal error: %s", e.what()), nullptr});
  }
  // Logged after the request has ended, so for a watch the milliseconds cover the whole life of
  // the stream.
  if (options_.log_requests) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    std::cerr << gofmt::Sprintf("kube-apiserver-standin: %s %s %d %dms %q %q\n", request.method, request.target,
                                recorder.status(), ms, request.headers.First("User-Agent"), request.headers.First("Host"));
  }
}

}  // namespace orvane::standins::kubeapiserver
