/*
 * Wires the workspace API into the server and holds the permission gates and error helpers its
 * methods lean on. A factory turns the services into a dependency record, the constructor derives
 * the permission verifiers from it, and registration binds the gRPC methods before the REST
 * routes. Once bound, a request passes the NUL text check first and then its method, which asks a
 * gate for the right and turns plain errors into status errors. The handler's fields are set at
 * construction, so calls share them without changing them.
 */
#include "internal/apiserver/handler/workspace_handler.h"
#include "internal/apiserver/handler/request_check.h"
#include "internal/apiserver/handler/method_registration.h"

#include "internal/domain/group_service.h"
#include "internal/domain/user_service.h"
#include "pkg/base/gofmt.h"
#include "pkg/validate/validate.h"

namespace orvane::apiserver::handler {
namespace {

using google::protobuf::FieldDescriptor;

// The first text field of `m` (at any depth, list elements and map entries
// included) that holds a NUL character, named by its path; empty when none
// does. Such text is no name, alias or filter anyone can mean, and the
// stores refuse it further down with a less helpful error.
std::string NulTextField(const google::protobuf::Message& m, const std::string& prefix) {
  // Walks the message through reflection, so one function serves all request types. ListFields
  // reports only fields that are set, which spares the walk empty strings and absent submessages.
  // The path grows with each level: a text field "name" inside a message field "filter" comes back
  // as "filter.name".
  const auto* reflection = m.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  reflection->ListFields(m, &fields);
  // Searching for the character rather than a C string matters: a literal "\0" passed as a C
  // string would be an empty needle and match every text.
  auto holdsNul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
  for (const FieldDescriptor* f : fields) {
    const std::string path = prefix.empty() ? f->name() : prefix + "." + f->name();
    // Protobuf gives string and bytes fields the same C++ type, so the declared type has to be
    // tested as well. Bytes may rightly hold zeros and are left out.
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_STRING && f->type() != FieldDescriptor::TYPE_BYTES) {
      if (!f->is_repeated()) {
        if (holdsNul(reflection->GetString(m, f))) return path;
        continue;
      }
      // List elements share the field's path without an index, so a NUL in the third alias is
      // reported just as one in the first.
      for (int i = 0; i < reflection->FieldSize(m, f); ++i) {
        if (holdsNul(reflection->GetRepeatedString(m, f, i))) return path;
      }
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (!f->is_repeated()) {
        if (auto inner = NulTextField(reflection->GetMessage(m, f), path); !inner.empty()) return inner;
        continue;
      }
      // Reflection shows a map as a repeated message of entries with the fields "key" and "value".
      // The recursion would therefore yield "labels.key" for a map "labels", a name the client
      // never wrote; the return below cuts it back to "labels".
      for (int i = 0; i < reflection->FieldSize(m, f); ++i) {
        auto inner = NulTextField(reflection->GetRepeatedMessage(m, f, i), path);
        // A map entry's key or value is named by the map.
        if (!inner.empty()) return f->is_map() ? path : inner;
      }
    }
  }
  return "";
}

// Every method refuses a request with NUL characters in its text before it
// runs.
Result<void> RefuseNulText(const google::protobuf::Message& req) {
  if (std::string field = NulTextField(req, ""); !field.empty()) {
    return Fail(workspace_internal::Status(rpc::Code::kInvalidArgument,
                                           gofmt::Sprintf("%s: text must not contain NUL characters", field)));
  }
  return Ok();
}
}  // namespace

// The verifiers are built from the member AuthzVerifyService, since deps.AuthzVerifyService has
// been moved from by then. This relies on the header declaring that member before the three
// verifiers: members are initialised in declaration order, whatever the order written here.
WorkspaceHandler::WorkspaceHandler(WorkspaceHandlerDeps deps)
    : config(std::move(deps.config)),
      FolderService(std::move(deps.FolderService)),
      AuthzVerifyService(std::move(deps.AuthzVerifyService)),
      Resource(std::move(deps.Resource)),
      UserService(std::move(deps.UserService)),
      GroupService(std::move(deps.GroupService)),
      ProductNavService(std::move(deps.ProductNavService)),
      verifyFolder_(FolderVerifier(AuthzVerifyService)),
      verifyWorkspace_(WorkspaceVerifier(AuthzVerifyService)),
      verifyGlobal_(GlobalVerifier(AuthzVerifyService)) {}

