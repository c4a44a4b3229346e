// The workspace handler through its two doors (REST over the gateway and the
// loopback connection, and direct gRPC): request binding, validation, the
// permission checks and the error mapping of the node, tree and member
// methods.
#include "internal/apiserver/handler/workspace_handler_test_support.h"

namespace orvane::apiserver::handler::testing {
namespace {

using ::testing::AllOf;
using ::testing::DoAll;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::Invoke;
using ::testing::Return;
using ::testing::SaveArg;
using namespace workspace_internal;

constexpr const char* kGet = "GET";
constexpr const char* kPost = "POST";
constexpr const char* kPut = "PUT";
constexpr const char* kDelete = "DELETE";

// The store's answer for a missing node. Handlers read it as absence, so an alias look-up that
// returns it means the alias is free, while an id look-up that returns it becomes a refusal.
Result<domain::Folder> NotFound() { return Fail(domain::ErrFolderRecordNotFound()); }

TEST_F(WorkspaceHandlerTest, RegistersTheServiceAndItsRoutes) {
  // The count is exact, so adding or removing a service method means changing it here too.
  EXPECT_EQ(server_->methods().ServiceMethods(kWorkspaceServiceName).size(), 35u);
  auto route = server_->gateway().Lookup("GET", "/apis/orvane.io/v1alpha1/workspaces/5/sharedresource/x/quota-types");
  ASSERT_TRUE(route);
  EXPECT_EQ(route->full_method, "/v1alpha1.workspace.Workspace/ListWorkspaceShareResourceQuotaTypes");
  // A path variable never spans two segments.
  EXPECT_FALSE(server_->gateway().Lookup("POST", "/apis/orvane.io/v1alpha1/workspaces/5/6/move"));
  // With the extra segment no route matches, so the answer is 404 and the service must not be
  // reached with either 5 or 6 as the id.
  EXPECT_CALL(*folder_, MoveWorkspace).Times(0);
  Reply r = Call(kPost, "workspaces/5/6/move", R"({"destFolderId":3})");
  EXPECT_EQ(r.status, 404);
}

TEST_F(WorkspaceHandlerTest, PathValueWinsOverQueryAndBody) {
  // Both rights are held globally, so a wrongly bound id would still pass the permission check and
  // show up in the captured values below.
  grants_->global = {"orvane.workspace.get", "orvane.workspace.resourcebinding"};
  int64_t listed = 0;
  // The id is captured instead of matched, so a wrong winner is reported as a value. Page 1 and
  // page size -1 must arrive unchanged.
  EXPECT_CALL(*resource_, ListExclusiveResourcesByWorkspaceId(_, 1, -1, _, "", ""))
      .WillOnce(DoAll(SaveArg<3>(&listed), Return(domain::WorkspaceResourcePage{})));
  // Three ids compete here: 5 in the path, 7 under the field name and 8 under the JSON name. The
  // path's 5 must reach the service.
  Reply r = Call(kGet, "workspaces/5/exclusiveresources?workspace_id=7&workspaceId=8&page=1&page_size=-1");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(listed, 5);

  // The body's workspaceId is replaced by the path's.
  ON_CALL(*folder_, GetFolder).WillByDefault(Return(Node(5, 1)));
  domain::WorkspaceResource bound;
  EXPECT_CALL(*resource_, BindResourceToWorkspace).WillOnce(DoAll(SaveArg<1>(&bound), Return(Ok())));
  // No record exists for this resource yet, so the handler goes on to bind it.
  ON_CALL(*resource_, GetWorkspaceResource)
      .WillByDefault(Return(Result<domain::WorkspaceResource>(Fail(domain::ErrWorkspaceResourceRecordNotFound()))));
  r = Call(kPost, "workspaces/5/bind-exclusiveresource",
           R"({"workspaceId":9,"resourceName":"ns1","resourceType":"fentilor-namespace","resourceScope":"f1"})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(bound.WorkspaceId, 5);
  EXPECT_EQ(bound.ResourceScope, "f1");

  // An empty body binds only the path: the other rules are reported.
  r = Call(kPost, "workspaces/5/bind-exclusiveresource", "");
  // The path's 5 satisfies the rule on the workspace id, so the message complains about
  // ResourceName and must not mention WorkspaceId.
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.message().find("ResourceName"), std::string::npos) << r.body;
  EXPECT_EQ(r.message().find("WorkspaceId"), std::string::npos) << r.body;
}

TEST_F(WorkspaceHandlerTest, QuotaQueryBindsFieldAndJsonNames) {
  // The right is held on workspace 7 alone, so a workspace id lost in binding would end in a
  // refusal and not in a quota.
  grants_->workspace = {{7, "orvane.workspace.get"}};
  domain::WorkspaceResourceQuotas quotas;
  // 1Gi is 1024 * 1024 * 1024 = 1073741824 bytes, the figure expected in the answer when
  // notFormatted is set.
  quotas.Setting = types::QuotaList(types::QuotaList::Entries{{"limits.memory", *quantity::Quantity::Parse("1Gi")}});
  EXPECT_CALL(*resource_, GetWorkspaceResourceQuota(_, "c1", "shared-cluster", 7)).WillOnce(Return(quotas));
  // The query mixes both spellings: workspaceId and resourceName are JSON names, resource_type is
  // a field name. The unknown parameter "nothing" is ignored, not refused.
  Reply r = Call(kGet, "workspace-sharedresource-quota?workspaceId=7&resourceName=c1&resource_type=shared-cluster"
                       "&notFormatted=true&nothing=1");
  ASSERT_EQ(r.status, 200) << r.body;
  // Not formatted: memory in bytes; absent lists stay empty maps.
  EXPECT_EQ(r.Json()["setting"], json({{"limits.memory", "1073741824"}}));
  EXPECT_EQ(r.Json()["used"], json::object());

  // The resource type differs from the first expectation's, so each request can match just one of
  // the two.
  EXPECT_CALL(*resource_, GetWorkspaceResourceQuota(_, "c1", "cluster-namespace", 7))
      .WillOnce(Return(Result<domain::WorkspaceResourceQuotas>(Fail("cluster not found"))));
  r = Call(kGet, "workspace-sharedresource-quota?workspace_id=7&resource_name=c1&resource_type=cluster-namespace");
  // An error without a code of its own is answered as 500 with its text unchanged.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.message(), "cluster not found");
}

TEST_F(WorkspaceHandlerTest, ResourceNameSegmentIsText) {
  grants_->global = {"orvane.workspace.update", "lodmir.cluster.edit"};
  // The %20 in the path arrives decoded as a space. The type "cluster" is not in the path, so it
  // comes from the handler.
  EXPECT_CALL(*resource_, ListSharedResourceQuotaTypes(_, "gpu pool", "cluster"))
      .WillOnce([](auto&&...) { return Result<QuotaTypesPtr>(QuotaTypesPtr()); });
  Reply r = Call(kGet, "workspaces/5/sharedresource/gpu%20pool/quota-types");
  EXPECT_EQ(r.status, 200) << r.body;
  // The service succeeded with an empty pointer, and the answer still carries "gpus" as an empty
  // list instead of dropping the key.
  EXPECT_EQ(r.Json(), json({{"gpus", json::array()}}));
}

// Both doors reach the same method and the same check.
TEST_F(WorkspaceHandlerTest, GetWorkspaceRefusedThenGrantedOnBothDoors) {
  // Node takes the id, the kind and the alias; kind 1 is a workspace and kind 0 a folder. The node
  // exists, so the refusals below come from the permission check.
  ON_CALL(*folder_, GetFolder).WillByDefault(Return(Node(5, 1, "ws5")));
  Reply r = Call(kGet, "workspaces/5");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.message(), "permission denied");

