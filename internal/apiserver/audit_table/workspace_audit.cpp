// The builder of the workspace service: folders and workspaces are named by
// their alias, resource bindings by the bound resource's name. Ids are read
// before the call runs, so a deletion names the node that is about to go.
#include <set>

#include "internal/apiserver/audit_table/audit_builders.h"
#include "internal/apiserver/audit_table/request_fields.h"
#include "internal/apiserver/audit_table/table_audit_builder.h"
#include "internal/infra/log/log.h"

namespace orvane::audit {
namespace {

// The methods whose record of a workspace says "Workspace" although their
// row says "Folder" (a deletion keeps "Folder").
const std::set<std::string, std::less<>>& WorkspaceTypedFolderMethods() {
  static const std::set<std::string, std::less<>> methods = {"Authorize", "Deauthorize", "Reauthorize",
                                                             "UpdateFolder"};
  return methods;
}

class WorkspaceAudit final : public TableAuditBuilder {
 public:
  explicit WorkspaceAudit(AuditLookups lookups) : TableAuditBuilder("Workspace"), lookups_(std::move(lookups)) {}

 private:
  std::string ResourceName(const Context& ctx, const rpc::Message& request, std::string_view method,
                           AuditGrpcMethodInfo& row) const override {
    if (row.ResourceType == "Folder") {
      if (row.Field == "Alias") return AliasOf(request);
      if (row.Field == "FolderId") {
        auto folder = NodeOf(ctx, request, "FolderId", false);
        if (!folder) return std::string(kUnresolvedName);
        if (folder->FolderIsWorkspace() && WorkspaceTypedFolderMethods().contains(method)) {
          row.ResourceType = "Workspace";
        }
        return folder->Alias;
      }
      return std::string(kUnresolvedName);
    }
    if (row.ResourceType == "Workspace") {
      if (row.Field == "Alias") return AliasOf(request);
      if (row.Field == "WorkspaceId") {
        auto workspace = NodeOf(ctx, request, "WorkspaceId", true);
        return workspace ? workspace->Alias : std::string(kUnresolvedName);
      }
      if (row.Field == "WorkspaceResourceId") return BindingNameOf(ctx, request);
      if (row.Field == "ResourceType") {
        row.Field = "WorkspaceId";
        auto workspace = NodeOf(ctx, request, "WorkspaceId", true);
        if (!workspace) return std::string(kUnresolvedName);
        if (method == "UnbindResourceFromWorkspace" && TextFieldValue(request, "ResourceType") == "shared-cluster") {
          row.Verb = "UnBindShared";
        }
        return workspace->Alias;
      }
    }
    return std::string(kUnresolvedName);
  }

  static std::string AliasOf(const rpc::Message& request) {
    auto alias = TextFieldValue(request, "Alias");
    return alias ? std::move(*alias) : std::string(kUnresolvedName);
  }

  // The id in the integer field `field`; nothing (after a warning) when the
  // field is not a signed integer or holds 0, which names no node: the
  // stores would answer the first node for it.
  static std::optional<int64_t> IdOf(const rpc::Message& request, std::string_view field) {
    auto [id, ok] = reflectValidateInt(request, field);
    if (!ok) {
      log::Warnw("reflect int validate error", "field", field);
      return std::nullopt;
    }
    if (id == 0) {
      log::Warnw("audit: an id of 0 names no record", "field", field);
      return std::nullopt;
    }
    return id;
  }

  std::optional<domain::Folder> NodeOf(const Context& ctx, const rpc::Message& request, std::string_view field,
                                       bool workspace) const {
    auto id = IdOf(request, field);
    if (!id || !lookups_.GetFolder) return std::nullopt;
    domain::Folder filter;
    filter.Id = *id;
    if (workspace) filter.IsWorkspace = 1;
    auto node = lookups_.GetFolder(ctx, filter);
    if (!node) {
      log::Warnw("audit: get folder failed", "id", *id, "error", node.error());
      return std::nullopt;
    }
    return std::move(*node);
  }

  std::string BindingNameOf(const Context& ctx, const rpc::Message& request) const {
    auto id = IdOf(request, "WorkspaceResourceId");
    if (!id || !lookups_.GetWorkspaceResource) return std::string(kUnresolvedName);
    domain::WorkspaceResource example;
    example.Id = *id;
    auto binding = lookups_.GetWorkspaceResource(ctx, example);
    if (!binding) {
      log::Warnw("audit: get workspace resource failed", "id", *id, "error", binding.error());
      return std::string(kUnresolvedName);
    }
    return binding->ResourceName;
  }

  AuditLookups lookups_;
};

}  // namespace

std::shared_ptr<const AuditBuilder> NewWorkspaceAudit(const AuditLookups& lookups) {
  return std::make_shared<WorkspaceAudit>(lookups);
}

}  // namespace orvane::audit