// The handler has to be created under a shared_ptr, because RegisterToServer calls
// shared_from_this, which throws std::bad_weak_ptr on an object no shared_ptr owns.
std::shared_ptr<WorkspaceHandler> NewWorkspaceHandler(WorkspaceHandlerDeps deps) {
  return std::make_shared<WorkspaceHandler>(std::move(deps));
}

std::shared_ptr<IHandler> MakeWorkspaceHandler(const config::Config& conf,
                                               std::shared_ptr<domain::IFolderService> folders,
                                               std::shared_ptr<domain::IAuthzVerifyService> verify,
                                               std::shared_ptr<domain::IResourceService> resources,
                                               std::shared_ptr<domain::IUserService> users,
                                               std::shared_ptr<domain::IGroupService> groups) {
  // ProductNavService stays empty here, and an empty function is a valid state for it. `users` and
  // `groups` must not be null: the lambdas below make UserService and GroupService non-empty in
  // either case, so the Unimplemented answer for an empty function would not step in before the
  // pointer is used.
  WorkspaceHandlerDeps deps;
  deps.config = conf;
  deps.FolderService = std::move(folders);
  deps.AuthzVerifyService = std::move(verify);
  deps.Resource = std::move(resources);
  // The lambda owns its share of the service, so the service lives as long as the handler that
  // holds the function.
  deps.UserService = [users = std::move(users)](const Context& ctx, const std::string& search, int64_t offset,
                                                int64_t limit) { return users->ListUsers(ctx, search, offset, limit, {}); };
  deps.GroupService = [groups = std::move(groups)](const Context& ctx, const std::string& search, int64_t offset,
                                                   int64_t limit) { return groups->ListGroups(ctx, search, offset, limit); };
  // The navigation service joins here once it exists.
  return NewWorkspaceHandler(std::move(deps));
}

Result<void> WorkspaceHandler::RegisterToServer(const ServerOptions& opts) {
  // Tested before the table is dereferenced for the binder, so nothing is bound when this fails.
  if (!opts.Methods) return Fail("workspace handler: the server options carry no method table");
  auto self = shared_from_this();
  using H = WorkspaceHandler;
  // RefuseNulText goes to the binder once and so covers each method bound below; a method added to
  // the list gets the check without code of its own.
  MethodBinder<H> bind(*opts.Methods, kWorkspaceServiceName, self, RefuseNulText);
  // In the order of the service descriptor.
  for (auto r : {
           // The braces build the full list of results before the loop body runs once. All binds
           // are thus attempted, left to right, even if an early one fails, and the loop then
           // returns the first failure in list order.
           bind("ListWorkspaces", &H::ListWorkspaces),
           bind("ListExclusiveResourcesByWorkspace", &H::ListExclusiveResourcesByWorkspace),
           bind("ListSharedResourcesByWorkspace", &H::ListSharedResourcesByWorkspace),
           bind("ListAvailableExclusiveResourcesByWorkspace", &H::ListAvailableExclusiveResourcesByWorkspace),
           bind("ListAvailableSharedResourcesByWorkspace", &H::ListAvailableSharedResourcesByWorkspace),
           bind("BindExclusiveResourceToWorkspace", &H::BindExclusiveResourceToWorkspace),
           bind("BindSharedResourceToWorkspace", &H::BindSharedResourceToWorkspace),
           bind("UnbindResourceFromWorkspace", &H::UnbindResourceFromWorkspace),
           bind("CreateWorkspace", &H::CreateWorkspace),
           bind("GetWorkspace", &H::GetWorkspace),
           bind("DeleteWorkspace", &H::DeleteWorkspace),
           bind("ListMembersRolesByWorkspace", &H::ListMembersRolesByWorkspace),
           bind("ListFolders", &H::ListFolders),
           bind("ListFolderTree", &H::ListFolderTree),
           bind("CreateFolder", &H::CreateFolder),
           bind("GetFolder", &H::GetFolder),
           bind("DeleteFolder", &H::DeleteFolder),
           bind("UpdateFolder", &H::UpdateFolder),
           bind("Authorize", &H::Authorize),
           bind("Deauthorize", &H::Deauthorize),
           bind("Reauthorize", &H::Reauthorize),
           bind("ListMembersRolesByFolder", &H::ListMembersRolesByFolder),
           bind("ListExclusiveResourceTypes", &H::ListExclusiveResourceTypes),
           bind("ListSharedResourceTypes", &H::ListSharedResourceTypes),
           bind("BindSharedResourceAndSetQuotaHardToWorkspace",
                     &H::BindSharedResourceAndSetQuotaHardToWorkspace),
           bind("SetQuotaHardForWorkspaceSharedResource", &H::SetQuotaHardForWorkspaceSharedResource),
           bind("GetWorkspaceSharedResourceQuota", &H::GetWorkspaceSharedResourceQuota),
           bind("ListResourceQuotaTypes", &H::ListResourceQuotaTypes),
           bind("UpdateQuotaCheck", &H::UpdateQuotaCheck),
           bind("FolderListUsers", &H::FolderListUsers),
           bind("FolderListGroups", &H::FolderListGroups),
           bind("FolderListPermissions", &H::FolderListPermissions),
           bind("MoveWorkspace", &H::MoveWorkspace),
           bind("MoveWorkspaceFolderList", &H::MoveWorkspaceFolderList),
           bind("ListWorkspaceShareResourceQuotaTypes", &H::ListWorkspaceShareResourceQuotaTypes),
       }) {
    if (!r) return r;
  }
  // The REST routes call the methods through the gRPC server's in-process
  // path (GRPCDialOpt.server), so they pass the same interceptors as direct
  // calls.
  if (opts.GatewayMux == nullptr) return Fail("workspace handler: the server options carry no gateway");
  // Comes last so that a missing gateway or a failed route leaves the gRPC methods above bound.
  return opts.GatewayMux->RegisterFromEndpoint(kWorkspaceServiceName, opts.GRPCAddr, opts.GRPCDialOpt);
}