  auto stub = Stub();
  ws::GetWorkspaceRequest req;
  req.set_workspace_id(5);
  ws::GetWorkspaceResponse resp;
  {
    // A ClientContext serves a single call, which is why each call in this test gets a fresh one.
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", "Bearer alice");
    grpc::Status st = stub->GetWorkspace(&ctx, req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(st.error_message(), "permission denied");
  }
  {
    // The verifier's own failure is the message.
    grpc::ClientContext ctx;
    // No authorization metadata is sent. The status code stays PERMISSION_DENIED as for a plain
    // refusal, and just the message tells the two apart.
    grpc::Status st = stub->GetWorkspace(&ctx, req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(st.error_message(), "bearer token not found or bad format");
  }

  // The verifier reads the grants at each request, so this change takes effect without rebuilding
  // the server.
  grants_->global = {"orvane.workspace.get"};
  r = Call(kGet, "workspaces/5");
  EXPECT_EQ(r.status, 200);
  // The empty name is written out and not left off, and the id is a JSON number.
  EXPECT_EQ(r.Json()["workspace"], json({{"id", 5}, {"name", ""}, {"alias", "ws5"}}));
  grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", "Bearer alice");
  EXPECT_TRUE(stub->GetWorkspace(&ctx, req, &resp).ok());
  EXPECT_EQ(resp.workspace().alias(), "ws5");
}

TEST_F(WorkspaceHandlerTest, ValidationComesFirst) {
  // A request that breaks a rule must be answered without asking the verifier, even though this
  // caller holds no rights.
  EXPECT_CALL(*verify_, VerifyFolderPermission).Times(0);
  // Both fields break their rules, and one answer reports both, so validation does not stop at the
  // first violation.
  Reply r = Call(kPost, "folders", R"({"alias":"","parentFolderId":0})");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.message().find("invalid CreateFolderRequest.Alias"), std::string::npos) << r.body;
  EXPECT_NE(r.message().find("invalid CreateFolderRequest.ParentFolderId: value must be greater than 0"),
            std::string::npos)
      << r.body;
}

TEST_F(WorkspaceHandlerTest, CreateFolderRefusals) {
  // The right is held on the parent folder 3, which is where creation is checked.
  grants_->folder = {{3, "orvane.folder.create"}};
  // One row per outcome: byAlias is what the alias look-up finds, fromRoot the path from root 1 to
  // parent 3, and parent the node stored under id 3.
  struct Case {
    const char* name;
    Result<domain::Folder> byAlias;
    Result<domain::FolderTree> fromRoot;
    Result<domain::Folder> parent;
    int status;
    std::string message;
  };
  // Builds the path record from root 1 to folder 3; the distance is the parent's depth below the
  // root.
  auto tree = [](int distance) {
    domain::FolderTree t;
    t.AncestorId = 1;
    t.DescendantId = 3;
    t.Distance = distance;
    return Result<domain::FolderTree>(t);
  };
  // A failure with plain text, not the store's record-not-found error. The handler still has to
  // answer that the parent does not exist.
  const Result<domain::FolderTree> noTree = Fail("record not found");
  // Each refusing row spoils one look-up and keeps the others good, so its message can come from
  // one check. The last two depth rows fix the limit: a parent at distance 3 puts the new folder
  // at 4, which is allowed, while a parent at distance 4 would put it at 5.
  std::vector<Case> cases = {
      {"alias of a workspace in use", Node(9, 1, "team"), tree(1), Node(3, 0), 400, "The folder already exists"},
      {"no path from the root", NotFound(), noTree, Node(3, 0), 400, "The folder or workspace does not exist"},
      {"parent at depth 4", NotFound(), tree(4), Node(3, 0), 400, "The folder hierarchy has reached its maximum depth"},
      {"parent is a workspace", NotFound(), tree(2), Node(3, 1), 400, "The parent folder does not exist"},
      {"parent at depth 3", NotFound(), tree(3), Node(3, 0), 200, ""},
  };
  // Expectations are verified and cleared at the end of each pass, so a Times(0) from one row
  // cannot affect the next. The ON_CALL defaults survive that, but the newest one wins, so each
  // row replaces the last.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The alias look-up asks with id 0 and kind 0, yet the first row answers with a workspace:
    // folders and workspaces share one set of aliases.
    ON_CALL(*folder_, GetFolder(_, FolderIs(0, 0, "team"))).WillByDefault(Return(c.byAlias));
    ON_CALL(*folder_, GetFolder(_, FolderIs(3, 0, ""))).WillByDefault(Return(c.parent));
    ON_CALL(*folder_, GetFolderTree(_, 3, 1)).WillByDefault(Return(c.fromRoot));
    if (c.status == 200) {
      // The new node is passed with id 0, since the store assigns the id; the 12 it returns is
      // what the client gets as folderId.
      EXPECT_CALL(*folder_, CreateFolder(_, FolderIs(0, 0, "team"), 3)).WillOnce(Return(Node(12, 0, "team")));
    } else {
      EXPECT_CALL(*folder_, CreateFolder).Times(0);
    }
    Reply r = Call(kPost, "folders", R"({"alias":"team","parentFolderId":3,"name":"ignored"})");
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.Json(), json({{"folderId", 12}}));
    } else {
      EXPECT_EQ(r.message(), c.message);
    }
    ::testing::Mock::VerifyAndClearExpectations(folder_);
  }
}

