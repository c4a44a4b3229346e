// The resource methods: binding product resources to workspaces, hard quotas
// on shared clusters and the namespace quota test, and the listings of bound
// and available resources with the fixed type vocabularies.
#include <algorithm>

#include "internal/apiserver/handler/workspace_handler.h"
#include "internal/apiserver/handler/request_check.h"
#include "internal/apiserver/handler/pagination.h"
#include "internal/infra/utils/accept_language.h"
#include "pkg/base/gofmt.h"

namespace orvane::apiserver::handler {

using namespace workspace_internal;  // NOLINT: the method files share these helpers
using rpc::Code;

namespace {

// These are views, not strings: they compare directly with a std::string, but need an explicit
// std::string where a field or a parameter takes one.
constexpr std::string_view kCluster = domain::kResourceTypeCluster;
constexpr std::string_view kSharedCluster = domain::kResourceTypeSharedCluster;
constexpr std::string_view kClusterNamespace = domain::kResourceTypeClusterNamespace;
constexpr std::string_view kMesh = domain::kResourceTypeMesh;
constexpr std::string_view kMeshNamespace = domain::kResourceTypeMeshNamespace;
constexpr std::string_view kFentilor = domain::kResourceTypeFentilor;

// The quota map of a request as a quota list: entries with an empty value
// are dropped; a value that is no quantity fails. No map at all gives an
// empty list.
Result<types::QuotaList> transferQuota(const google::protobuf::Map<std::string, std::string>& quota) {
  // For example {"cpu": "2", "memory": ""} gives a list with the single entry cpu = 2; the empty
  // memory value sets no limit of zero, it is simply absent.
  types::QuotaList::Entries entries;
  for (const auto& [type, value] : quota) {
    if (value.empty()) continue;
    auto q = quantity::Quantity::Parse(value);
    // One bad value fails the whole conversion, so callers never see a partial list. Protobuf maps
    // have no fixed order, so with several bad values the one reported may vary.
    if (!q) return Fail(q.error());
    entries.emplace(type, std::move(*q));
  }
  return types::QuotaList(std::move(entries));
}

// Tells "there is no such binding" from "the look-up failed". The bind check and the quota test
// treat the first as good news and must stop on the second.
bool IsNotFound(const Error& e) { return e.Is(domain::ErrWorkspaceResourceRecordNotFound()); }

// A status that cannot be read becomes StatusUnknown, so one failing cluster does not fail a whole
// listing. The cast requires the service's status numbers to agree with those of
// ws::ClusterStatus.
ws::ClusterStatus StatusOf(domain::IResourceService& service, const Context& ctx, const std::string& cluster) {
  auto s = service.GetClusterStatus(ctx, cluster);
  return s ? static_cast<ws::ClusterStatus>(*s) : ws::StatusUnknown;
}

// Fills one listing entry from a stored binding. Nothing in it can fail: a missing name or status
// only leaves the entry less complete.
void transferWorkspacesResource(domain::IResourceService& service, const Context& ctx,
                                const domain::WorkspaceResource& r, const LocalizedNames& names,
                                const std::string& language, ws::WorkspacesResourceInfo* out) {
  const auto& owners = types::ResourceTypeQProduct();
  // The display name is found in three steps, from type to product to language. If any step finds
  // nothing, the module field stays unset and no other language is tried.
  if (auto owner = owners.find(r.ResourceType); owner != owners.end()) {
    if (auto product = names.find(owner->second); product != names.end()) {
      if (auto name = product->second.find(language); name != product->second.end()) out->set_module(name->second);
    }
  }
  // The cluster whose status is shown: a cluster binding names it in ResourceName, a namespace
  // binding in ResourceScope. For a namespace "web" in "c1" the status of "c1" is asked. Other
  // types leave the name empty.
  std::string cluster;
  if (r.ResourceType == kCluster || r.ResourceType == kSharedCluster) {
    cluster = r.ResourceName;
  } else if (r.ResourceType == kClusterNamespace) {
    cluster = r.ResourceScope;
  }
  out->set_cluster_status(StatusOf(service, ctx, cluster));
  out->set_resource_name(r.ResourceName);
  out->set_workspace_id(static_cast<int32_t>(r.WorkspaceId));
  out->set_resource_scope(r.ResourceScope);
  out->set_resource_type(r.ResourceType);
  out->set_qproduct(r.QProduct);
  out->set_workspace_resource_id(static_cast<int32_t>(r.Id));
}

// The registered resources and their sub-resources as entries, filtered by
// types (exact), name (a part of the name or the scope) and scope (a part of
// the cluster or mesh they are or lie in), sorted by "name-type-scope".
std::vector<ws::ResourceInfo> transferResources(domain::IResourceService& service, const Context& ctx,
                                                const domain::ResourceListing& listing,
                                                const std::vector<std::string>& typesFilter,
                                                const std::string& name, const std::string& scope,
                                                const std::set<domain::ResourceIndex>& bound) {
  // Each entry is kept beside its sort key, so the key is built once and not again in every
  // comparison.
  std::vector<std::pair<std::string, ws::ResourceInfo>> kept;
  // Applies the filters to one entry and keeps it if it passes them all. It is used alike for
  // resources and sub-resources, so both obey the same rules. An empty filter lets everything
  // through.
  auto consider = [&](const std::string& entryName, const std::string& type, const std::string& qproduct,
                      const std::string& entryScope) {
    std::string scopeText;
    // A cluster counts as its own scope and a namespace lies in its parent's. A scope filter of
    // "prod" therefore keeps the cluster "prod-1" as well as the namespaces inside it.
    if (type == kCluster || type == kSharedCluster) {
      scopeText = entryName;
    } else if (type == kClusterNamespace || type == kMeshNamespace) {
      scopeText = entryScope;
    }
    if (!scope.empty() && scopeText.find(scope) == std::string::npos) return;
    // A mesh namespace lies in a mesh, not a cluster, so its scope must not be passed as a cluster
    // name; the status is asked with an empty name instead.
    ws::ClusterStatus status = StatusOf(service, ctx, type == kMeshNamespace ? std::string() : scopeText);
    if (!typesFilter.empty() && std::find(typesFilter.begin(), typesFilter.end(), type) == typesFilter.end()) return;
    // A match in either name or scope is enough: "c1" finds the cluster "c1" and also a namespace
    // "web" whose scope is "c1".
    if (!name.empty() && entryName.find(name) == std::string::npos && entryScope.find(name) == std::string::npos) {
      return;
    }
    ws::ResourceInfo info;
    info.set_resource_name(entryName);
    info.set_resource_type(type);
    info.set_qproduct(qproduct);
    info.set_resource_scope(entryScope);
    // The fourth field is set to 0, as it is in the set that
    // ListAvailableSharedResourcesByWorkspace builds. Keys on both sides must have the same shape
    // or a bound resource would show as free.
    info.set_bound(bound.contains(domain::ResourceIndex{entryName, type, entryScope, 0}));
    info.set_cluster_status(status);
    // A namespace "web" of type T in "c1" sorts under "web-T-c1". A top-level resource has no
    // scope, so its key ends in a dash.
    kept.emplace_back(gofmt::Sprintf("%s-%s-%s", entryName, type, entryScope), std::move(info));
  };
  for (const auto& resource : listing.Resources) {
    // The listing holds pointers, and null ones are passed over.
    if (!resource) continue;
    consider(resource->Name, resource->Type, resource->QProduct, "");
    for (const std::string& sub : resource->SubResource.Names) {
      // Sub-resources are judged on their own, so one can be listed although its parent was
      // filtered out. The parent's name becomes the scope, and the product is taken over from the
      // parent.
      consider(sub, resource->SubResource.Type, resource->QProduct, resource->Name);
    }
  }
  // The order must be settled before a page is cut, or entries could repeat or go missing between
  // pages. Being stable, the sort leaves entries with equal keys in listing order.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ws::ResourceInfo> out;
  out.reserve(kept.size());
  for (auto& [key, info] : kept) out.push_back(std::move(info));
  return out;
}

// One page of `entries` (everything for page 1 with size -1).
template <class Response>
void PageInMemory(std::vector<ws::ResourceInfo> entries, int32_t page, int32_t pageSize, Response& resp) {
  const size_t n = entries.size();
  size_t from = 0;
  size_t to = n;
  // Page 1 with size -1 skips the arithmetic altogether, since -1 turned into size_t would be a
  // huge number.
  if (!(page == 1 && pageSize == -1)) {
    // Callers run CheckPaging first. Both factors are widened before they are multiplied, so the
    // product is not formed in 32 bits. With 25 entries, page 3 of size 10 gives from = 20 and to
    // = 25.
    from = static_cast<size_t>(pageSize) * static_cast<size_t>(page - 1);
    to = from >= n ? n : std::min(n, from + static_cast<size_t>(pageSize));
    // A page past the end comes out empty rather than failing: with 25 entries, page 4 of size 10
    // starts at 30, is pulled back to 25, and the loop does not run.
    if (from > n) from = n;
  }
  for (size_t i = from; i < to; ++i) *resp.add_items() = std::move(entries[i]);
  // The total is the count before cutting, so even an empty page past the end tells the caller how
  // many entries there are.
  SetPagination(resp.mutable_pagination(), static_cast<int64_t>(n), page, pageSize);
}

// The answer of a workspace's resource listing: each resource of the page
// with its names in the caller's language (when the product navigation is
// wired in), and the pagination.
template <class Response>
Result<Response> WorkspaceResourcesAnswer(domain::IResourceService& resources, const LocalizedNamesFunc& localized,
                                          const Context& ctx, const domain::WorkspaceResourcePage& page,
                                          int32_t pageNo, int32_t pageSize) {
  // Without the product navigation this stays empty, and the entries then go out with no module
  // name.
  LocalizedNames names;
  if (localized) {
    auto got = localized(ctx);
    // A navigation that is wired in but fails is treated differently from one that is absent: the
    // whole listing fails.
    if (!got) return Fail(Status(Code::kInvalidArgument, got.error()));
    names = std::move(*got);
  }
  const std::string language = utils::GetDefaultLanguage(ctx);
  Response resp;
  // The service has already cut the page, so every resource it holds is answered. Each one costs a
  // status request to the service.
  for (const auto& r : page.Resources) transferWorkspacesResource(resources, ctx, r, names, language, resp.add_items());
  SetPagination(resp.mutable_pagination(), page.Total, pageNo, pageSize);
  return resp;
}

// The answer of the type-name listings: the names, or the failure as Internal.
template <class Response>
Result<Response> TypeNamesAnswer(const Result<std::vector<std::string>>& names) {
  if (!names) return Fail(Status(Code::kInternal, names.error()));
  Response resp;
  for (const auto& t : *names) resp.add_items(t);
  return resp;
}

}  // namespace

// Decides whether a binding may be made, and writes nothing. It tests that the workspace exists,
// then looks for conflicting bindings by type, then asks the registry for some types. The three
// bind methods call it just before their write and answer its refusals as invalid arguments.
Result<void> WorkspaceHandler::bindResourceCheck(const Context& ctx, const domain::WorkspaceResource& candidate) {
  domain::Folder workspace;
  workspace.Id = candidate.WorkspaceId;
  workspace.IsWorkspace = 1;
  if (auto node = FolderService->GetFolder(ctx, workspace); !node) {
    return Fail(gofmt::Sprintf("%v. workspace does not exist", node.error()));
  }
  const std::string& type = candidate.ResourceType;

  if (type == kClusterNamespace) {
    // The key names no workspace, so a binding held by another workspace is a conflict too: a
    // cluster namespace belongs to one workspace at a time.
    domain::WorkspaceResource same;
    same.ResourceName = candidate.ResourceName;
    same.ResourceType = type;
    same.ResourceScope = candidate.ResourceScope;
    auto found = Resource->GetWorkspaceResource(ctx, same);
    if (found) return Fail("resource is already bound");
    // Only a clear "not found" means free. Passing over other errors would let a failed read look
    // like an unbound namespace.
    if (!IsNotFound(found.error())) return Fail(found.error());
  } else if (type == kCluster || type == kSharedCluster) {
    // Asks whether the cluster is shared to this very workspace; sharing it to other workspaces is
    // no conflict, so the workspace id is part of the key.
    domain::WorkspaceResource shared;
    shared.ResourceName = candidate.ResourceName;
    shared.ResourceType = std::string(kSharedCluster);
    shared.ResourceScope = candidate.ResourceScope;
    shared.WorkspaceId = candidate.WorkspaceId;
    auto sharedHere = Resource->GetWorkspaceResource(ctx, shared);
    if (!sharedHere && !IsNotFound(sharedHere.error())) {
      return Fail(gofmt::Sprintf("%v. cluster does not exist", sharedHere.error()));
    }
    // Asks whether the cluster is bound exclusively, this time without a workspace id, because an
    // exclusive binding matters wherever it is held. Both look-ups run for both cluster types, as
    // each type's rule needs both answers.
    domain::WorkspaceResource exclusive;
    exclusive.ResourceName = candidate.ResourceName;
    exclusive.ResourceType = std::string(kCluster);
    exclusive.ResourceScope = candidate.ResourceScope;
    auto exclusiveAnywhere = Resource->GetWorkspaceResource(ctx, exclusive);
    if (!exclusiveAnywhere && !IsNotFound(exclusiveAnywhere.error())) {
      return Fail(gofmt::Sprintf("%v. cluster does not exist", exclusiveAnywhere.error()));
    }
    const i18n::Values cluster{{"Cluster", candidate.ResourceName}};
    // An exclusive bind fails if the cluster is exclusively bound anywhere, this workspace
    // included, or shared to this workspace. A cluster shared only to workspace 5 can still be
    // bound exclusively to 6, but not to 5.
    if (type == kCluster) {
      if (exclusiveAnywhere) return Fail("cluster has been bound by other workspace");
      if (sharedHere) {
        return Fail(errs::NewI18nWithValue(errs::ErrType::BindClusterExistErr, Code::kInvalidArgument, cluster));
      }
    } else {
      // A shared bind looks only at this workspace. If workspace 5 holds the cluster exclusively,
      // it may still be shared to 6; sharing it to 5 is refused, as is sharing it to 6 twice.
      if (sharedHere) return Fail("resource is already bound");
      if (exclusiveAnywhere && exclusiveAnywhere->WorkspaceId == candidate.WorkspaceId) {
        return Fail(errs::NewI18nWithValue(errs::ErrType::BindSharedClusterExistErr, Code::kInvalidArgument, cluster));
      }
    }
  } else if (auto found = Resource->GetWorkspaceResource(ctx, candidate); found) {
    // A look-up error counts as no binding here.
    return Fail("resource is already bound");
  }

  if (type == kCluster || type == kMesh || type == kMeshNamespace) {
    // Only a mesh namespace lies inside something here, so it alone passes the type of its scope;
    // clusters and meshes pass an empty one.
    std::string scopeType = type == kMeshNamespace ? std::string(kMesh) : std::string();
    auto registered = Resource->CheckResourceRegistered(ctx, candidate.ResourceName, type, candidate.ResourceScope,
                                                        scopeType);
    if (!registered) return Fail(registered.error());
    // The registry answered, and the answer was no. This is kept apart from the line above, where
    // the question itself failed.
    if (!*registered) return Fail("resource not found");
  }
  return Ok();
}

// Runs from the cheap refusals to the write: request, workspace right, platform gate, type,
// conflicts, bind. The gate applies to clusters and cluster namespaces only; other types need just
// the workspace right.
Result<ws::BindExclusiveResourceToWorkspaceResponse> WorkspaceHandler::BindExclusiveResourceToWorkspace(
    const Context& ctx, const ws::BindExclusiveResourceToWorkspaceRequest& req) {
  if (auto v = ValidateRequest(req); !v) return Fail(v.error());
  if (auto c = checkPermission(verifyWorkspace_, ctx, req.workspace_id(), "orvane.workspace.resourcebinding"); !c) {
    return Fail(Status(Code::kPermissionDenied, c.error()));
  }
  const std::string& type = req.resource_type();
  // `qproduct` is what the caller says of itself: it names the product the
  // binding is for and never lifts the platform gate.
  if (type == kCluster || type == kClusterNamespace) {
    if (auto g = requireClusterEdit(ctx, errs::ErrType::BindResourceGlobalRoleErr); !g) return Fail(g.error());
  }
  if (type == kSharedCluster) return Fail(Status(Code::kInvalidArgument, "resource type cannot be shared resource type"));

  domain::WorkspaceResource candidate;
  candidate.ResourceName = req.resource_name();
  // These two types have no scope, so whatever the request says is dropped. Scope is part of the
  // conflict look-ups, and a stray value would otherwise make a bound cluster look like a
  // different one.
  candidate.ResourceScope = (type == kCluster || type == kFentilor) ? std::string() : req.resource_scope();
  candidate.WorkspaceId = req.workspace_id();
  candidate.ResourceType = type;
  candidate.QProduct = req.qproduct();
  if (auto c = bindResourceCheck(ctx, candidate); !c) return Fail(Status(Code::kInvalidArgument, c.error()));
  // The service's error is passed on as it is, while refusals of the check above are wrapped as
  // invalid arguments.
  if (auto r = Resource->BindResourceToWorkspace(ctx, candidate); !r) return Fail(r.error());
  return ws::BindExclusiveResourceToWorkspaceResponse();
}

// The shared counterpart of the exclusive bind. It asks for the workspace's update right rather
// than the resource binding right.
Result<ws::BindSharedResourceToWorkspaceResponse> WorkspaceHandler::BindSharedResourceToWorkspace(
    const Context& ctx, const ws::BindSharedResourceToWorkspaceRequest& req) {
  if (auto v = ValidateRequest(req); !v) return Fail(v.error());
  // Callers may name the plain cluster type or the shared one; both become the shared type here,
  // so the gate, the check and the stored binding see only that.
  const std::string type = req.resource_type() == kCluster ? std::string(kSharedCluster) : req.resource_type();
  if (auto c = checkPermission(verifyWorkspace_, ctx, req.workspace_id(), "orvane.workspace.update"); !c) {
    return Fail(Status(Code::kPermissionDenied, c.error()));
  }
  if (type == kSharedCluster) {
    if (auto g = requireClusterEdit(ctx, errs::ErrType::BindResourceGlobalRoleErr); !g) return Fail(g.error());
  }
  // After the rewriting above, just one type can pass. Anything that is neither a plain nor a
  // shared cluster ends here.
  if (type != kSharedCluster) return Fail(Status(Code::kInvalidArgument, "resource type must be shared resource type"));

  domain::WorkspaceResource candidate;
  candidate.ResourceName = req.resource_name();
  candidate.ResourceScope = req.resource_scope();
  candidate.WorkspaceId = req.workspace_id();
  candidate.ResourceType = type;
  candidate.QProduct = req.qproduct();
  if (auto c = bindResourceCheck(ctx, candidate); !c) return Fail(Status(Code::kInvalidArgument, c.error()));
  if (auto r = Resource->BindResourceToWorkspace(ctx, candidate); !r) return Fail(r.error());
  return ws::BindSharedResourceToWorkspaceResponse();
}

// Does the work of the shared bind and sets the hard quota with it, under the same rights, gate
// and type rule.
Result<ws::BindSharedResourceAndSetQuotaHardToWorkspaceResponse>
WorkspaceHandler::BindSharedResourceAndSetQuotaHardToWorkspace(
    const Context& ctx, const ws::BindSharedResourceAndSetQuotaHardToWorkspaceRequest& req) {
  if (auto v = ValidateRequest(req); !v) return Fail(v.error());
  const std::string type = req.resource_type() == kCluster ? std::string(kSharedCluster) : req.resource_type();
  if (auto c = checkPermission(verifyWorkspace_, ctx, req.workspace_id(), "orvane.workspace.update"); !c) {
    return Fail(Status(Code::kPermissionDenied, c.error()));
  }
  if (type == kSharedCluster) {
    if (auto g = requireClusterEdit(ctx, errs::ErrType::BindResourceGlobalRoleErr); !g) return Fail(g.error());
  }
  if (type != kSharedCluster) return Fail(Status(Code::kInvalidArgument, "resource type must be shared resource type"));
  // The quota is parsed before the check and the write, so a malformed value is refused while
  // nothing has been bound yet.
  auto quota = transferQuota(req.quota_hard());
  if (!quota) return Fail(Status(Code::kInternal, quota.error()));

  domain::WorkspaceResource candidate;
  candidate.ResourceName = req.resource_name();
  candidate.WorkspaceId = req.workspace_id();
  candidate.ResourceType = type;
  candidate.QProduct = req.qproduct();
  if (auto c = bindResourceCheck(ctx, candidate); !c) return Fail(Status(Code::kInvalidArgument, c.error()));
  // Binding and quota go to the service in one call, so this method has no step of its own to undo
  // if the quota is refused.
  if (auto r = Resource->BindResourceAndSetQuotaHardToWorkspace(ctx, candidate, *quota); !r) {
    return Fail(StatusOr(Code::kInternal, r.error()));
  }
  return ws::BindSharedResourceAndSetQuotaHardToWorkspaceResponse();
}

// Works in two steps: the request describes the binding, the look-up turns that into a stored id,
// and the id is what gets unbound.
Result<ws::UnbindResourceFromWorkspaceResponse> WorkspaceHandler::UnbindResourceFromWorkspace(
    const Context& ctx, const ws::UnbindResourceFromWorkspaceRequest& req) {
  if (auto v = ValidateRequest(req); !v) return Fail(v.error());
  if (auto c = checkPermission(verifyWorkspace_, ctx, req.workspace_id(), "orvane.workspace.update"); !c) {
    return Fail(Status(Code::kPermissionDenied, c.error()));
  }
  // The type is taken literally, without the rewriting the shared binds do: the plain cluster type
  // means the exclusive binding, and a shared one has to be named by the shared type.
  const std::string& type = req.resource_type();
  // As for the bind: the request's `qproduct` does not lift the gate.
  if (type == kCluster || type == kClusterNamespace || type == kSharedCluster) {
    if (auto g = requireClusterEdit(ctx, errs::ErrType::UnbindResourceGlobalRoleErr); !g) return Fail(g.error());
  }
  domain::WorkspaceResource example;
  example.ResourceName = req.resource_name();
  example.ResourceScope = req.resource_scope();
  // Ties the look-up to the workspace whose right was checked. Without it, a binding of another
  // workspace with the same name and type could be the one found.
  example.WorkspaceId = req.workspace_id();
  example.ResourceType = type;
  auto found = Resource->GetWorkspaceResource(ctx, example);
  // A binding that does not exist is an error, so unbinding the same resource a second time fails
  // rather than passing quietly.
  if (!found) return Fail(Status(Code::kInternal, found.error()));
  domain::WorkspaceResource binding;
  binding.Id = found->Id;
  binding.WorkspaceId = req.workspace_id();
  if (auto r = Resource->UnbindResourceFromWorkspace(ctx, binding); !r) return Fail(Status(Code::kInternal, r.error()));
  return ws::UnbindResourceFromWorkspaceResponse();
}

// The request names a binding and no workspace, so the binding must be read first to learn whose
// right to check.
Result<ws::SetQuotaHardForWorkspaceSharedResourceResponse> WorkspaceHandler::SetQuotaHardForWorkspaceSharedResource(
    const Context& ctx, const ws::SetQuotaHardForWorkspaceSharedResourceRequest& req) {
  if (auto v = ValidateRequest(req); !v) return Fail(v.error());
  domain::WorkspaceResource byId;
  byId.Id = req.workspace_resource_id();
  auto binding = Resource->GetWorkspaceResource(ctx, byId);
  if (!binding) return Fail(Status(Code::kInvalidArgument, "resource not found"));
  // The workspace comes from the stored binding, which keeps a caller from naming one workspace
  // and changing the quota of another.
  if (auto c = checkPermission(verifyWorkspace_, ctx, binding->WorkspaceId, "orvane.workspace.updateresourcequota");
      !c) {
    return Fail(Status(Code::kPermissionDenied, c.error()));
  }
  // The gate, too, goes by the stored type; the request has no say in whether it applies.
  if (binding->ResourceType == kSharedCluster) {
    if (auto g = requireClusterEdit(ctx, errs::ErrType::BindResourceGlobalRoleErr); !g) return Fail(g.error());
  }
  auto quota = transferQuota(req.quota_hard());
  if (!quota) return Fail(Status(Code::kInternal, quota.error()));
  // The full stored binding is passed on, not just its id, along with the new quota list.
  if (auto r = Resource->SetQuotaHardForWorkspaceResource(ctx, *binding, *quota); !r) {
    return Fail(StatusOr(Code::kInternal, r.error()));
  }
  return ws::SetQuotaHardForWorkspaceSharedResourceResponse();
}

Result<ws::GetWorkspaceSharedResourceQuotaResponse> WorkspaceHandler::GetWorkspaceSharedResourceQuota(
    const Context& ctx, const ws::GetWorkspaceSharedResourceQuotaRequest& req) {
  if (auto v = ValidateRequest(req); !v) return Fail(v.error());
  // The quota of one workspace is read by those who may read that workspace.
  if (auto c = checkPermission(verifyWorkspace_, ctx, req.workspace_id(), "orvane.workspace.get"); !c) {
    return Fail(Status(Code::kPermissionDenied, c.error()));
  }
  auto quotas = Resource->GetWorkspaceResourceQuota(ctx, req.resource_name(), req.resource_type(), req.workspace_id());
  if (!quotas) return Fail(Status(Code::kInternal, quotas.error()));
  ws::GetWorkspaceSharedResourceQuotaResponse resp;
  // Copies one quota list into its map in the answer. A null list leaves the map empty, so the
  // caller sees no difference between an absent list and one without entries.
  auto fill = [&](const types::QuotaList& list, google::protobuf::Map<std::string, std::string>* out) {
    if (list.IsNull()) return;
    for (auto& [type, text] : list.ToMap(req.not_formatted())) (*out)[type] = text;
  };
  fill(quotas->Setting, resp.mutable_setting());
  fill(quotas->Allocatable, resp.mutable_allocatable());
  fill(quotas->Used, resp.mutable_used());
  return resp;
}

// A dry run: it reports whether the quota would be accepted and binds nothing itself. The work
// before the test settles which workspace it reads and whether the caller may see it.
Result<ws::UpdateQuotaCheckResponse> WorkspaceHandler::UpdateQuotaCheck(const Context& ctx,
                                                                       const ws::UpdateQuotaCheckRequest& req) {
  if (auto v = ValidateRequest(req); !v) return Fail(v.error());
  auto quota = transferQuota(req.quota_hard());
  if (!quota) return Fail(Status(Code::kInvalidArgument, quota.error()));
  // The test reads the quota and use of the workspace it is run against: the
  // one named, else the one the resource is bound to (see
  // BindResourceQuotaCheck). That workspace must be readable by the caller;
  // with neither, nothing of any workspace is read, but the caller must still
  // be known.
  int64_t workspaceId = req.workspace_id();
  // Id 0 means the request named no workspace. The one the resource is bound to is then looked up
  // by name, type and scope.
  if (workspaceId == 0) {
    domain::WorkspaceResource key;
    key.ResourceName = req.resource_name();
    key.ResourceType = req.resource_type();
    key.ResourceScope = req.resource_scope();
    auto existing = Resource->GetWorkspaceResource(ctx, key);
    if (existing) {
      workspaceId = existing->WorkspaceId;
    } else if (!IsNotFound(existing.error())) {
      // Must stop here: going on after a failed look-up would leave the id at 0, and the caller
      // would only have to be known instead of holding the read right.
      return Fail(Status(Code::kInternal, existing.error()));
    }
  }
  if (workspaceId != 0) {
    if (auto c = checkPermission(verifyWorkspace_, ctx, workspaceId, "orvane.workspace.get"); !c) {
      return Fail(Status(Code::kPermissionDenied, c.error()));
    }
  } else if (auto c = requireCaller(ctx); !c) {
    return Fail(c.error());
  }
  // When neither source gave a workspace, its id here stays 0, and the test runs on the resource
  // and the quota alone.
  domain::WorkspaceResource binding;
  binding.ResourceName = req.resource_name();
  // The workspace whose read right was checked, not one found again later.
  binding.WorkspaceId = workspaceId;
  binding.ResourceType = req.resource_type();
  binding.QProduct = req.qproduct();
  binding.ResourceScope = req.resource_scope();
  ws::UpdateQuotaCheckResponse resp;
  // A refusal of the test is the answer, never an error of the call.
  if (auto r = Resource->BindResourceQuotaCheck(ctx, binding, *quota); !r) {
    resp.set_passed(false);
    // The reason is set only on a refusal; when the test passes, the field keeps its default.
    resp.set_reason(r.error().text());
  } else {
    resp.set_passed(true);
  }
  return resp;
}

// Needs both the workspace's update right and the platform gate. The gate applies without a look
// at the type, since the method deals only with shared clusters.
Result<ws::ListWorkspaceShareResourceQuotaTypesResponse> WorkspaceHandler::ListWorkspaceShareResourceQuotaTypes(
    const Context& ctx, const ws::ListWorkspaceShareResourceQuotaTypesRequest& req) {
  if (auto v = ValidateRequest(req); !v) return Fail(v.error());
  if (auto c = checkPermission(verifyWorkspace_, ctx, req.workspace_id(), "orvane.workspace.update"); !c) {
    return Fail(Status(Code::kPermissionDenied, c.error()));
  }
  if (auto g = requireClusterEdit(ctx, errs::ErrType::BindResourceGlobalRoleErr); !g) return Fail(g.error());
  // Asked under the plain cluster type, which is also the type
  // ListAvailableSharedResourcesByWorkspace picks from the inventory.
  auto quotaTypes = Resource->ListSharedResourceQuotaTypes(ctx, req.resource_name(), std::string(kCluster));
  if (!quotaTypes) return Fail(Status(Code::kInvalidArgument, quotaTypes.error()));
  // There are two layers: the call can fail, handled above, or succeed with nothing to give, which
  // is answered with an empty list of types.
  if (!*quotaTypes) return ws::ListWorkspaceShareResourceQuotaTypesResponse();
  return std::move(**quotaTypes);
}

// Name filter, type filter and paging are all applied by the service; this method checks the read
// right and has the shared helper shape the answer.
Result<ws::ListExclusiveResourcesByWorkspaceResponse> WorkspaceHandler::ListExclusiveResourcesByWorkspace(
    const Context& ctx, const ws::ListExclusiveResourcesByWorkspaceRequest& req) {
  if (auto v = ValidateRequest(req); !v) return Fail(v.error());
  if (auto p = CheckPaging(req.page(), req.page_size()); !p) return Fail(p.error());
  if (auto c = checkPermission(verifyWorkspace_, ctx, req.workspace_id(), "orvane.workspace.get"); !c) {
    return Fail(Status(Code::kPermissionDenied, c.error()));
  }
  auto page = Resource->ListExclusiveResourcesByWorkspaceId(ctx, req.page(), req.page_size(), req.workspace_id(),
                                                            req.resource_name(), req.resource_type());
  if (!page) return Fail(Status(Code::kInternal, page.error()));
  return WorkspaceResourcesAnswer<ws::ListExclusiveResourcesByWorkspaceResponse>(
      *Resource, ProductNavService, ctx, *page, req.page(), req.page_size());
}

// Same path as the exclusive listing, without a type filter.
Result<ws::ListSharedResourcesByWorkspaceResponse> WorkspaceHandler::ListSharedResourcesByWorkspace(
    const Context& ctx, const ws::ListSharedResourcesByWorkspaceRequest& req) {
  if (auto v = ValidateRequest(req); !v) return Fail(v.error());
  if (auto p = CheckPaging(req.page(), req.page_size()); !p) return Fail(p.error());
  if (auto c = checkPermission(verifyWorkspace_, ctx, req.workspace_id(), "orvane.workspace.get"); !c) {
    return Fail(Status(Code::kPermissionDenied, c.error()));
  }
  auto page = Resource->ListSharedResourcesByWorkspaceId(ctx, req.page(), req.page_size(), req.workspace_id(),
                                                         req.resource_name());
  if (!page) return Fail(Status(Code::kInternal, page.error()));
  return WorkspaceResourcesAnswer<ws::ListSharedResourcesByWorkspaceResponse>(
      *Resource, ProductNavService, ctx, *page, req.page(), req.page_size());
}

// Takes the whole inventory from the service, then filters, sorts and cuts it in memory. Each call
// therefore does the full work, whatever the page size.
Result<ws::ListAvailableExclusiveResourcesByWorkspaceResponse>
WorkspaceHandler::ListAvailableExclusiveResourcesByWorkspace(
    const Context& ctx, const ws::ListAvailableExclusiveResourcesByWorkspaceRequest& req) {
  if (auto v = ValidateRequest(req); !v) return Fail(v.error());
  if (auto p = CheckPaging(req.page(), req.page_size()); !p) return Fail(p.error());
  // The platform's whole inventory: for known callers only.
  if (auto c = requireCaller(ctx); !c) return Fail(c.error());
  auto listing = Resource->ListResources(ctx);
  if (!listing) return Fail(Status(Code::kInternal, listing.error()));
  // No types in the request give an empty vector, which transferResources takes as no type filter.
  std::vector<std::string> typesFilter(req.resource_type().begin(), req.resource_type().end());
  auto entries = transferResources(*Resource, ctx, *listing, typesFilter, req.resource_name(), req.resource_scope(),
                                   listing->Bound);
  ws::ListAvailableExclusiveResourcesByWorkspaceResponse resp;
  // Cutting comes last, so the total counts the entries that passed the filters and not the raw
  // inventory.
  PageInMemory(std::move(entries), req.page(), req.page_size(), resp);
  return resp;
}

// Shows the clusters of the inventory and marks those already shared to this workspace, so two
// reads are joined: the inventory and the workspace's shared bindings.
Result<ws::ListAvailableSharedResourcesByWorkspaceResponse> WorkspaceHandler::ListAvailableSharedResourcesByWorkspace(
    const Context& ctx, const ws::ListAvailableSharedResourcesByWorkspaceRequest& req) {
  if (auto v = ValidateRequest(req); !v) return Fail(v.error());
  if (auto p = CheckPaging(req.page(), req.page_size()); !p) return Fail(p.error());
  if (auto c = requireCaller(ctx); !c) return Fail(c.error());
  auto listing = Resource->ListResources(ctx);
  if (!listing) return Fail(Status(Code::kInternal, listing.error()));
  // Page 1 with size -1 and no name asks for every shared binding. With a single page, clusters
  // bound on later pages would be marked as free.
  auto shared = Resource->ListSharedResourcesByWorkspaceId(ctx, 1, -1, req.workspace_id(), "");
  if (!shared) return Fail(Status(Code::kInternal, shared.error()));
  // A cluster shared to this workspace counts as bound, under its plain type.
  std::set<domain::ResourceIndex> bound;
  for (const auto& r : shared->Resources) {
    // The inventory lists clusters under the plain type, while these bindings are shared ones. The
    // key is rewritten to the plain type, or no entry would match and every cluster would show as
    // unbound.
    bound.insert(domain::ResourceIndex{r.ResourceName, std::string(kCluster), r.ResourceScope, 0});
  }
  // The type filter is fixed to plain clusters and the scope filter is left empty, so only the
  // name from the request narrows the result.
  auto entries = transferResources(*Resource, ctx, *listing, {std::string(kCluster)}, req.resource_name(), "", bound);
  ws::ListAvailableSharedResourcesByWorkspaceResponse resp;
  PageInMemory(std::move(entries), req.page(), req.page_size(), resp);
  return resp;
}

// The request holds nothing that is read here, so it is neither validated nor named. The two
// listings below work the same way, each with its own vocabulary.
Result<ws::ListExclusiveResourceTypesResponse> WorkspaceHandler::ListExclusiveResourceTypes(
    const Context& ctx, const ws::ListExclusiveResourceTypesRequest&) {
  return TypeNamesAnswer<ws::ListExclusiveResourceTypesResponse>(Resource->ListExclusiveResourceTypes(ctx));
}

Result<ws::ListSharedResourceTypesResponse> WorkspaceHandler::ListSharedResourceTypes(
    const Context& ctx, const ws::ListSharedResourceTypesRequest&) {
  return TypeNamesAnswer<ws::ListSharedResourceTypesResponse>(Resource->ListSharedResourceTypes(ctx));
}

Result<ws::ListResourceQuotaTypesResponse> WorkspaceHandler::ListResourceQuotaTypes(
    const Context& ctx, const ws::ListResourceQuotaTypesRequest&) {
  return TypeNamesAnswer<ws::ListResourceQuotaTypesResponse>(Resource->ListResourceQuotaTypes(ctx));
}

}  // namespace orvane::apiserver::handler