Result<void> WorkspaceHandler::checkNodePermission(const Context& ctx, const domain::Folder& node,
                                                   const types::Permission& folderPerm,
                                                   const types::Permission& workspacePerm) {
  // The kind is read from the node, so callers have to load it first instead of relying on the id
  // in the request. The error goes back without a status; authorizeFirstSteps, for one, wraps it
  // as PermissionDenied.
  if (node.FolderIsWorkspace()) return checkPermission(verifyWorkspace_, ctx, node.Id, workspacePerm);
  return checkPermission(verifyFolder_, ctx, node.Id, folderPerm);
}

Result<void> WorkspaceHandler::requireClusterEdit(const Context& ctx, errs::ErrType refusal) {
  // A failed check and a missing right end alike: the error in `held` is dropped and the caller
  // sees only `refusal`.
  if (auto held = checkGlobalPermission(verifyGlobal_, ctx, "lodmir.cluster.edit"); !held) {
    return Fail(errs::NewI18n(refusal, rpc::Code::kPermissionDenied));
  }
  return Ok();
}

Result<void> WorkspaceHandler::requireCaller(const Context& ctx) {
  // The verify service reads and verifies the caller before it answers any
  // question about them; only that reading matters here, not the answer.
  if (auto known = AuthzVerifyService->VerifyGlobalPermission(ctx, "orvane.workspace.get"); !known) {
    // Any error of the verify service ends here as PermissionDenied, with its text kept.
    return Fail(workspace_internal::Status(rpc::Code::kPermissionDenied, known.error()));
  }
  return Ok();
}

namespace workspace_internal {

Result<void> CheckPaging(int32_t page, int32_t pageSize) {
  // This pair must be let through first, as the next test would refuse its -1. Only the exact pair
  // counts: (1, -1) passes, while (2, -1), (0, 10) and (1, 0) are refused.
  if (page == 1 && pageSize == -1) return Ok();
  if (page <= 0 || pageSize <= 0) return Fail(Status(rpc::Code::kInvalidArgument, "data paging parameter error"));
  return Ok();
}

// Keeps only the text: a status or translatable error inside `err` is lost and `code` takes its
// place. Use StatusOr where the service's own decision has to reach the client.
Error Status(rpc::Code code, const Error& err) { return rpc::StatusError(code, err.text()); }
Error Status(rpc::Code code, std::string text) { return rpc::StatusError(code, std::move(text)); }
Error StatusOr(rpc::Code fallback, const Error& err) {
  // With a fallback of Internal, an error already carrying PermissionDenied stays
  // PermissionDenied, while a plain error becomes Internal.
  if (rpc::StatusOf(err) != nullptr || err.As<errs::I18nError>() != nullptr) return err;
  return Status(fallback, err);
}

Error InvalidI18n(errs::ErrType type) { return errs::NewI18n(type, rpc::Code::kInvalidArgument); }

}  // namespace workspace_internal

}  // namespace orvane::apiserver::handler