TEST_F(WorkspaceHandlerTest, TranslatedRefusalFollowsAcceptLanguage) {
  grants_->folder = {{3, "orvane.folder.create"}};
  // Workspace 9 already holds the alias, which leads both requests to the same refusal.
  ON_CALL(*folder_, GetFolder(_, FolderIs(0, 0, "team"))).WillByDefault(Return(Node(9, 1, "team")));
  Reply en = Call(kPost, "folders", R"({"alias":"team","parentFolderId":3})");
  // The last two arguments are the caller and the Accept-Language value.
  Reply zh = Call(kPost, "folders", R"({"alias":"team","parentFolderId":3})", "alice", "zh-CN");
  EXPECT_EQ(en.message(), "The folder already exists");
  EXPECT_EQ(zh.status, 400);
  // The translated wording is left open: it has to exist and to differ from the English text.
  EXPECT_FALSE(zh.message().empty());
  EXPECT_NE(zh.message(), en.message());
}

// A racing create that took the alias between the handler's look-up and the
// store's locked check: the store's refusal is answered, translated.
TEST_F(WorkspaceHandlerTest, RefusalDecidedByTheStoreKeepsItsTranslation) {
  grants_->folder = {{3, "orvane.folder.create"}};
  // The look-up reports the alias as free, so the handler's own checks pass and the decision falls
  // to CreateFolder.
  ON_CALL(*folder_, GetFolder(_, FolderIs(0, 0, "team"))).WillByDefault(Return(NotFound()));
  ON_CALL(*folder_, GetFolder(_, FolderIs(3, 0, ""))).WillByDefault(Return(Node(3, 0)));
  domain::FolderTree fromRoot;
  fromRoot.AncestorId = 1;
  fromRoot.DescendantId = 3;
  fromRoot.Distance = 1;
  ON_CALL(*folder_, GetFolderTree(_, 3, 1)).WillByDefault(Return(fromRoot));
  // The store's error carries a translation key and a code. Both have to survive the handler: the
  // code gives the 400, the key gives the text.
  EXPECT_CALL(*folder_, CreateFolder)
      .WillOnce(Return(Result<domain::Folder>(
          Fail(errs::NewI18n(errs::ErrType::FolderExistsErr, rpc::Code::kInvalidArgument)))));
  Reply r = Call(kPost, "folders", R"({"alias":"team","parentFolderId":3})");
  EXPECT_EQ(r.status, 400) << r.body;
  // This is the same text as when the handler finds the duplicate itself, so a client cannot tell
  // which of the two checks refused.
  EXPECT_EQ(r.message(), "The folder already exists");
}

TEST_F(WorkspaceHandlerTest, CreateWorkspaceNeedsAFolderParent) {
  grants_->global = {"orvane.folder.createworkspace"};
  // The parent is looked up with kind 0, but the stored node 4 is a workspace. The handler
  // therefore has to check the kind of the node it gets back, not the kind it asked for.
  ON_CALL(*folder_, GetFolder(_, FolderIs(4, 0, ""))).WillByDefault(Return(Node(4, 1)));
  EXPECT_CALL(*folder_, CreateFolder).Times(0);
  Reply r = Call(kPost, "workspaces", R"({"alias":"w","parentFolderId":4})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.message(), "parent folder does not exist");

  ON_CALL(*folder_, GetFolder(_, FolderIs(4, 0, ""))).WillByDefault(Return(Node(4, 0)));
  // The newer expectation is tried first, so this one creation is allowed while the earlier
  // Times(0) still catches a call with other arguments. Kind 1 makes the new node a workspace.
  EXPECT_CALL(*folder_, CreateFolder(_, FolderIs(0, 1, "w"), 4)).WillOnce(Return(Node(20, 1, "w")));
  r = Call(kPost, "workspaces", R"({"alias":"w","parentFolderId":4})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), json({{"workspaceId", 20}}));
}

TEST_F(WorkspaceHandlerTest, UpdateFolderChecksTheNodesKindAndAlias) {
  // The kind is that of the stored node 6, the grant is the caller's single right on it, and the
  // holder is whoever already has the alias "new".
  struct Case {
    const char* name;
    int32_t kind;
    std::pair<int64_t, std::string> grant;
    Result<domain::Folder> holder;
    int status;
    std::string message;
  };
  // The first two rows give the caller the right that belongs to the other kind of node, which
  // must not help. The last two differ in who holds the alias: node 8 blocks the update, while
  // node 6 may keep its own alias.
  std::vector<Case> cases = {
      {"workspace needs the workspace right", 1, {6, "orvane.folder.update"}, NotFound(), 403, "permission denied"},
      {"folder needs the folder right", 0, {6, "orvane.workspace.update"}, NotFound(), 403, "permission denied"},
      {"alias of another node", 1, {6, "orvane.workspace.update"}, Node(8, 0, "new"), 400,
       "The folder alias already exists"},
      {"its own alias", 0, {6, "orvane.folder.update"}, Node(6, 0, "new"), 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the reset, a right from an earlier row would stay in the other grant map and could
    // let a later row through.
    grants_->Reset();
    // The grant goes into the map of the node's kind even when the right's name is the wrong one,
    // so a refusal is due to the name of the right and not to where it was granted.
    if (c.kind == 1) grants_->workspace = {c.grant};
    else grants_->folder = {c.grant};
    // The request names only the id 6, so the look-up asks with kind 0; the kind in the returned
    // node selects the right to check.
    ON_CALL(*folder_, GetFolder(_, FolderIs(6, 0, ""))).WillByDefault(Return(Node(6, c.kind, "old")));
    ON_CALL(*folder_, GetFolder(_, FolderIs(0, 0, "new"))).WillByDefault(Return(c.holder));
    // On success the store must receive the stored kind and the new alias. In refused rows this
    // update must not happen.
    EXPECT_CALL(*folder_, UpdateFolder(_, FolderIs(6, c.kind, "new"))).Times(c.status == 200 ? 1 : 0);
    Reply r = Call(kPut, "folders/6", R"({"alias":"new"})");
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.message(), c.message);
    }
    ::testing::Mock::VerifyAndClearExpectations(folder_);
  }
  // With the node gone there is no kind to choose a right by, and the answer names the missing
  // node instead of a permission.
  ON_CALL(*folder_, GetFolder(_, FolderIs(6, 0, ""))).WillByDefault(Return(NotFound()));
  EXPECT_EQ(Call(kPut, "folders/6", R"({"alias":"new"})").message(), "The folder or workspace does not exist");
}

TEST_F(WorkspaceHandlerTest, DeleteAnswers) {
  // Both delete rights are held everywhere, so the refusals below come from the node's id, its
  // kind or the store.
  grants_->global = {"orvane.workspace.delete", "orvane.folder.delete"};
  ON_CALL(*folder_, GetFolder(_, FolderIs(7, 0, ""))).WillByDefault(Return(Node(7, 1)));
  ON_CALL(*folder_, GetFolder(_, FolderIs(8, 0, ""))).WillByDefault(Return(Node(8, 0)));
  // These two calls are the only deletions expected. A folder deletion of 7 or a workspace
  // deletion of 8 that got as far as the store would match neither and fail the test.
  EXPECT_CALL(*folder_, DeleteFolder(_, FolderIs(7, 1, "")))
      .WillOnce(Return(Result<void>(Fail("the workspace cannot be deleted because it has resources. workspace id is 7"))));
  EXPECT_CALL(*folder_, DeleteFolder(_, FolderIs(8, 0, ""))).WillOnce(Return(Ok()));
  // The statuses are part of the contract and differ between the doors: the default workspace is
  // refused with 500, the default folder with 400. The store's own refusal for workspace 7 is
  // passed on as 500 with its text.
  struct Case {
    const char* method;
    const char* path;
    int status;
    std::string message;
  } cases[] = {
      {kDelete, "workspaces/1", 500, "cannot delete default workspace"},
      {kDelete, "folders/1", 400, "cannot delete default folder"},
      {kDelete, "workspaces/7", 500, "the workspace cannot be deleted because it has resources. workspace id is 7"},
      {kDelete, "folders/7", 400, "folder not found"},   // a workspace is not deleted as a folder
      {kDelete, "workspaces/8", 400, "workspace not found"},  // nor a folder as a workspace
      {kDelete, "folders/8", 200, ""},
  };
  for (const auto& c : cases) {
    Reply r = Call(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.message(), c.message) << c.path;
    }
  }
}

