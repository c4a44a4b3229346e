/*
 * Object requests run against in-memory collections under mu_; the methods ending in Locked, and
 * Candidates(), expect the caller to hold it already, since one thread cannot take a std::mutex
 * twice. Creates, updates, patches and deletes converge on CommitLocked(), which moves the
 * version, collection, indexes, history and watch queues together. A commit can set off further
 * deletes through the owner indexes, each with its own version. The public method calls Changed()
 * once the lock is released. Lists, collection deletes and fresh watches get their objects from
 * Candidates() and filter them again.
 */
#include "standins/kube-apiserver/store.h"

#include <set>

#include <algorithm>
#include <limits>

#include "pkg/base/gofmt.h"
#include "standins/kube-apiserver/names.h"
#include "standins/kube-apiserver/object_rules.h"

namespace orvane::standins::kubeapiserver {

using nlohmann::json;

namespace {

// Two lowercase digits per byte, so "x/a" becomes "782f61". The loop variable is unsigned because
// a signed char of 0x80 or above would shift to a negative index into kHex.
std::string HexEncode(const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Undoes HexEncode(). An odd length or a character outside 0-9 and a-f gives nullopt, and
// uppercase digits are refused too; empty input decodes to an empty string.
std::optional<std::string> HexDecode(const std::string& s) {
  if (s.size() % 2) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = nibble(s[i]), lo = nibble(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// The object must have a "metadata" member: operator[] on a const json does not add a missing key,
// and reading one is undefined. Restore() checks for it before calling.
std::string NameOf(const json& object) { return object["metadata"].value("name", ""); }

}  // namespace

Store::Store(const KindRegistry& kinds, StoreOptions options) : kinds_(kinds), options_(options) {
  // The pointers are taken from the member kinds_, not from the `kinds` argument, so they do not
  // depend on the caller's registry.
  for (const Kind& k : kinds_.kinds()) {
    collections_[k.ResourceKey()];
    kind_by_resource_[k.ResourceKey()] = &k;
    if (k.IsNamespace()) namespaces_ = &k;
  }
}

void Store::AddKind(const Kind& kind) {
  std::lock_guard lock(mu_);
  kinds_.Put(kind);
  // operator[] makes an empty collection for a new resource and leaves an existing one with its
  // objects. It has to exist before requests come in, because the at() look-ups throw for an
  // unknown resource.
  collections_[kind.ResourceKey()];
  // Put() may have moved the kinds: every pointer into them is taken again.
  kind_by_resource_.clear();
  for (const Kind& k : kinds_.kinds()) kind_by_resource_[k.ResourceKey()] = &k;
  namespaces_ = kinds_.Find("", "v1", "namespaces");
}

std::optional<ApiError> Store::CheckNamespaceLocked(const Kind& kind, const std::string& ns) const {
  // Without the namespace kind no namespace can be made, so none is asked for.
  if (!kind.namespaced || !namespaces_) return std::nullopt;
  // Namespace objects are cluster-scoped, so namespace "x" sits under the key {"", "x"}.
  if (collections_.at(namespaces_->ResourceKey()).contains({"", ns})) return std::nullopt;
  return NotFound(*namespaces_, ns);
}

uint64_t Store::CurrentVersion() const {
  std::lock_guard lock(mu_);
  return version_;
}

ApiResult<ObjectPtr> Store::Get(const Kind& kind, const std::string& ns, const std::string& name) const {
  std::lock_guard lock(mu_);
  const Collection& c = collections_.at(kind.ResourceKey());
  // Cluster-scoped objects are stored with an empty namespace, so `ns` is dropped for them. The
  // returned pointer shares a const object, which stays unchanged for the caller even when a later
  // write replaces it in the collection.
  auto it = c.find({kind.namespaced ? ns : "", name});
  if (it == c.end()) return std::unexpected(NotFound(kind, name));
  return it->second;
}

ApiResult<ListResult> Store::List(const Kind& kind, const std::string& ns, const LabelSelector& labels,
                                  const FieldSelector& fields, int64_t limit,
                                  const std::string& continue_token) const {
  std::optional<Key> after;
  if (!continue_token.empty()) {
    auto text = HexDecode(continue_token);
    auto slash = text ? text->find('/') : std::string::npos;
    // A token decodes to "namespace/name" and is split at the first slash: "782f61" gives {"x",
    // "a"}, and a cluster-scoped "b" is encoded from "/b". Text that is not hex and text without a
    // slash both end here.
    if (slash == std::string::npos) return std::unexpected(BadRequest("continue key is not valid"));
    after = Key{text->substr(0, slash), text->substr(slash + 1)};
  }
  std::lock_guard lock(mu_);
  const Collection& c = collections_.at(kind.ResourceKey());
  ListResult out;
  // The version is that of the moment this page is read. The token holds just a key, so objects
  // written between two pages can show up in the later one.
  out.resource_version = version_;
  const Key* last = nullptr;
  Candidates(kind.ResourceKey(), c, ns, labels, fields, after, [&](const Key& key, const ObjectPtr& object) {
    if (!ns.empty() && key.first != ns) return true;
    if (!labels.Matches(*object) || !fields.Matches(*object)) return true;
    // With limit 2 and five matches, the first two are returned, the token names the second, and
    // the other three are counted in `remaining`. The walk therefore goes on after the page is
    // full instead of returning false.
    if (limit > 0 && static_cast<int64_t>(out.items.size()) == limit) {
      // One more match exists: hand out a token that resumes after the last item.
      if (out.continue_token.empty()) out.continue_token = HexEncode(last->first + "/" + last->second);
      ++out.remaining;
      return true;
    }
    out.items.push_back(object);
    // This points at the key inside the collection's map node, which stays put while the lock is
    // held.
    last = &key;
    return true;
  });
  return out;
}

// Picks the narrowest source it can, and the result may still hold objects that do not match: the
// label path ignores the namespace, for instance. Callers must repeat the namespace, label and
// field checks. The order by key is what makes a continue token work, and `visit` must not change
// the collection or the indexes.
void Store::Candidates(const std::string& resource, const Collection& c, const std::string& ns,
                       const LabelSelector& labels, const FieldSelector& fields, const std::optional<Key>& after,
                       const std::function<bool(const Key&, const ObjectPtr&)>& visit) const {
  const Kind* kind = kind_by_resource_.at(resource);
  const std::string name = fields.RequiredName();
  // A name identifies one object only together with a namespace or for a cluster-scoped kind. A
  // name asked for across all namespaces falls through to the paths below.
  if (!name.empty() && (!ns.empty() || !kind->namespaced)) {
    const Key key{kind->namespaced ? ns : "", name};
    auto it = c.find(key);
    // When resuming, the single candidate counts only if it lies beyond `after`; otherwise the
    // next page would return it again.
    if (it != c.end() && (!after || *after < key)) visit(it->first, it->second);
    return;
  }
  if (const auto required = labels.RequiredPairs(); !required.empty()) {
    auto by_label = labels_.find(resource);
    if (by_label == labels_.end()) return;  // nothing of the resource has labels
    const std::set<Key>* smallest = nullptr;
    for (const std::string& pair : required) {
      auto found = by_label->second.find(pair);
      if (found == by_label->second.end()) return;  // no object holds it
      // An object must carry every required pair, so walking the smallest set is enough. With
      // "env=prod" on 500 objects and "tier=web" on 3, three keys are looked up and the caller's
      // filter checks the other pair.
      if (!smallest || found->second.size() < smallest->size()) smallest = &found->second;
    }
    for (auto k = after ? smallest->upper_bound(*after) : smallest->begin(); k != smallest->end(); ++k) {
      auto it = c.find(*k);
      if (it != c.end() && !visit(it->first, it->second)) return;
    }
    return;
  }
  if (!ns.empty()) {
    // An empty name sorts before other names, so this finds the first object of the namespace.
    auto it = c.lower_bound({ns, ""});
    // Moves forward only when `after` is at or past that first object. With a, b and c in "x" and
    // `after` at {"x", "b"}, the walk starts at c; an `after` in an earlier namespace leaves the
    // start alone, since jumping to it could land outside "x" and end the loop at once.
    if (after && it != c.end() && !(*after < it->first)) it = c.upper_bound(*after);
    for (; it != c.end() && it->first.first == ns; ++it) {
      if (!visit(it->first, it->second)) return;
    }
    return;
  }
  for (auto it = after ? c.upper_bound(*after) : c.begin(); it != c.end(); ++it) {
    if (!visit(it->first, it->second)) return;
  }
}

ApiResult<ObjectPtr> Store::Create(const Kind& kind, const std::string& ns, json body, bool dry_run) {
  if (auto bad = CheckBody(kind, ns, body)) return std::unexpected(*bad);
  if (auto bad = PrepareCreate(kind, body)) return std::unexpected(*bad);
  if (validator_) {
    if (auto bad = validator_(kind, body, nullptr)) return std::unexpected(*bad);
  }
  ObjectPtr stored;
  {
    std::lock_guard lock(mu_);
    // The namespace check shares one lock with the insert, so the namespace cannot be deleted
    // between the two.
    if (auto missing = CheckNamespaceLocked(kind, ns)) return std::unexpected(*missing);
    Collection& c = collections_.at(kind.ResourceKey());
    json& meta = body["metadata"];
    std::string name = meta.value("name", "");
    if (name.empty()) {
      std::string prefix = meta["generateName"];
      // Draws a new suffix while the name is taken, up to eight times. If the last draw still
      // collides, the contains() check below answers AlreadyExists.
      for (int attempt = 0; attempt < 8 && (name.empty() || c.contains({ns, name})); ++attempt) {
        name = prefix + RandomNameSuffix();
      }
      // The generated name is checked as a whole, but the error quotes the prefix, the part the
      // client chose.
      std::string why = ValidateSubdomain(name);
      if (!why.empty()) {
        return std::unexpected(Invalid(kind, name, "metadata.generateName", gofmt::Sprintf("Invalid value: %q: %s", prefix, why)));
      }
      meta["name"] = name;
    }
    Key key{kind.namespaced ? ns : "", name};
    if (c.contains(key)) return std::unexpected(AlreadyExists(kind, name));
    // A dry run has passed the same checks as a real create by now. It reports the current
    // version, and nothing is stored, indexed or sent to watches.
    if (dry_run) {
      meta["resourceVersion"] = std::to_string(version_);
      return std::make_shared<const json>(std::move(body));
    }
    stored = CommitLocked(kind, key, std::move(body), "ADDED");
    // The orphan check looks the object up in the collection, so it has to follow the commit. An
    // object removed here leaves an ADDED and then a DELETED event, and the caller still receives
    // the object as created.
    CollectIfOrphanedLocked(kind, key);
  }
  Changed();
  return stored;
}

ApiResult<ObjectPtr> Store::Update(const Kind& kind, const std::string& ns, const std::string& name, json body,
                                   bool status, bool dry_run) {
  if (auto bad = CheckBody(kind, ns, body)) return std::unexpected(*bad);
  uint64_t before;
  ApiResult<ObjectPtr> result;
  {
    std::lock_guard lock(mu_);
    before = version_;
    result = UpdateLocked(kind, ns, name, std::move(body), status, dry_run);
    // An unmoved version means that nothing was committed: the update failed, changed nothing or
    // was a dry run. On-change listeners are then not called.
    if (version_ == before) return result;
  }
  Changed();
  return result;
}

ApiResult<ObjectPtr> Store::Patch(const Kind& kind, const std::string& ns, const std::string& name, PatchType type,
                                  const std::string& patch, bool status, bool dry_run) {
  uint64_t before;
  ApiResult<ObjectPtr> result;
  {
    std::lock_guard lock(mu_);
    before = version_;
    Collection& c = collections_.at(kind.ResourceKey());
    auto it = c.find({kind.namespaced ? ns : "", name});
    if (it == c.end()) return std::unexpected(NotFound(kind, name));
    // Stored objects are const and shared with readers, so the patch works on a copy. Reading,
    // patching and committing under one lock keeps another write from slipping in between and
    // being overwritten.
    json doc = *it->second;
    if (auto failure = ApplyPatch(type, patch, doc)) {
      return std::unexpected(failure->malformed ? MalformedPatch(failure->message) : PatchNotApplied(failure->message));
    }
    // A patch can alter any part of the object, so the result is checked like a body sent by a
    // client.
    if (auto bad = CheckBody(kind, ns, doc)) return std::unexpected(*bad);
    result = UpdateLocked(kind, ns, name, std::move(doc), status, dry_run);
    if (version_ == before) return result;
  }
  Changed();
  return result;
}

// Shared by Update() and Patch(), which hold mu_ and compare version_ before and after to see
// whether it committed.
ApiResult<ObjectPtr> Store::UpdateLocked(const Kind& kind, const std::string& ns, const std::string& name, json body,
                                         bool status, bool dry_run) {
  Collection& c = collections_.at(kind.ResourceKey());
  Key key{kind.namespaced ? ns : "", name};
  auto it = c.find(key);
  if (it == c.end()) return std::unexpected(NotFound(kind, name));
  auto next = PrepareUpdate(kind, *it->second, std::move(body), status);
  if (!next) return std::unexpected(next.error());
  // The validator may modify `next`, so it runs before the comparison with the stored object. A
  // change that it prunes away entirely then counts as no change.
  if (validator_) {
    if (auto bad = validator_(kind, *next, it->second.get())) return std::unexpected(*bad);
  }
  // An update that changes nothing keeps the version and sends no event.
  if (*next == *it->second) return it->second;
  if (dry_run) return std::make_shared<const json>(std::move(*next));
  auto stored = CommitLocked(kind, key, std::move(*next), "MODIFIED");
  // An update can replace the owner references with ones whose owners are gone. The object is then
  // deleted right after its MODIFIED event, while the caller gets the updated form.
  CollectIfOrphanedLocked(kind, key);
  return stored;
}

ApiResult<ObjectPtr> Store::Delete(const Kind& kind, const std::string& ns, const std::string& name,
                                   const json& options, bool dry_run) {
  ApiResult<ObjectPtr> result;
  {
    std::lock_guard lock(mu_);
    Collection& c = collections_.at(kind.ResourceKey());
    Key key{kind.namespaced ? ns : "", name};
    auto it = c.find(key);
    if (it == c.end()) return std::unexpected(NotFound(kind, name));
    const json& meta = (*it->second)["metadata"];
    // Preconditions are compared under the same lock as the delete, so the object cannot change
    // after passing them. A uid or resourceVersion that is absent or not a string is not compared.
    if (options.is_object() && options.contains("preconditions") && options["preconditions"].is_object()) {
      const json& pre = options["preconditions"];
      if (pre.contains("uid") && pre["uid"].is_string() && pre["uid"] != meta.value("uid", "")) {
        return std::unexpected(Conflict(kind, name, gofmt::Sprintf("Precondition failed: UID in precondition: %s, UID in object meta: %s",
                                                                   pre["uid"].get<std::string>(), meta.value("uid", ""))));
      }
      if (pre.contains("resourceVersion") && pre["resourceVersion"].is_string() &&
          pre["resourceVersion"] != meta.value("resourceVersion", "")) {
        return std::unexpected(Conflict(
            kind, name, gofmt::Sprintf("Precondition failed: ResourceVersion in precondition: %s, ResourceVersion in object meta: %s",
                                       pre["resourceVersion"].get<std::string>(), meta.value("resourceVersion", ""))));
      }
    }
    // The dry run returns the object as stored, with its present version.
    if (dry_run) return it->second;
    result = DeleteLocked(kind, key, dry_run);
  }
  Changed();
  return result;
}

namespace {
// Returns an empty string when metadata or a string uid is missing. Callers take that as "no uid"
// and keep it out of by_uid_.
std::string StoredObjectUid(const json& object) {
  auto meta = object.find("metadata");
  if (meta == object.end() || !meta->is_object()) return "";
  auto uid = meta->find("uid");
  return uid != meta->end() && uid->is_string() ? uid->get<std::string>() : "";
}

// The uids of the owners an object names.
std::vector<std::string> StoredOwnerUids(const json& object) {
  std::vector<std::string> uids;
  auto meta = object.find("metadata");
  if (meta == object.end() || !meta->is_object()) return uids;
  auto refs = meta->find("ownerReferences");
  if (refs == meta->end() || !refs->is_array()) return uids;
  for (const auto& r : *refs) {
    if (r.is_object() && r.contains("uid") && r["uid"].is_string()) uids.push_back(r["uid"].get<std::string>());
  }
  return uids;
}
}  // namespace

// The garbage collector's other half: an object written naming owners none
// of which exists (any more) goes at once, as a real cluster's collector
// removes it. A controller working from a stale cache may create an object
// for an owner deleted a moment before; it must not stay for good.
void Store::CollectIfOrphanedLocked(const Kind& kind, const Key& key) {
  Collection& c = collections_.at(kind.ResourceKey());
  auto it = c.find(key);
  if (it == c.end()) return;
  const auto owners = StoredOwnerUids(*it->second);
  // An object that names no owner stands on its own and stays; without this return the loop would
  // find no living owner and the object would be deleted.
  if (owners.empty()) return;
  for (const auto& uid : owners) {
    // by_uid_ covers all resources, so an owner of another kind or in another namespace counts
    // too. One living owner is enough to keep the object.
    if (by_uid_.contains(uid)) return;  // an owner lives
  }
  DeleteLocked(kind, key, false);
}

// The key must be present, as at() throws otherwise. For a namespace the contents are deleted
// first, so their DELETED events carry lower versions than that of the namespace itself.
ApiResult<ObjectPtr> Store::DeleteLocked(const Kind& kind, const Key& key, bool dry_run) {
  Collection& c = collections_.at(kind.ResourceKey());
  // A copy is needed because CommitLocked() stamps the deletion's version into the object, and the
  // stored one is const.
  json last = *c.at(key);
  if (kind.IsNamespace()) {
    // Finalizers are not run: the namespace's objects go with it at once.
    for (const Kind& k : kinds_.kinds()) {
      if (!k.namespaced) continue;
      Collection& inner = collections_.at(k.ResourceKey());
      std::vector<Key> doomed;
      for (auto it = inner.lower_bound({key.second, ""}); it != inner.end() && it->first.first == key.second; ++it) {
        doomed.push_back(it->first);
      }
      for (const Key& d : doomed) DeleteLocked(k, d, dry_run);
    }
  }
  // The uid is read here because `last` is moved away on the next line.
  const std::string uid = StoredObjectUid(last);
  auto deleted = CommitLocked(kind, key, std::move(last), "DELETED");
  // This must follow the commit, which takes the uid out of by_uid_. Before that the deleted
  // object would still pass for a living owner and its dependents would stay.
  if (!uid.empty()) CollectDependentsLocked(uid);
  return deleted;
}

// The garbage collector, done at once: objects that name the deleted object
// as an owner go too, once none of the owners they name is left.
void Store::CollectDependentsLocked(const std::string& uid) {
  auto named = dependents_.find(uid);
  if (named == dependents_.end()) return;
  // The set is copied because each nested delete removes its own place from dependents_, and may
  // drop this whole entry, while the loop is running.
  const std::vector<Place> dependents(named->second.begin(), named->second.end());
  for (const auto& [resource, key] : dependents) {
    auto& c = collections_.at(resource);
    auto it = c.find(key);
    if (it == c.end()) continue;  // already gone with an earlier dependent
    const auto uids = StoredOwnerUids(*it->second);
    // If u1 is deleted, an object owned by u1 and u2 stays while u2 is in by_uid_, and one owned
    // by u1 alone goes. DeleteLocked() then repeats this for that object's own dependents, so a
    // whole ownership tree is cleared.
    if (std::none_of(uids.begin(), uids.end(), [&](const std::string& u) { return by_uid_.contains(u); })) {
      DeleteLocked(*kind_by_resource_.at(resource), key, false);
    }
  }
}

void Store::IndexLocked(const std::string& resource, const Key& key, const ObjectPtr& old, const ObjectPtr& now) {
  auto pairs = [](const ObjectPtr& o) {
    std::vector<std::string> out;
    if (!o) return out;
    auto meta = o->find("metadata");
    if (meta == o->end() || !meta->is_object()) return out;
    auto labels = meta->find("labels");
    if (labels == meta->end() || !labels->is_object()) return out;
    for (const auto& [k, v] : labels->items()) {
      // {"env": "prod"} is indexed as "env=prod", the form in which Candidates() looks up required
      // pairs. Values that are not strings get no entry.
      if (v.is_string()) out.push_back(k + "=" + v.get<std::string>());
    }
    return out;
  };
  const Place place{resource, key};
  // The old entries go before the new ones are added. In the reverse order, a label, uid or owner
  // present in both versions would be inserted and then erased again.
  if (old) {
    auto& by_pair = labels_[resource];
    for (const auto& p : pairs(old)) {
      auto it = by_pair.find(p);
      if (it == by_pair.end()) continue;
      it->second.erase(key);
      // Empty sets are dropped, so the index does not keep an entry for each label value ever
      // used.
      if (it->second.empty()) by_pair.erase(it);
    }
    const std::string uid = StoredObjectUid(*old);
    // The entry is erased only if it still points at this place. If another object has since
    // registered the same uid, its entry is left alone.
    if (auto it = by_uid_.find(uid); !uid.empty() && it != by_uid_.end() && it->second == place) by_uid_.erase(it);
    for (const auto& owner : StoredOwnerUids(*old)) {
      auto it = dependents_.find(owner);
      if (it == dependents_.end()) continue;
      it->second.erase(place);
      if (it->second.empty()) dependents_.erase(it);
    }
  }
  if (now) {
    for (const auto& p : pairs(now)) labels_[resource][p].insert(key);
    if (const std::string uid = StoredObjectUid(*now); !uid.empty()) by_uid_[uid] = place;
    for (const auto& owner : StoredOwnerUids(*now)) dependents_[owner].insert(place);
  }
}

// Starts from nothing and adds the stored objects with a null `old`, so no removals are tried.
// Restore() needs this because it swaps the collections without going through CommitLocked().
void Store::RebuildIndexesLocked() {
  labels_.clear();
  by_uid_.clear();
  dependents_.clear();
  for (const auto& [resource, c] : collections_) {
    for (const auto& [key, object] : c) IndexLocked(resource, key, nullptr, object);
  }
}

ApiResult<std::vector<ObjectPtr>> Store::DeleteCollection(const Kind& kind, const std::string& ns,
                                                          const LabelSelector& labels, const FieldSelector& fields,
                                                          bool dry_run) {
  std::vector<ObjectPtr> deleted;
  {
    std::lock_guard lock(mu_);
    Collection& c = collections_.at(kind.ResourceKey());
    // Keys are gathered first because a delete erases nodes from the map and the index sets that
    // Candidates() is walking.
    std::vector<Key> doomed;
    Candidates(kind.ResourceKey(), c, ns, labels, fields, std::nullopt, [&](const Key& key, const ObjectPtr& object) {
      if ((ns.empty() || key.first == ns) && labels.Matches(*object) && fields.Matches(*object)) doomed.push_back(key);
      return true;
    });
    for (const Key& key : doomed) {
      if (dry_run) {
        deleted.push_back(c.at(key));
        continue;
      }
      auto r = DeleteLocked(kind, key, false);
      if (r) deleted.push_back(*r);
    }
    // Neither a dry run nor an empty match has changed anything, so the on-change call is skipped.
    // Otherwise it is made once for the whole batch.
    if (dry_run || doomed.empty()) return deleted;
  }
  Changed();
  return deleted;
}

// The version moves by one for each change, deletes included: at version 41 the next commit stamps
// "42". For "DELETED", `object` is the last state of the object; `type` alone decides that it is
// removed from the collection.
ObjectPtr Store::CommitLocked(const Kind& kind, const Key& key, json object, const char* type) {
  uint64_t rv = ++version_;
  object["metadata"]["resourceVersion"] = std::to_string(rv);
  auto stored = std::make_shared<const json>(std::move(object));
  Collection& c = collections_.at(kind.ResourceKey());
  ObjectPtr old;
  // The previous object is fetched before the map changes. The index needs it to remove stale
  // entries, and the history and the watches are handed it beside the new one.
  if (auto it = c.find(key); it != c.end()) old = it->second;
  const bool deleted = std::string_view(type) == "DELETED";
  if (deleted) {
    c.erase(key);
  } else {
    c[key] = stored;
  }
  IndexLocked(kind.ResourceKey(), key, old, deleted ? nullptr : stored);
  history_.push_back({rv, kind.ResourceKey(), type, stored, old});
  // With a history of 100, changes 2 to 102 are one too many: version 2 is dropped and compacted_
  // becomes 2. With a history of 0, a watch can resume only from the current version.
  while (history_.size() > options_.history) {
    compacted_ = history_.front().rv;
    history_.pop_front();
  }
  if (auto ws = watchers_by_resource_.find(kind.ResourceKey()); ws != watchers_by_resource_.end()) {
    // Offered under mu_, so the events enter the queues in version order.
    for (const auto& w : ws->second) w->Offer(kind.ResourceKey(), type, stored, old, rv);
  }
  return stored;
}

// Must be called without mu_: a callback that reads the store, for example through
// CurrentVersion(), would otherwise block on its own thread's lock.
void Store::Changed() {
  if (on_change_) on_change_();
}

ApiResult<std::shared_ptr<Watcher>> Store::Watch(WatchFilter filter, const WatchStart& start) {
  // Held until the watcher is registered. A change committed between collecting the initial events
  // and registering would otherwise reach the client in neither way.
  std::lock_guard lock(mu_);
  auto watcher = std::make_shared<Watcher>(filter, options_.watch_queue);
  const std::string& rv_text = start.resource_version;
  if (rv_text.empty() || rv_text == "0") {
    Candidates(filter.resource, collections_.at(filter.resource), filter.namespace_, filter.labels, filter.fields,
               std::nullopt, [&](const Key&, const ObjectPtr& object) {
                 if (filter.Matches(*object)) watcher->PushInitial({"ADDED", object});
                 return true;
               });
  } else {
    auto from = ParseVersion(rv_text);
    if (!from) return std::unexpected(BadRequest(gofmt::Sprintf("invalid resource version %q", rv_text)));
    // Equality is allowed, since what follows compacted_ is still in the history. With compacted_
    // at 2, a client at 2 gets the changes from 3 on, while a client at 1 has missed version 2 and
    // is told that 3 is the oldest.
    if (*from < compacted_) {
      return std::unexpected(Gone(gofmt::Sprintf("too old resource version: %d (%d)", *from, compacted_ + 1)));
    }
    if (*from > version_) {
      // Versions this server never handed out (it restarted without its
      // state): the client must list again.
      return std::unexpected(Gone(gofmt::Sprintf("too large resource version: %d, current: %d", *from, version_)));
    }
    // Replay what happened after the client's version, through the same
    // translation a live change gets.
    auto replay = std::make_shared<Watcher>(filter, std::numeric_limits<size_t>::max());
    for (const Change& ch : history_) {
      // The history mixes resources, so each change is offered with its own resource name. The
      // temporary watcher's queue limit is the largest size_t, so options_.watch_queue does not
      // limit the replay.
      if (ch.rv > *from) replay->Offer(ch.resource, ch.type, ch.object, ch.old_object, ch.rv);
    }
    WatchItem item;
    uint64_t ignored;
    // The deadline lies in the past, and a state other than kItem ends the drain.
    while (replay->Next(std::chrono::steady_clock::time_point::min(), &item, &ignored) == Watcher::State::kItem) {
      watcher->PushInitial(std::move(item));
    }
  }
  // The initial events bring the watcher up to version_, and later commits reach it through the
  // registration below.
  watcher->SetProgress(version_);
  watcher->SetStartVersion(version_);
  watchers_.insert(watcher);
  watchers_by_resource_[filter.resource].insert(watcher);
  return watcher;
}

void Store::Unwatch(const std::shared_ptr<Watcher>& watcher) {
  std::lock_guard lock(mu_);
  watchers_.erase(watcher);
  // The watcher is removed from whichever resource holds it. erase() returns the next iterator,
  // which keeps the loop valid when an emptied set is dropped.
  for (auto it = watchers_by_resource_.begin(); it != watchers_by_resource_.end();) {
    it->second.erase(watcher);
    it = it->second.empty() ? watchers_by_resource_.erase(it) : std::next(it);
  }
}

void Store::CloseWatchers() {
  std::lock_guard lock(mu_);
  // Closed watchers stay registered until Unwatch() is called for them.
  for (const auto& w : watchers_) w->Close();
}

std::string Store::SnapshotText() const {
  std::vector<std::pair<std::string, std::vector<ObjectPtr>>> taken;
  uint64_t version;
  {
    std::lock_guard lock(mu_);
    // The version is read under the same lock as the objects, so the two belong together.
    version = version_;
    for (const auto& [resource, c] : collections_) {
      if (c.empty()) continue;
      auto& items = taken.emplace_back(resource, std::vector<ObjectPtr>()).second;
      items.reserve(c.size());
      // Copying the pointers is enough: the objects are const, and a later write puts a new one in
      // the map. The slower encoding below can therefore run without the lock and still describe
      // this moment.
      for (const auto& [key, object] : c) items.push_back(object);
    }
  }
  // The text is assembled by hand to avoid copying the objects into one large json value. The
  // version is written as a string, as in {"resourceVersion":"7","objects":{}}, which is how
  // Restore() reads it.
  std::string out = "{\"resourceVersion\":" + json(std::to_string(version)).dump() + ",\"objects\":{";
  for (size_t i = 0; i < taken.size(); ++i) {
    if (i > 0) out += ',';
    out += json(taken[i].first).dump() + ":[";
    for (size_t j = 0; j < taken[i].second.size(); ++j) {
      if (j > 0) out += ',';
      out += taken[i].second[j]->dump();
    }
    out += ']';
  }
  out += "}}";
  return out;
}

Result<void> Store::Restore(const json& state) {
  if (!state.is_object() || !state.contains("objects") || !state["objects"].is_object()) {
    return Fail("state: want an object with \"objects\"");
  }
  auto rv = ParseVersion(state.value("resourceVersion", ""));
  if (!rv) return Fail("state: resourceVersion missing or not a number");
  // The new collections are built aside, so a malformed object returns an error with the current
  // store unchanged.
  std::map<std::string, Collection> restored;
  // Each known kind gets a collection even if the state does not mention it, because
  // SnapshotText() leaves out empty ones and the at() look-ups need them.
  for (const Kind& k : kinds_.kinds()) restored[k.ResourceKey()];
  for (const auto& [resource, items] : state["objects"].items()) {
    auto c = restored.find(resource);
    if (c == restored.end() || !items.is_array()) continue;  // a resource no longer served
    for (const json& object : items) {
      if (!object.is_object() || !object.contains("metadata") || !object["metadata"].is_object()) {
        return Fail(gofmt::Sprintf("state: malformed object in %s", resource));
      }
      Key key{object["metadata"].value("namespace", ""), NameOf(object)};
      c->second[key] = std::make_shared<const json>(object);
    }
  }
  std::lock_guard lock(mu_);
  collections_ = std::move(restored);
  // The indexes are built from collections_, so this follows the assignment.
  RebuildIndexesLocked();
  // A saved version of 0 is raised to 1, the value a new store starts with; Watch() reads "0" as a
  // request for the current objects.
  version_ = std::max<uint64_t>(*rv, 1);
  // With the history cleared, a watch can resume from this version but not from an earlier one,
  // which gets the Gone error and makes the client list again.
  compacted_ = version_;
  history_.clear();
  return Ok();
}

}  // namespace orvane::standins::kubeapiserver