TEST_F(WorkspaceHandlerTest, MoveWorkspaceChecksBothFoldersAndRefusesWithPermissionDenied) {
  // The moved node is looked up as a workspace, the two folders as kind 0.
  ON_CALL(*folder_, GetFolder(_, FolderIs(10, 1, ""))).WillByDefault(Return(Node(10, 1)));
  ON_CALL(*folder_, GetFolder(_, FolderIs(3, 0, ""))).WillByDefault(Return(Node(3, 0)));
  ON_CALL(*folder_, GetFolder(_, FolderIs(2, 0, ""))).WillByDefault(Return(Node(2, 0)));
  // The client sends just the destination; the source folder 2 comes from this look-up.
  ON_CALL(*folder_, GetParentFolder(_, 10)).WillByDefault(Return(2));

  // The right is held on the destination 3 but not on the current parent 2, so the move must be
  // refused.
  grants_->folder = {{3, "orvane.folder.update"}};
  EXPECT_CALL(*folder_, MoveWorkspace).Times(0);
  Reply r = Call(kPost, "workspaces/10/move", R"({"destFolderId":3})");
  EXPECT_EQ(r.status, 403);
  // Code 7 is gRPC's PERMISSION_DENIED, which the gateway turns into status 403.
  EXPECT_EQ(r.Json()["code"], 7);
  EXPECT_EQ(r.message(), "permission denied");
  // The source is asked first and the destination second, and the second question is put even
  // though the first was already refused.
  EXPECT_THAT(grants_->asked, ElementsAre("folder 2 orvane.folder.update", "folder 3 orvane.folder.update"));

  // Now both folders allow the change, but the destination equals the current parent, so nothing
  // is moved and the earlier Times(0) still holds.
  grants_->folder.insert({2, "orvane.folder.update"});
  r = Call(kPost, "workspaces/10/move", R"({"destFolderId":2})");
  EXPECT_EQ(r.message(), "not moved");
  ::testing::Mock::VerifyAndClearExpectations(folder_);

  // The arguments are the workspace, its current parent and the destination. The body's
  // workspaceId 99 loses to the path's 10.
  EXPECT_CALL(*folder_, MoveWorkspace(_, 10, 2, 3)).WillOnce(Return(Ok()));
  r = Call(kPost, "workspaces/10/move", R"({"workspaceId":99,"destFolderId":3})");
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(WorkspaceHandlerTest, MoveWorkspaceFolderListSkipsTheCurrentParent) {
  ON_CALL(*folder_, GetParentFolder(_, 10)).WillByDefault(Return(2));
  // The caller may update folders 1, 2 and 5. Folder 2 is the current parent and no valid
  // destination, which leaves 1 and 5 for the store's query.
  domain::AuthzFoldersByPermission sets{{"orvane.folder.update", {{1, {1}}, {2, {2}}, {5, {5}}}}};
  ON_CALL(*verify_, ListFoldersByPermissions).WillByDefault(Return(sets));
  domain::FolderWithParentPage page;
  page.Folders = {{5, 0, "five", 1, "root"}};
  // The total counts matches over all pages, so it is passed on as 11 although this page holds one
  // folder.
  page.Total = 11;
  EXPECT_CALL(*folder_, ListFoldersWithParent(_, std::vector<int64_t>{1, 5}, "fi", 2, 1)).WillOnce(Return(page));
  Reply r = Call(kGet, "workspaces/10/move-folders?page=2&pageSize=1&folder=fi&workspace_id=3");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), json::parse(R"({"items":[{"folderId":5,"folderAlias":"five","parentId":1,"parentAlias":"root"}],
                                      "pagination":{"total":11,"page":2,"pageSize":1}})"));

  // Page 0 is refused here, unlike in the candidate user list, where it reads the first page.
  r = Call(kGet, "workspaces/10/move-folders?page=0&pageSize=1");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.message(), "data paging parameter error");
}

TEST_F(WorkspaceHandlerTest, ListFoldersOfANodeRoleCaller) {
  // The verifier may name a folder more than once and in any order. The ids have to reach the
  // store sorted and without repeats: 4, 2, 4 becomes 2, 4.
  std::vector<domain::AuthzFolder> visible = {{4}, {2}, {4}};
  ON_CALL(*verify_, ListVisibleFolders).WillByDefault(Return(visible));
  domain::FolderPage page;
  page.Folders = {Node(2, 0, "two")};
  page.Total = 2;
  // The last argument is the kind to list, 0 for folders; page and page size are passed through
  // unchanged.
  EXPECT_CALL(*folder_, ListFoldersByIds(_, std::vector<int64_t>{2, 4}, 2, 10, 0)).WillOnce(Return(page));
  Reply r = Call(kGet, "folders?page=2&page_size=10");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["pagination"], json({{"total", 2}, {"page", 2}, {"pageSize", 10}}));

  // Workspaces: those where a role grants "orvane.workspace.get".
  domain::AuthzFoldersByPermission sets{{"orvane.workspace.get", {{7, {7}}}}};
  ON_CALL(*verify_, ListWorkspacesByPermissions).WillByDefault(Return(sets));
  // The same store method lists workspaces when the kind is 1. A page size of -1 is accepted and
  // handed on as it is.
  EXPECT_CALL(*folder_, ListFoldersByIds(_, std::vector<int64_t>{7}, 1, -1, 1)).WillOnce(Return(domain::FolderPage{}));
  EXPECT_EQ(Call(kGet, "workspaces?page=1&page_size=-1").status, 200);
  // The empty fourth argument sends the request without a caller, so it is refused even though the
  // verifier's list would name workspace 7.
  EXPECT_EQ(Call(kGet, "workspaces?page=1&page_size=-1", "", "").status, 403);
}

// The tree of folders 1 > 2 > 3 > 4 with workspaces 5 (under 4) and 6, 7
// (under 2), and folder 8 under the root.
std::vector<domain::FullFolderTree> TreeRows() {
  // The alias is derived from the id, so row 5 is called "n5".
  auto row = [](int64_t id, int64_t parent, int32_t ws) {
    domain::FullFolderTree r;
    r.Id = id;
    r.ParentId = parent;
    r.IsWorkspace = ws;
    r.Alias = "n" + std::to_string(id);
    return r;
  };
  // Row 99 hangs from node 42, which has no row, so it can never be reached from the root and must
  // be missing from the built tree.
  return {row(1, 0, 0), row(2, 1, 0), row(3, 2, 0), row(4, 3, 0), row(5, 4, 1), row(6, 2, 1), row(7, 2, 1), row(8, 1, 0),
          row(99, 42, 0)};
}

// "id[rights]{children}" of a tree, for compact comparison.
std::string Shape(const ws::FolderTree& t) {
  // A folder 4 with right 3 and a plain child 5 becomes "4[3]{5}". Brackets and braces are left
  // out when empty, and children are written in the order they have, so a comparison also checks
  // the sorting.
  std::string s = std::to_string(t.id());
  if (t.permissions_size() > 0) {
    s += "[";
    for (int i = 0; i < t.permissions_size(); ++i) s += (i ? "," : "") + std::to_string(t.permissions(i));
    s += "]";
  }
  if (t.children_size() > 0) {
    s += "{";
    for (int i = 0; i < t.children_size(); ++i) s += (i ? " " : "") + Shape(t.children(i));
    s += "}";
  }
  return s;
}

TEST_F(WorkspaceHandlerTest, FolderTreeMarkedAndPrunedByTheCallersRights) {
  domain::FullFolderTreePage rows;
  rows.Trees = TreeRows();
  ON_CALL(*folder_, ListFolderTree).WillByDefault(Return(rows));
  // Workspace 5 has one kind name the API does not know, and the root has a valid one; both must
  // be absent from the answer.
  ON_CALL(*resource_, ListWorkspaceResourceKind)
      .WillByDefault(Return(domain::WorkspaceResourceKinds{{5, {"resource_group", "registry", "unknown"}}, {1, {"registry"}}}));
  // The shape stays empty in the rows that are compared elsewhere: the one with a global right and
  // the one without any tree.
  struct Case {
    const char* name;
    std::set<std::string> global;
    domain::AuthzFoldersByPermission folders;
    domain::AuthzFoldersByPermission workspaces;
    std::string shape;
    int defaultId;
  };
  // A right on folder 4 keeps its ancestors 1, 2 and 3 as an unmarked path and its child 5 without
  // rights, while 6, 7 and 8 are cut. A right on workspace 7 keeps just the path 1, 2, 7. The
  // default id is the node the role is on, the root for the platform editor, and 0 when nothing is
  // visible.
  std::vector<Case> cases = {
      {"platform tree editor", {"orvane.foldertree.update"}, {}, {}, "", 1},
      {"folder role three levels down",
       {},
       {{"orvane.folder.get", {{4, {4}}}}},
       {},
       "1{2{3{4[3]{5}}}}",
       4},
      {"workspace role in one workspace", {}, {}, {{"orvane.workspace.get", {{7, {7}}}}}, "1{2{7[8]}}", 7},
      {"no rights", {}, {}, {}, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    grants_->Reset();
    grants_->global = c.global;
    ON_CALL(*verify_, ListFoldersByPermissions).WillByDefault(Return(c.folders));
    ON_CALL(*verify_, ListWorkspacesByPermissions).WillByDefault(Return(c.workspaces));
    // The unknown query parameter must not disturb the request.
    Reply r = Call(kGet, "folders-tree?anything=1");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Json()["defaultId"], c.defaultId);
    // The same method is called directly as well, because Shape reads the message and not the
    // JSON. The metadata carries the token that REST callers send as a header.
    auto resp = handler_->ListFolderTree(rpc::WithServerCall(Context::Background(), nullptr, [] {
      Metadata md;
      md.Set("authorization", "Bearer alice");
      return md;
    }()), {});
    ASSERT_TRUE(resp);
    // Without rights the answer is still a success. The tree is left unset, which the JSON shows
    // as null and not as an empty node.
    if (c.defaultId == 0) {
      EXPECT_TRUE(r.Json()["folderTree"].is_null()) << r.body;
      EXPECT_FALSE(resp->has_folder_tree());
    } else if (c.global.empty()) {
      EXPECT_EQ(Shape(resp->folder_tree()), c.shape);
    } else {
      // Every folder 1..6, every workspace 7..12; unreachable rows left out.
      EXPECT_EQ(Shape(resp->folder_tree()),
                "1[1,2,3,4,5,6]{2[1,2,3,4,5,6]{3[1,2,3,4,5,6]{4[1,2,3,4,5,6]{5[7,8,9,10,11,12]}} "
                "6[7,8,9,10,11,12] 7[7,8,9,10,11,12]} 8[1,2,3,4,5,6]}");
      // Kinds by name, unknown names skipped, none on the root.
      const json body = r.Json();
      // The parsed document is kept in a variable because this reference points into it.
      const json& root = body["folderTree"];
      EXPECT_EQ(root["resourceKind"], json::array());
      // The chain of first children leads from the root through 2, 3 and 4 to workspace 5.
      EXPECT_EQ(root["children"][0]["children"][0]["children"][0]["children"][0]["resourceKind"],
                json({"resource_group", "registry"}));
    }
  }
}

TEST_F(WorkspaceHandlerTest, FolderTreeGetterSeesEveryNodeAndItsOwnRights) {
  domain::FullFolderTreePage rows;
  rows.Trees = TreeRows();
  ON_CALL(*folder_, ListFolderTree).WillByDefault(Return(rows));
  // This right shows the whole tree: folders are marked 3 and workspaces 8, the numbers that stand
  // for the two get rights in the pruned trees above.
  grants_->global = {"orvane.foldertree.get"};
  // A workspace role is added to what the platform right gives, so node 6 ends up with 8 and 9 and
  // its neighbour 7 with 8 alone.
  ON_CALL(*verify_, ListWorkspacesByPermissions)
      .WillByDefault(Return(domain::AuthzFoldersByPermission{{"orvane.workspace.delete", {{6, {6}}}}}));
  Metadata md;
  md.Set("authorization", "Bearer alice");
  auto resp = handler_->ListFolderTree(rpc::WithServerCall(Context::Background(), nullptr, md), {});
  ASSERT_TRUE(resp);
  EXPECT_EQ(Shape(resp->folder_tree()), "1[3]{2[3]{3[3]{4[3]{5[8]}} 6[8,9] 7[8]} 8[3]}");
  EXPECT_EQ(resp->default_id(), 1);
}

TEST_F(WorkspaceHandlerTest, FolderListPermissionsOfTheNodesKind) {
  ON_CALL(*folder_, GetFolder(_, FolderIs(5, 0, ""))).WillByDefault(Return(Node(5, 1)));
  // The path says folders, but node 5 is a workspace, so the workspace permissions are queried.
  // The two answers are used up in order, one per request.
  EXPECT_CALL(*verify_, GetWorkspacePermissions(_, 5, types::WorkspacePermissions()))
      .WillOnce(Return(types::Permissions{}))
      .WillOnce(Return(types::Permissions{"orvane.workspace.get", "orvane.workspace.updateresourcequota"}));
  Reply r = Call(kGet, "folders/5/permissions");
  // No permissions gives an empty list, not a missing key.
  EXPECT_EQ(r.Json(), json({{"permissions", json::array()}}));
  r = Call(kGet, "folders/5/permissions");
  // Permissions are answered under the API's own names: "orvane.workspace.updateresourcequota"
  // becomes "UpdateResourceQuotaWorkspace".
  EXPECT_EQ(r.Json(), json({{"permissions", {"GetWorkspace", "UpdateResourceQuotaWorkspace"}}}));
  ON_CALL(*folder_, GetFolder(_, FolderIs(5, 0, ""))).WillByDefault(Return(NotFound()));
  EXPECT_EQ(Call(kGet, "folders/5/permissions").message(), "folder/workspace not found");
}

TEST_F(WorkspaceHandlerTest, GrantsCheckTheNodesKindAndMapStoreErrors) {
  ON_CALL(*folder_, GetFolder(_, FolderIs(5, 0, ""))).WillByDefault(Return(Node(5, 1)));
  // "Folder Admin" appears twice on purpose; the repeat has to be gone before the store is called.
  const std::string grant =
      R"({"memberName":"bob","memberType":"user","memberId":"u1","roleNames":["Folder Admin","Viewer","Folder Admin"]})";
  Reply r = Call(kPost, "folders/5/authorize", grant);
  EXPECT_EQ(r.status, 403);
  // The stored kind selects the right here too: a workspace right is asked although the path says
  // folders.
  EXPECT_THAT(grants_->asked, ElementsAre("workspace 5 orvane.workspace.authorize"));

  grants_->workspace = {{5, "orvane.workspace.authorize"}};
  // The expected list has two names in the order of their first appearance. The same request is
  // answered twice, first with success and then with the store's error.
  EXPECT_CALL(*folder_, Authorize(_, AllOf(Field(&domain::MemberRoles::FolderId, 5),
                                          Field(&domain::MemberRoles::RoleNames,
                                                std::vector<std::string>{"Folder Admin", "Viewer"}))))
      .WillOnce(Return(Ok()))
      .WillOnce(Return(Result<void>(Fail(domain::ErrRoleNotExists()))));
  EXPECT_EQ(Call(kPost, "folders/5/authorize", grant).status, 200);
  r = Call(kPost, "folders/5/authorize", grant);
  // A role that does not exist counts as bad input and gives 400, while the missing binding in the
  // reauthorize call below gives 500.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.message(), "role is not exists");

  // The new role travels inside the binding, and the old one is a separate argument that tells the
  // store which binding to replace.
  EXPECT_CALL(*folder_, Reauthorize(_, Field(&domain::MemberRoleFolder::RoleName, "New"), "Old"))
      .WillOnce(Return(Result<void>(Fail(domain::ErrMemberRoleNotFound()))));
  r = Call(kPut, "folders/5/reauthorize",
           R"({"oldRoleName":"Old","newRoleName":"New","memberName":"bob","memberType":"user","memberId":"u1"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.message(), "user/group role not found");

  ON_CALL(*folder_, GetFolder(_, FolderIs(5, 0, ""))).WillByDefault(Return(NotFound()));
  EXPECT_EQ(Call(kPost, "folders/5/authorize", grant).message(), "folder/workspace not found");
}

TEST_F(WorkspaceHandlerTest, MemberListsOfWorkspaceAndFolder) {
  grants_->global = {"orvane.workspace.get", "orvane.folder.get"};
  // The workspace list looks the node up with kind 1, so a folder with the same id would not be
  // accepted.
  ON_CALL(*folder_, GetFolder(_, FolderIs(5, 1, ""))).WillByDefault(Return(NotFound()));
  Reply r = Call(kGet, "workspaces/5/members-roles?page=1&page_size=10");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json()["code"], 3);
  // The message is the handler's own text followed by the store's, and code 3 is gRPC's
  // INVALID_ARGUMENT.
  EXPECT_EQ(r.message(), "workspace does not exist record not found");

  ON_CALL(*folder_, GetFolder(_, FolderIs(5, 1, ""))).WillByDefault(Return(Node(5, 1)));
  domain::MemberRoleFolderPage page;
  domain::MemberRoleFolder m;
  m.MemberName = "bob";
  m.MemberType = "user";
  m.RoleName = "Viewer";
  m.FolderId = 5;
  m.MemberId = "u1";
  page.Members = {m};
  page.Total = 1;
  // For a workspace, memberName is a search text and goes into the last argument, so "bo" finds
  // "bob".
  EXPECT_CALL(*folder_, ListMembersRoles(_, 1, 10, Field(&domain::MemberRoleFolder::FolderId, 5), "bo"))
      .WillOnce(Return(page));
  r = Call(kGet, "workspaces/5/members-roles?page=1&page_size=10&memberName=bo");
  // The store's FolderId is answered as workspaceId in this list.
  EXPECT_EQ(r.Json()["items"], json::parse(R"([{"memberName":"bob","memberType":"user","roleName":"Viewer",
                                               "workspaceId":5,"memberId":"u1"}])"));

  // The folder list matches fields exactly and takes no search text.
  ON_CALL(*folder_, GetFolder(_, FolderIs(3, 0, ""))).WillByDefault(Return(Node(3, 0)));
  // For a folder the same parameter fills the MemberName field of the filter, and the search
  // argument stays empty.
  EXPECT_CALL(*folder_, ListMembersRoles(_, 1, -1,
                                         AllOf(Field(&domain::MemberRoleFolder::FolderId, 3),
                                               Field(&domain::MemberRoleFolder::MemberName, "bo"),
                                               Field(&domain::MemberRoleFolder::RoleName, "Viewer")),
                                         ""))
      .WillOnce(Return(domain::MemberRoleFolderPage{}));
  EXPECT_EQ(Call(kGet, "folders/3/members-roles?page=1&page_size=-1&member_name=bo&roleName=Viewer").status, 200);
  // Folder id 0 names no node (as a filter it would match every binding).
  EXPECT_CALL(*folder_, ListMembersRoles).Times(0);
  r = Call(kGet, "folders/0/members-roles?page=1&page_size=-1");
  EXPECT_EQ(r.message(), "folder does not exist record not found");
}

TEST_F(WorkspaceHandlerTest, CandidateUsersAndGroups) {
  ON_CALL(*folder_, GetFolder(_, FolderIs(3, 0, ""))).WillByDefault(Return(Node(3, 0)));
  // Listing candidates needs the authorize right on the folder, the one the caller also needs to
  // grant a role.
  grants_->folder = {{3, "orvane.folder.authorize"}};
  // It starts at -1 so that an offset of 0 can be told from a listing that was never called.
  int64_t offset = -1;
  users_ = [&offset](const Context&, const std::string& search, int64_t off, int64_t limit) -> Result<domain::UserPage> {
    offset = off;
    domain::UserPage page;
    domain::User u;
    u.ID = "u1";
    u.Name = search;
    u.Enabled = true;
    u.Source = "local";
    page.Users = {u};
    page.Total = 30;
    EXPECT_EQ(limit, 10);
    return page;
  };
  Reply r = Call(kGet, "folders/3/users?search=bob&page=3&page_size=10");
  ASSERT_EQ(r.status, 200) << r.body;
  // Pages count from 1 at the API and rows from 0 in the directory: (3 - 1) * 10 = 20.
  EXPECT_EQ(offset, 20);
  EXPECT_EQ(r.Json()["items"][0]["canAuthorize"], true);
  // The two flags are independent: this user may be given a role but has none here yet.
  EXPECT_EQ(r.Json()["items"][0]["authorized"], false);
  EXPECT_EQ(r.Json()["items"][0]["source"], "local");
  // Page 0 passes the rule and reads the first page.
  EXPECT_EQ(Call(kGet, "folders/3/users?page=0&page_size=10").status, 200);
  // Page 0 must not become the negative offset (0 - 1) * 10 = -10.
  EXPECT_EQ(offset, 0);

  // Two groups that differ in the form of their names. The second, with capitals and a space, is
  // still listed but marked as one that cannot be authorized.
  groups_ = [](const Context&, const std::string&, int64_t, int64_t) -> Result<domain::GroupPage> {
    domain::GroupPage page;
    domain::Group a, b;
    a.Id = "g1";
    a.Name = "dev-team";
    a.CreatedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    b.Id = "g2";
    b.Name = "Dev Team";
    page.Groups = {a, b};
    page.Total = 2;
    return page;
  };
  r = Call(kGet, "folders/3/groups?page=1&page_size=10");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["items"][0]["canAuthorize"], true);
  // The creation time is answered as Unix seconds in a string.
  EXPECT_EQ(r.Json()["items"][0]["createdAt"], "1700000000");
  EXPECT_EQ(r.Json()["items"][1]["canAuthorize"], false);
}

// With "Folder" isolation a caller without the platform right sees only the
// members at the node or above it.
TEST(WorkspaceHandlerIsolation, FolderModeNarrowsTheCandidates) {
  // This test builds its own handler because the isolation mode is part of the dependencies handed
  // over at construction.
  auto folder = std::make_shared<NiceMock<MockFolderService>>();
  auto verify = std::make_shared<NiceMock<MockAuthzVerify>>();
  Grants grants;
  // The verifier is wired to the grants object itself, so rights set after this line still count.
  WireVerifier(*verify, grants);
  grants.folder = {{3, "orvane.folder.authorize"}};
  WorkspaceHandlerDeps deps;
  deps.config.userIsolationMode = "Folder";
  deps.FolderService = folder;
  deps.AuthzVerifyService = verify;
  bool listedAll = false;
  // The full directory is replaced by a function that just notes it was called, which shows which
  // of the two sources the handler used.
  deps.UserService = [&listedAll](const Context&, const std::string&, int64_t, int64_t) {
    listedAll = true;
    return Result<domain::UserPage>(domain::UserPage{});
  };
  auto h = NewWorkspaceHandler(std::move(deps));
  domain::Folder node3;
  node3.Id = 3;
  ON_CALL(*folder, GetFolder).WillByDefault(Return(node3));
  domain::MemberRoleFolderPage members;
  domain::MemberRoleFolder m;
  m.MemberId = "u9";
  m.MemberName = "carol";
  members.Members = {m};
  members.Total = 1;
  // The narrowed list comes from the folder service, with node 3, the member type "user", the
  // search text, the page and the page size. It is expected once, so the second request below must
  // not come here.
  EXPECT_CALL(*folder, ListAllMembersByAncestor(_, 3, "user", "ca", 1, 5)).WillOnce(Return(members));
  Metadata md;
  md.Set("authorization", "Bearer alice");
  Context ctx = rpc::WithServerCall(Context::Background(), nullptr, md);
  ws::FolderListUsersRequest req;
  req.set_folder_id(3);
  req.set_search("ca");
  req.set_page(1);
  req.set_page_size(5);
  auto resp = h->FolderListUsers(ctx, req);
  ASSERT_TRUE(resp) << resp.error().text();
  ASSERT_EQ(resp->items_size(), 1);
  EXPECT_EQ(resp->items(0).id(), "u9");
  // The member record in this test sets no enabled state, and the handler answers such members as
  // enabled and open to authorization.
  EXPECT_TRUE(resp->items(0).enabled());
  EXPECT_TRUE(resp->items(0).can_authorize());
  EXPECT_FALSE(listedAll);

  // The platform right lifts the narrowing.
  grants.global = {"orvane.user.get"};
  // The request is unchanged, so the switch to the full directory is due to the new right alone.
  ASSERT_TRUE(h->FolderListUsers(ctx, req));
  EXPECT_TRUE(listedAll);
}

// Text with a NUL character (in a body, a query value or a gRPC message; in
// a field, a list element or a map entry) is refused before any check or
// service call, naming the field.
TEST_F(WorkspaceHandlerTest, TextWithNulCharactersIsRefused) {
  // All rights the requests could need are granted, so a 400 cannot be hiding a permission
  // problem.
  grants_->global = {"orvane.folder.create", "orvane.folder.get", "orvane.folder.authorize",
                     "orvane.workspace.update", "orvane.workspace.get"};
  EXPECT_CALL(*folder_, CreateFolder).Times(0);
  EXPECT_CALL(*folder_, Authorize).Times(0);
  EXPECT_CALL(*folder_, ListMembersRoles).Times(0);
  EXPECT_CALL(*resource_, BindResourceAndSetQuotaHardToWorkspace).Times(0);
  struct {
    const char* method;
    std::string path;
    std::string body;
    std::string field;
  } cases[] = {
      {kPost, "folders", R"({"alias":"a\u0000b","parentFolderId":1})", "alias"},
      {kPut, "folders/3", R"({"alias":"\u0000"})", "alias"},
      {kGet, "folders/3/members-roles?page=1&page_size=10&member_name=bo%00b", "", "member_name"},
      {kGet, "workspaces/5/move-folders?page=1&page_size=10&folder=x%00", "", "folder"},
      {kPost, "folders/3/authorize",
       R"({"memberName":"bob","memberType":"user","memberId":"u1","roleNames":["Viewer","Ad\u0000min"]})",
       "role_names"},
      {kPost, "workspaces/5/bind-sharedresource-setquota",
       R"({"resourceName":"c1","resourceType":"cluster","quotaHard":{"requests.cpu":"1\u0000"}})", "quota_hard"},
  };
  for (const auto& c : cases) {
    Reply r = Call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.path << " " << r.body;
    // The gateway refuses it before the handler sees it, naming the body
    // field or the query.
    EXPECT_THAT(r.message(), ::testing::HasSubstr("text must not contain the NUL character")) << c.path;
  }
  EXPECT_TRUE(grants_->asked.empty()) << "refused before any permission check";

  auto stub = Stub();
  grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", "Bearer alice");
  ws::CreateWorkspaceRequest req;
  // The explicit length of 3 is needed: built from the literal alone, the string would end at the
  // NUL and hold just "w".
  req.set_alias(std::string("w\0s", 3));
  req.set_parent_folder_id(1);
  ws::CreateWorkspaceResponse resp;
  // Direct gRPC does not pass through the gateway, so the refusal comes from the service side,
  // with a slightly different wording that begins with the field's name.
  grpc::Status st = stub->CreateWorkspace(&ctx, req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "alias: text must not contain NUL characters");
}

// A path integer that does not parse names the parameter once, followed by
// the number parser's own text.
TEST_F(WorkspaceHandlerTest, PathIntegerMismatchText) {
  // 2147483648 is one more than the largest signed 32-bit value, 2147483647, so this id is held to
  // 32 bits. "08" is refused although it reads as a decimal 8.
  struct {
    const char* path;
    const char* message;
  } cases[] = {
      {"workspaces/abc", R"(type mismatch, parameter: workspace_id, error: strconv.ParseInt: parsing "abc": invalid syntax)"},
      {"workspaces/2147483648",
       R"(type mismatch, parameter: workspace_id, error: strconv.ParseInt: parsing "2147483648": value out of range)"},
      {"folders/08", R"(type mismatch, parameter: folder_id, error: strconv.ParseInt: parsing "08": invalid syntax)"},
  };
  for (const auto& c : cases) {
    Reply r = Call(kGet, c.path);
    EXPECT_EQ(r.status, 400) << c.path;
    // The whole text is compared, so a parameter prefix added twice would fail here.
    EXPECT_EQ(r.message(), c.message) << c.path;
  }
}

// The caller is the one the Authorization header names: a forwarded
// Grpc-Metadata-Authorization never reaches the handler as an identity, so
// the method sees whom an authorization step in front of the gateway checked.
TEST_F(WorkspaceHandlerTest, ForwardedAuthorizationHeaderIsNoIdentity) {
  ON_CALL(*folder_, GetFolder).WillByDefault(Return(Node(5, 1, "ws5")));
  // One entry per verifier call, holding all authorization values that call could see.
  std::vector<std::vector<std::string>> seen;
  ON_CALL(*verify_, VerifyWorkspacesPermission(_, _, _))
      .WillByDefault(Invoke([&seen](const Context& ctx, int64_t, const types::Permission&) -> Result<bool> {
        const auto& values = rpc::IncomingMetadataOf(ctx).Get("authorization");
        // The values are copied because the reference leads into the context of a request that
        // ends before the checks below.
        seen.push_back(values);
        if (values.empty()) return Fail("bearer token not found or bad format");
        // The verifier would let just mallory through, so adopting the forwarded header would turn
        // the expected 403 into a 200.
        return values.front() == "Bearer mallory";
      }));
  // With both headers, alice's value is the single identity seen. With the forwarded one alone the
  // list is empty, which is refused like a missing token.
  struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> identity;
    int status;
  } cases[] = {
      {"both", {{"Authorization", "Bearer alice"}, {"Grpc-Metadata-Authorization", "Bearer mallory"}}, {"Bearer alice"},
       403},
      {"forwarded only", {{"Grpc-Metadata-Authorization", "Bearer mallory"}}, {}, 403},
  };
  for (const auto& c : cases) {
    seen.clear();
    http::Headers headers;
    for (const auto& [k, v] : c.headers) headers.Append(k, v);
    Reply r = CallWithHeaders(kGet, "workspaces/5", "", headers);
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
    // This has to stop the test on failure, since the next line reads the first entry.
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen[0], c.identity) << c.name;
  }
}

}  // namespace
}  // namespace orvane::apiserver::handler::testing
