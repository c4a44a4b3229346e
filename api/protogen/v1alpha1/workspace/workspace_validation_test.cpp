// The field rules of the workspace API as the handler applies them: which
// requests carry rules, the exact violation texts of Validate (first
// violation) and ValidateAll (every violation, in declaration order), and the
// messages that only descend into embedded messages or check nothing.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <climits>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/protogen/v1alpha1/workspace/workspace.pb.h"
#include "pkg/validate/validate.h"
#include "validate/validate.pb.h"

namespace orvane::workspace_validation_test {
namespace {

namespace ws = v1alpha1::workspace;
using google::protobuf::Descriptor;
using google::protobuf::Message;

// These constants hold only the reason. RunTable puts "invalid <message>.<field>: " in front and
// compares the whole string, so each one must match the validator's wording to the character.
constexpr const char* kGt0 = "value must be greater than 0";
// The two "or equal" reasons are both needed because paging differs by request:
// FolderListGroupsRequest starts pages at 1, while FolderListUsersRequest also accepts page 0.
constexpr const char* kGte1 = "value must be greater than or equal to 1";
constexpr const char* kGte0 = "value must be greater than or equal to 0";
constexpr const char* kMin1 = "value length must be at least 1 runes";
constexpr const char* kMax64 = "value length must be at most 64 runes";
constexpr const char* kMax128 = "value length must be at most 128 runes";
// A field with both bounds gives one reason for either side, so an empty alias (0 characters) and
// one of 65 characters are reported with the same text.
constexpr const char* kAlias = "value length must be between 1 and 64 runes, inclusive";

// n characters of a three-byte script ("名", U+540D): 3n bytes.
std::string Wide(int n) {
  // Tests use this to tell a limit on characters from a limit on bytes: Wide(64) is 64 characters
  // but 192 bytes, so it passes a limit of 64 only if characters are counted. Zero or a negative n
  // gives an empty string.
  std::string s;
  for (int i = 0; i < n; ++i) s += "\xe5\x90\x8d";
  return s;
}
// Here n must not be negative: the cast would turn it into a huge size and the string constructor
// would throw, whereas Wide just returns an empty string.
std::string Ascii(int n) { return std::string(static_cast<size_t>(n), 'a'); }

// Sets the deprecated `name` of a message the way a client still may, without
// the generated setter that is marked deprecated.
void SetDeprecatedName(Message& m, const std::string& name) {
  // The field is looked up by name at run time, so the compiler does not notice if it is renamed.
  // The message must have a singular string field called "name"; otherwise the lookup gives null
  // or a field that SetString cannot write.
  m.GetReflection()->SetString(&m, m.GetDescriptor()->FindFieldByName("name"), name);
}

// Success becomes the empty string, so a test can compare the outcome with "" to say that a
// message passes, and a failure then prints its text.
std::string Text(const Result<void>& r) { return r ? "" : r.error().text(); }

// One violation as a record of the request reports it.
struct Want {
  // Spelled as the validator reports it, such as "WorkspaceId", not as the proto field
  // workspace_id. It is compared with Field() and is also built into the expected text.
  std::string field;
  // The bare reason without message or field name, normally one of the constants above.
  std::string reason;
};

// One row of a table. The message is held through a shared pointer to the base class so that a
// table can mix message types, and because a vector filled from a braced list copies its elements,
// which a unique pointer would not allow.
struct Case {
  // Shown only in failure output, through SCOPED_TRACE; nothing is compared with it.
  std::string name;
  std::shared_ptr<Message> message;
  std::vector<Want> want;  // in the order ValidateAll reports them; empty when valid
};

// Builds a row from a default message that fill then changes, so whatever fill leaves alone keeps
// its default of 0 or "". The type_identity_t wrapper keeps M out of deduction, which lets a plain
// or generic lambda convert to std::function; callers therefore name M themselves. Leaving out
// want means that the message must pass.
template <class M>
Case Make(std::string name, const std::type_identity_t<std::function<void(M&)>>& fill, std::vector<Want> want = {}) {
  auto m = std::make_shared<M>();
  // The lambda runs here, while the table is being built, and is not kept in the Case. Lambdas
  // that capture a local helper by reference thus need it only until Make returns.
  fill(*m);
  return Case{std::move(name), std::move(m), std::move(want)};
}

// Runs a table: ValidateAll reports every expected record in order and its
// text joins theirs with "; "; Validate reports the first one alone.
void RunTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Every assertion in this round then prints the row's name; without it a failure in a long
    // table would not show which row caused it.
    SCOPED_TRACE(c.name);
    // The short message name without its package. It starts each violation text and also forms the
    // error names, such as "GetWorkspaceRequestMultiError".
    const std::string msg = c.message->GetDescriptor()->name();
    // Both modes run on the same message object, ValidateAll first, so a row also relies on the
    // first check not changing what the second one sees.
    auto all = validate::ValidateAll(c.message.get());
    auto first = validate::Validate(c.message.get());
    // A valid row has no error to inspect, so it ends here. The code below may then count on at
    // least one expected violation, which texts.front() and want.front() need.
    if (c.want.empty()) {
      EXPECT_TRUE(all) << Text(all);
      EXPECT_TRUE(first) << Text(first);
      continue;
    }
    std::vector<std::string> texts;
    // For example, field "WorkspaceId" with kGt0 on GetWorkspaceRequest gives "invalid
    // GetWorkspaceRequest.WorkspaceId: value must be greater than 0".
    for (const Want& w : c.want) texts.push_back("invalid " + msg + "." + w.field + ": " + w.reason);
    std::string joined;
    // The separator is added only once something is in the string, so one violation stays as it is
    // and three are joined by two separators.
    for (const std::string& t : texts) joined += (joined.empty() ? "" : "; ") + t;

    // ASSERT rather than EXPECT, since the next lines read the error. A failed ASSERT returns from
    // RunTable, so the remaining rows of the table are not run.
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().text(), joined);
    // The pointer refers to data reached through the error in all, so that result has to stay
    // alive while multi and the records below are in use.
    const validate::MultiError* multi = all.error().payload<validate::MultiError>();
    ASSERT_NE(multi, nullptr);
    EXPECT_EQ(multi->ErrorName(), msg + "MultiError");
    // The sizes must agree before the loop, which indexes the reported errors by the positions of
    // the expected ones.
    ASSERT_EQ(multi->AllErrors().size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      const validate::ValidationError* rec = multi->AllErrors()[i].payload<validate::ValidationError>();
      ASSERT_NE(rec, nullptr);
      EXPECT_EQ(rec->Field(), c.want[i].field);
      EXPECT_EQ(rec->Reason(), c.want[i].reason);
      // Every violation in these tables comes from a rule on a field of the message itself, so a
      // record carries no nested cause and its key flag is not set.
      EXPECT_EQ(rec->Cause(), nullptr);
      EXPECT_FALSE(rec->Key());
      // The record's own text must equal its part of the joined text, so a record reads the same
      // alone and in the list.
      EXPECT_EQ(rec->Error(), texts[i]);
    }

    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().text(), texts.front());
    // Validate hands back the single record directly as the payload, without the MultiError
    // wrapper that ValidateAll uses even for one violation.
    const validate::ValidationError* rec = first.error().payload<validate::ValidationError>();
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->ErrorName(), msg + "ValidationError");
    EXPECT_EQ(rec->Field(), c.want.front().field);
  }
}

// ---------------------------------------------------------------------------
// Which fields carry rules

// Every request that the handler checks, with its number of rules; every other
// message of the package declares none.
TEST(WorkspaceValidation, ExactlyTheseRequestsCarryRules) {
  // The number counts fields that carry rules, not single constraints: the alias of
  // CreateWorkspaceRequest has a lower and an upper bound but counts once, and with the parent
  // folder that makes 2. Adding or removing a rule in the proto file means changing this table
  // too.
  const std::map<std::string, int> want = {
      // workspaces, folders and resource bindings
      {"ListExclusiveResourcesByWorkspaceRequest", 1},
      {"ListSharedResourcesByWorkspaceRequest", 1},
      {"BindExclusiveResourceToWorkspaceRequest", 4},
      {"UnbindResourceFromWorkspaceRequest", 3},
      {"CreateWorkspaceRequest", 2},
      {"GetWorkspaceRequest", 1},
      {"ListMembersRolesByWorkspaceRequest", 1},
      {"CreateFolderRequest", 3},
      {"GetFolderRequest", 1},
      {"DeleteFolderRequest", 1},
      {"UpdateFolderRequest", 2},
      // members, resource types, quotas and moves
      {"AuthorizeRequest", 4},
      {"DeauthorizeRequest", 5},
      {"ReauthorizeRequest", 6},
      {"SetQuotaHardForWorkspaceSharedResourceRequest", 1},
      {"GetWorkspaceSharedResourceQuotaRequest", 3},
      {"UpdateQuotaCheckRequest", 4},
      {"BindSharedResourceToWorkspaceRequest", 4},
      {"BindSharedResourceAndSetQuotaHardToWorkspaceRequest", 3},
      {"FolderListUsersRequest", 3},
      {"FolderListGroupsRequest", 3},
      {"FolderListPermissionsRequest", 1},
      {"ListAvailableExclusiveResourcesByWorkspaceRequest", 1},
      {"ListAvailableSharedResourcesByWorkspaceRequest", 1},
      {"MoveWorkspaceRequest", 2},
      {"MoveWorkspaceFolderListRequest", 1},
      {"ListWorkspaceShareResourceQuotaTypesRequest", 2},
  };
  // Any message of the proto file would do here; it only serves to reach the file descriptor, from
  // which all top-level messages are listed.
  const auto* file = ws::GetWorkspaceRequest::descriptor()->file();
  std::map<std::string, int> got;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    for (int f = 0; f < d->field_count(); ++f) {
      // An entry appears in got only when a rule is found, so messages without rules are absent
      // and the map comparison also proves that they have none. The leading :: selects the global
      // namespace of the protobuf extension; a plain validate would be looked up inside orvane
      // first.
      if (d->field(f)->options().HasExtension(::validate::rules)) ++got[d->name()];
    }
    // Nested messages include the entry types that protobuf generates for map fields, such as
    // quota_hard. A rule there would not show in got, so it is ruled out separately. The loop goes
    // one level deep.
    for (int n = 0; n < d->nested_type_count(); ++n) {
      for (int f = 0; f < d->nested_type(n)->field_count(); ++f) {
        EXPECT_FALSE(d->nested_type(n)->field(f)->options().HasExtension(::validate::rules)) << d->name();
      }
    }
  }
  EXPECT_EQ(got, want);
  // Only requests carry rules, and the 27 of them belong to 27 methods.
  const auto* service = file->FindServiceByName("Workspace");
  // Stops the test here if the service is not found, because the loop below uses the pointer.
  ASSERT_NE(service, nullptr);
  int checked_methods = 0;
  // count gives 0 or 1 for a map, so the sum is the number of methods whose input type is listed
  // in want. A request used by two methods would be counted twice.
  for (int i = 0; i < service->method_count(); ++i) checked_methods += static_cast<int>(want.count(service->method(i)->input_type()->name()));
  EXPECT_EQ(checked_methods, 27);
}

// ---------------------------------------------------------------------------
// Workspaces, folders and resource bindings

TEST(WorkspaceValidation, WorkspacesFoldersAndBindings) {
  using ListExclusive = ws::ListExclusiveResourcesByWorkspaceRequest;
  using ListShared = ws::ListSharedResourcesByWorkspaceRequest;
  using BindExclusive = ws::BindExclusiveResourceToWorkspaceRequest;
  using Unbind = ws::UnbindResourceFromWorkspaceRequest;
  // The smallest request that passes. Cases start from it and change one field, so a reported
  // violation can come only from that change. Changing a value here affects every case built on
  // it.
  auto bind = [](BindExclusive& m) {
    m.set_workspace_id(1);
    m.set_resource_name("c1");
    m.set_resource_type("cluster");
  };
  auto unbind = [](Unbind& m) {
    m.set_workspace_id(1);
    m.set_resource_name("c1");
    m.set_resource_type("cluster");
  };
  std::vector<Case> cases = {
      Make<ListExclusive>("list exclusive: any page passes", [](auto& m) {
        m.set_workspace_id(1);
        // This request has a rule on the workspace only, so negative paging must get through
        // validation.
        m.set_page(-1);
        m.set_page_size(-10);
      }),
      Make<ListExclusive>("list exclusive: no workspace", [](auto&) {}, {{"WorkspaceId", kGt0}}),
      Make<ListShared>("list shared: negative workspace", [](auto& m) { m.set_workspace_id(-3); },
                       {{"WorkspaceId", kGt0}}),
      Make<ListShared>("list shared: workspace 1", [](auto& m) { m.set_workspace_id(1); }),

      Make<BindExclusive>("bind exclusive: empty scope and product pass", bind),
      Make<BindExclusive>("bind exclusive: 128 three-byte scope passes", [&](auto& m) {
        bind(m);
        // The upper limit in characters: 128 characters take 384 bytes, and a check on bytes would
        // refuse them.
        m.set_resource_scope(Wide(128));
      }),
      Make<BindExclusive>("bind exclusive: 129 scope fails", [&](auto& m) {
        bind(m);
        // One past the limit, in ASCII, where characters and bytes are the same number.
        m.set_resource_scope(Ascii(129));
      }, {{"ResourceScope", kMax128}}),
      Make<BindExclusive>("bind exclusive: everything empty", [](auto&) {},
                          {{"WorkspaceId", kGt0}, {"ResourceName", kMin1}, {"ResourceType", kMin1}}),
      Make<BindExclusive>("bind exclusive: every rule broken", [](auto& m) {
        // The name and type stay empty, so all four rules break at once: the lowest possible id,
        // two empty strings and a scope of 129 characters.
        m.set_workspace_id(INT32_MIN);
        m.set_resource_scope(Wide(129));
      }, {{"WorkspaceId", kGt0}, {"ResourceName", kMin1}, {"ResourceType", kMin1}, {"ResourceScope", kMax128}}),

      Make<Unbind>("unbind: scope of any length passes", [&](auto& m) {
        unbind(m);
        // Unlike the bind request, unbinding has no rule on the scope, so a value that could not
        // pass validation when binding is accepted here.
        m.set_resource_scope(Ascii(1000));
      }),
      Make<Unbind>("unbind: everything empty", [](auto&) {},
                   {{"WorkspaceId", kGt0}, {"ResourceName", kMin1}, {"ResourceType", kMin1}}),
      Make<Unbind>("unbind: one blank is a character", [](auto& m) {
        m.set_workspace_id(1);
        // The length is taken without trimming, so a blank satisfies the minimum of 1 and only the
        // empty type is reported.
        m.set_resource_name(" ");
        m.set_resource_type("");
      }, {{"ResourceType", kMin1}}),

      Make<ws::CreateWorkspaceRequest>("create workspace: 1 character", [](auto& m) {
        m.set_alias("w");
        m.set_parent_folder_id(1);
      }),
      Make<ws::CreateWorkspaceRequest>("create workspace: 64 three-byte characters (192 bytes)", [](auto& m) {
        m.set_alias(Wide(64));
        m.set_parent_folder_id(1);
      }),
      Make<ws::CreateWorkspaceRequest>("create workspace: 65 three-byte characters", [](auto& m) {
        m.set_alias(Wide(65));
        m.set_parent_folder_id(1);
      }, {{"Alias", kAlias}}),
      Make<ws::CreateWorkspaceRequest>("create workspace: 63 characters and one four-byte emoji", [](auto& m) {
        // 63 + 1 = 64 characters, just within the limit, although the string takes 63 + 4 = 67
        // bytes. The emoji must count as one character, not as four bytes or as two UTF-16 units.
        m.set_alias(Ascii(63) + "\xf0\x9f\x98\x80");
        m.set_parent_folder_id(1);
      }),
      Make<ws::CreateWorkspaceRequest>("create workspace: invalid bytes count one each", [](auto& m) {
        // None of these bytes is valid UTF-8, and each one counts as a character, so 65 of them
        // exceed the limit of 64. If they were skipped, the length would be 0 and the reason the
        // same, so this case shows only that the alias is refused.
        m.set_alias(std::string(65, '\xff'));
        m.set_parent_folder_id(1);
      }, {{"Alias", kAlias}}),
      Make<ws::CreateWorkspaceRequest>("create workspace: nothing set", [](auto&) {},
                                       {{"Alias", kAlias}, {"ParentFolderId", kGt0}}),

      Make<ws::GetWorkspaceRequest>("get workspace 1", [](auto& m) { m.set_workspace_id(1); }),
      Make<ws::GetWorkspaceRequest>("get workspace 0", [](auto&) {}, {{"WorkspaceId", kGt0}}),
      Make<ws::GetWorkspaceRequest>("get workspace -1", [](auto& m) { m.set_workspace_id(-1); },
                                    {{"WorkspaceId", kGt0}}),
      Make<ws::DeleteWorkspaceRequest>("delete workspace 0 has no rule", [](auto&) {}),
      Make<ws::DeleteWorkspaceRequest>("delete workspace -1 has no rule", [](auto& m) { m.set_workspace_id(-1); }),
      Make<ws::ListMembersRolesByWorkspaceRequest>("workspace members: workspace 0",
                                                   [](auto& m) { m.set_member_name("x"); }, {{"WorkspaceId", kGt0}}),
      Make<ws::ListMembersRolesByWorkspaceRequest>("workspace members: workspace 1, any page", [](auto& m) {
        m.set_workspace_id(1);
        m.set_page(-1);
      }),

      Make<ws::CreateFolderRequest>("create folder: empty deprecated name passes", [](auto& m) {
        m.set_alias("f");
        m.set_parent_folder_id(1);
      }),
      Make<ws::CreateFolderRequest>("create folder: 64-character name passes", [](auto& m) {
        // The deprecated name has an upper bound only: empty passes in the case above, and 64
        // characters pass here despite their 192 bytes.
        SetDeprecatedName(m, Wide(64));
        m.set_alias(Ascii(64));
        m.set_parent_folder_id(1);
      }),
      Make<ws::CreateFolderRequest>("create folder: 65-character deprecated name", [](auto& m) {
        SetDeprecatedName(m, Ascii(65));
        m.set_alias("f");
        m.set_parent_folder_id(1);
      }, {{"Name", kMax64}}),
      Make<ws::CreateFolderRequest>("create folder: every rule broken, in declaration order", [](auto& m) {
        // The fields are set in the reverse of the expected order on purpose: the report follows
        // the declaration in the proto file, not the order in which a client fills the request.
        m.set_parent_folder_id(-7);
        m.set_alias(Ascii(65));
        SetDeprecatedName(m, Wide(65));
      }, {{"Name", kMax64}, {"Alias", kAlias}, {"ParentFolderId", kGt0}}),

      Make<ws::GetFolderRequest>("get folder 1", [](auto& m) { m.set_folder_id(1); }),
      Make<ws::GetFolderRequest>("get folder -1", [](auto& m) { m.set_folder_id(-1); }, {{"FolderId", kGt0}}),
      Make<ws::DeleteFolderRequest>("delete folder 0", [](auto&) {}, {{"FolderId", kGt0}}),
      Make<ws::DeleteFolderRequest>("delete folder max", [](auto& m) { m.set_folder_id(INT32_MAX); }),
      Make<ws::UpdateFolderRequest>("update folder: nothing set", [](auto&) {},
                                    {{"FolderId", kGt0}, {"Alias", kAlias}}),
      Make<ws::UpdateFolderRequest>("update folder: 64 characters", [](auto& m) {
        m.set_folder_id(2);
        m.set_alias(Wide(64));
      }),
      Make<ws::UpdateFolderRequest>("update folder: 65 characters", [](auto& m) {
        m.set_folder_id(2);
        m.set_alias(Ascii(65));
      }, {{"Alias", kAlias}}),

      // Requests without rules.
      Make<ws::ListWorkspacesRequest>("list workspaces: negative paging", [](auto& m) {
        m.set_page(-1);
        m.set_page_size(-1);
      }),
      Make<ws::ListFoldersRequest>("list folders: negative paging", [](auto& m) { m.set_page(-5); }),
      Make<ws::ListFolderTreeRequest>("folder tree request", [](auto&) {}),
  };
  RunTable(cases);
}

// The texts are written out in full instead of being built from the constants, so a mistake shared
// by the constants and RunTable would still show up here.
TEST(WorkspaceValidation, CreateFolderTextsInBothModes) {
  ws::CreateFolderRequest req;
  const std::string alias =
      "invalid CreateFolderRequest.Alias: value length must be between 1 and 64 runes, inclusive";
  const std::string parent = "invalid CreateFolderRequest.ParentFolderId: value must be greater than 0";
  // The deprecated name is empty too but has no minimum, so the first violation is the alias,
  // followed by parent folder 0.
  EXPECT_EQ(Text(validate::ValidateAll(&req)), alias + "; " + parent);
  EXPECT_EQ(Text(validate::Validate(&req)), alias);

  // A single failure through ValidateAll is a list of one with no separator.
  req.set_alias("ok");
  auto all = validate::ValidateAll(&req);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().text(), parent);
  // The payload stays a MultiError even with a single violation, so callers of ValidateAll can
  // read it the same way for any number of them.
  ASSERT_NE(all.error().payload<validate::MultiError>(), nullptr);
  EXPECT_EQ(all.error().payload<validate::MultiError>()->AllErrors().size(), 1u);

  // The check leaves the request as it was.
  EXPECT_EQ(req.alias(), "ok");
  EXPECT_EQ(req.parent_folder_id(), 0);

  // A null request counts as valid in both modes, so a pass does not prove that there is a message
  // to read.
  EXPECT_EQ(Text(validate::ValidateAll(static_cast<const ws::GetWorkspaceRequest*>(nullptr))), "");
  EXPECT_EQ(Text(validate::Validate(static_cast<const ws::CreateFolderRequest*>(nullptr))), "");
}

// Responses only descend into their embedded messages, none of which has a
// rule of its own, so they pass whatever they hold; the folder tree is walked
// whole.
TEST(WorkspaceValidation, ResponsesOfWorkspacesAndFoldersPass) {
  auto deep = std::make_shared<ws::ListFolderTreeResponse>();
  // The node pointer walks down the tree while deep keeps ownership of all of it.
  ws::FolderTree* node = deep->mutable_folder_tree();
  for (int depth = 0; depth < 200; ++depth) {  // deeper than the wire decoder allows
    node->set_id(depth + 1);
    node->add_permissions(static_cast<ws::FolderPermission>(99));
    node->add_resource_kind(static_cast<ws::WorkspaceResourceKindEnum>(-1));
    // Each level gets two children, so the walk has to go past an empty one to reach the branch
    // that continues. The 200 rounds give 1 + 2 * 200 = 401 nodes, the last one empty.
    node->add_children();  // an empty sibling first
    node = node->add_children();
  }
  std::vector<Case> cases = {
      Case{"deep folder tree", deep, {}},
      Make<ws::ListFolderTreeResponse>("tree response without tree", [](auto&) {}),
      Make<ws::FolderTree>("tree of one empty node", [](auto&) {}),
      Make<ws::GetFolderResponse>("folder response without folder", [](auto&) {}),
      Make<ws::GetFolderResponse>("folder of any content", [](auto& m) { m.mutable_folder()->set_id(-1); }),
      Make<ws::GetWorkspaceResponse>("workspace of any content", [](auto& m) { m.mutable_workspace()->set_id(0); }),
      Make<ws::ListWorkspacesResponse>("workspaces and pagination", [](auto& m) {
        m.add_items();
        m.add_items()->set_alias(Ascii(1000));
        m.mutable_pagination()->set_page(-1);
      }),
      Make<ws::ListFoldersResponse>("folders", [](auto& m) { SetDeprecatedName(*m.add_items(), Ascii(100)); }),
      Make<ws::ListExclusiveResourcesByWorkspaceResponse>("exclusive bindings", [](auto& m) {
        m.add_items()->set_cluster_status(static_cast<ws::ClusterStatus>(7));
      }),
      Make<ws::ListSharedResourcesByWorkspaceResponse>("shared bindings", [](auto& m) { m.add_items(); }),
      Make<ws::ListMembersRolesByWorkspaceResponse>("workspace members", [](auto& m) {
        m.add_items()->set_workspace_id(0);
        m.mutable_pagination();
      }),
      Make<ws::CreateWorkspaceResponse>("created workspace", [](auto&) {}),
      Make<ws::CreateFolderResponse>("created folder", [](auto& m) { m.set_folder_id(-1); }),
      Make<ws::DeleteWorkspaceResponse>("deleted workspace", [](auto&) {}),
      Make<ws::DeleteFolderResponse>("deleted folder", [](auto&) {}),
      Make<ws::UpdateFolderResponse>("updated folder", [](auto&) {}),
      Make<ws::BindExclusiveResourceToWorkspaceResponse>("bound", [](auto&) {}),
      Make<ws::UnbindResourceFromWorkspaceResponse>("unbound", [](auto&) {}),
      Make<ws::Pagination>("pagination", [](auto& m) { m.set_total(-1); }),
  };
  RunTable(cases);
}

// ---------------------------------------------------------------------------
// Members, resource types, quotas and moves

TEST(WorkspaceValidation, MembersQuotasAndMoves) {
  using QuotaCheck = ws::UpdateQuotaCheckRequest;
  using BindShared = ws::BindSharedResourceToWorkspaceRequest;
  using BindQuota = ws::BindSharedResourceAndSetQuotaHardToWorkspaceRequest;
  using AvailableExclusive = ws::ListAvailableExclusiveResourcesByWorkspaceRequest;
  using AvailableShared = ws::ListAvailableSharedResourcesByWorkspaceRequest;
  // The workspace id is left at 0 because this request has no rule on it; the other four fields
  // each need at least one character.
  auto quota_check = [](QuotaCheck& m) {
    m.set_resource_name("c1");
    m.set_resource_type("shared-cluster");
    m.set_qproduct("container");
    m.set_resource_scope("c1");
  };
  auto bind_shared = [](BindShared& m) {
    m.set_workspace_id(1);
    m.set_resource_name("c1");
    m.set_resource_type("shared-cluster");
  };
  std::vector<Case> cases = {
      Make<ws::AuthorizeRequest>("authorize: everything empty", [](auto&) {},
                                 {{"FolderId", kGt0}, {"MemberName", kMin1}, {"MemberType", kMin1}, {"MemberId", kMin1}}),
      Make<ws::AuthorizeRequest>("authorize: one multi-byte character and no roles", [](auto& m) {
        m.set_folder_id(1);
        // One character of three bytes meets the minimum of 1. The role names stay empty as well,
        // since that list carries no rule.
        m.set_member_name(Wide(1));
        m.set_member_type("user");
        m.set_member_id("u1");
      }),
      Make<ws::AuthorizeRequest>("authorize: negative folder", [](auto& m) {
        m.set_folder_id(-1);
        m.set_member_name("a");
        m.set_member_type("group");
        m.set_member_id("g1");
        // Elements of the list are not checked either: the empty role name adds no violation, and
        // only the folder is reported.
        m.add_role_names("");
      }, {{"FolderId", kGt0}}),
      Make<ws::DeauthorizeRequest>("deauthorize: everything empty", [](auto&) {},
                                   {{"FolderId", kGt0},
                                    {"RoleName", kMin1},
                                    {"MemberName", kMin1},
                                    {"MemberType", kMin1},
                                    {"MemberId", kMin1}}),
      Make<ws::DeauthorizeRequest>("deauthorize: complete", [](auto& m) {
        m.set_folder_id(3);
        m.set_role_name("Workspace Admin");
        m.set_member_name("a");
        m.set_member_type("user");
        m.set_member_id("u1");
      }),
      Make<ws::ReauthorizeRequest>("reauthorize: everything empty", [](auto&) {},
                                   {{"FolderId", kGt0},
                                    {"OldRoleName", kMin1},
                                    {"NewRoleName", kMin1},
                                    {"MemberName", kMin1},
                                    {"MemberType", kMin1},
                                    {"MemberId", kMin1}}),
      Make<ws::ReauthorizeRequest>("reauthorize: only the new role missing", [](auto& m) {
        // The missing field lies between filled ones, so the result shows that checking goes on
        // past valid fields and reports just that one.
        m.set_folder_id(3);
        m.set_old_role_name("Workspace Viewer");
        m.set_member_name("a");
        m.set_member_type("user");
        m.set_member_id("u1");
      }, {{"NewRoleName", kMin1}}),

      Make<ws::SetQuotaHardForWorkspaceSharedResourceRequest>("set quota: binding 0", [](auto&) {},
                                                              {{"WorkspaceResourceId", kGt0}}),
      Make<ws::SetQuotaHardForWorkspaceSharedResourceRequest>("set quota: map not examined", [](auto& m) {
        // Only the binding id has a rule. Empty keys, empty values and text that is no quantity
        // all pass, so code behind this check cannot count on a well-formed map.
        m.set_workspace_resource_id(1);
        (*m.mutable_quota_hard())[""] = "";
        (*m.mutable_quota_hard())["requests.cpu"] = "not a quantity";
      }),
      Make<ws::GetWorkspaceSharedResourceQuotaRequest>("get quota: everything empty", [](auto& m) {
        m.set_not_formatted(true);
      }, {{"WorkspaceId", kGt0}, {"ResourceName", kMin1}, {"ResourceType", kMin1}}),
      Make<ws::GetWorkspaceSharedResourceQuotaRequest>("get quota: complete", [](auto& m) {
        m.set_workspace_id(1);
        m.set_resource_name("c1");
        m.set_resource_type("shared-cluster");
      }),

      Make<QuotaCheck>("quota check: workspace 0 passes", quota_check),
      Make<QuotaCheck>("quota check: negative workspace passes", [&](auto& m) {
        quota_check(m);
        m.set_workspace_id(-1);
      }),
      Make<QuotaCheck>("quota check: empty product", [&](auto& m) {
        quota_check(m);
        // Overrides what quota_check has just set, so the helper has to run first; the other way
        // round the product would be filled again and the case would pass.
        m.set_qproduct("");
      }, {{"Qproduct", kMin1}}),
      Make<QuotaCheck>("quota check: everything empty", [](auto&) {},
                       {{"ResourceName", kMin1}, {"ResourceType", kMin1}, {"Qproduct", kMin1}, {"ResourceScope", kMin1}}),

      Make<BindShared>("bind shared: empty scope passes", bind_shared),
      Make<BindShared>("bind shared: 128 three-byte scope passes", [&](auto& m) {
        bind_shared(m);
        m.set_resource_scope(Wide(128));
      }),
      Make<BindShared>("bind shared: 129 scope fails", [&](auto& m) {
        bind_shared(m);
        m.set_resource_scope(Wide(129));
      }, {{"ResourceScope", kMax128}}),
      Make<BindShared>("bind shared: everything empty", [](auto&) {},
                       {{"WorkspaceId", kGt0}, {"ResourceName", kMin1}, {"ResourceType", kMin1}}),

      Make<BindQuota>("bind with quota: empty product and quota pass", [](auto& m) {
        m.set_resource_name("c1");
        m.set_resource_type("shared-cluster");
        m.set_workspace_id(1);
      }),
      Make<BindQuota>("bind with quota: declaration order puts the workspace last", [](auto& m) {
        (*m.mutable_quota_hard())["limits.cpu"] = "";
      }, {{"ResourceName", kMin1}, {"ResourceType", kMin1}, {"WorkspaceId", kGt0}}),

      Make<ws::FolderListUsersRequest>("users: page 0 and page size 1", [](auto& m) {
        // Page is left unset and is therefore 0, the lowest value this request accepts, together
        // with the lowest page size of 1.
        m.set_page_size(1);
        m.set_folder_id(1);
      }),
      Make<ws::FolderListUsersRequest>("users: page -1", [](auto& m) {
        m.set_page(-1);
        m.set_page_size(10);
        m.set_folder_id(1);
      }, {{"Page", kGte0}}),
      Make<ws::FolderListUsersRequest>("users: page size before page", [](auto& m) { m.set_page(-1); },
                                       {{"PageSize", kGte1}, {"Page", kGte0}, {"FolderId", kGt0}}),
      Make<ws::FolderListGroupsRequest>("groups: page 0", [](auto& m) {
        // The same unset page that the users request accepts is a violation here, because groups
        // need page 1 or higher.
        m.set_page_size(10);
        m.set_folder_id(1);
      }, {{"Page", kGte1}}),
      Make<ws::FolderListGroupsRequest>("groups: page 1 and page size 1", [](auto& m) {
        m.set_page(1);
        m.set_page_size(1);
        m.set_folder_id(1);
        m.set_search("");
      }),
      Make<ws::FolderListGroupsRequest>("groups: nothing set", [](auto&) {},
                                        {{"Page", kGte1}, {"PageSize", kGte1}, {"FolderId", kGt0}}),
      Make<ws::FolderListPermissionsRequest>("permissions: folder 0", [](auto&) {}, {{"FolderId", kGt0}}),
      Make<ws::FolderListPermissionsRequest>("permissions: folder 1", [](auto& m) { m.set_folder_id(1); }),

      Make<AvailableExclusive>("available exclusive: negative paging passes", [](auto& m) {
        m.set_workspace_id(1);
        m.set_page(-1);
        m.set_page_size(-1);
        m.add_resource_type("");
      }),
      Make<AvailableExclusive>("available exclusive: workspace 0", [](auto&) {}, {{"WorkspaceId", kGt0}}),
      Make<AvailableShared>("available shared: negative page size passes", [](auto& m) {
        m.set_workspace_id(1);
        m.set_page_size(-1);
      }),
      Make<AvailableShared>("available shared: workspace -1", [](auto& m) { m.set_workspace_id(-1); },
                            {{"WorkspaceId", kGt0}}),

      Make<ws::MoveWorkspaceRequest>("move: both ids 0", [](auto&) {}, {{"WorkspaceId", kGt0}, {"DestFolderId", kGt0}}),
      Make<ws::MoveWorkspaceRequest>("move: destination missing", [](auto& m) { m.set_workspace_id(5); },
                                     {{"DestFolderId", kGt0}}),
      Make<ws::MoveWorkspaceRequest>("move: both set", [](auto& m) {
        m.set_workspace_id(5);
        m.set_dest_folder_id(1);
      }),
      Make<ws::MoveWorkspaceFolderListRequest>("move targets: workspace 0", [](auto& m) { m.set_page(1); },
                                               {{"WorkspaceId", kGt0}}),
      Make<ws::MoveWorkspaceFolderListRequest>("move targets: workspace 1", [](auto& m) { m.set_workspace_id(1); }),
      Make<ws::ListWorkspaceShareResourceQuotaTypesRequest>("quota types: nothing set", [](auto&) {},
                                                            {{"WorkspaceId", kGt0}, {"ResourceName", kMin1}}),
      Make<ws::ListWorkspaceShareResourceQuotaTypesRequest>("quota types: complete", [](auto& m) {
        m.set_workspace_id(1);
        m.set_resource_name("c1");
      }),

      // Requests without rules.
      Make<ws::ListMembersRolesByFolderRequest>("folder members: folder 0 passes", [](auto& m) { m.set_page(-1); }),
      Make<ws::ListExclusiveResourceTypesRequest>("exclusive types", [](auto&) {}),
      Make<ws::ListSharedResourceTypesRequest>("shared types", [](auto&) {}),
      Make<ws::ListResourceQuotaTypesRequest>("quota type list", [](auto&) {}),
  };
  RunTable(cases);
}

// Expected texts are again spelled out in full, for a request that mixes number and length rules
// and for one with two ids.
TEST(WorkspaceValidation, AuthorizeAndMoveTextsInBothModes) {
  ws::AuthorizeRequest authorize;
  EXPECT_EQ(Text(validate::ValidateAll(&authorize)),
            "invalid AuthorizeRequest.FolderId: value must be greater than 0; "
            "invalid AuthorizeRequest.MemberName: value length must be at least 1 runes; "
            "invalid AuthorizeRequest.MemberType: value length must be at least 1 runes; "
            "invalid AuthorizeRequest.MemberId: value length must be at least 1 runes");
  EXPECT_EQ(Text(validate::Validate(&authorize)), "invalid AuthorizeRequest.FolderId: value must be greater than 0");

  ws::MoveWorkspaceRequest move;
  EXPECT_EQ(Text(validate::ValidateAll(&move)),
            "invalid MoveWorkspaceRequest.WorkspaceId: value must be greater than 0; "
            "invalid MoveWorkspaceRequest.DestFolderId: value must be greater than 0");

  ws::FolderListUsersRequest users;
  users.set_folder_id(1);
  // Two rules break: page size is still 0 and page is -1. Validate names the page size although
  // only the page was set, because PageSize is declared before Page.
  users.set_page(-1);
  EXPECT_EQ(Text(validate::Validate(&users)),
            "invalid FolderListUsersRequest.PageSize: value must be greater than or equal to 1");
}

TEST(WorkspaceValidation, ResponsesOfMembersQuotasAndMovesPass) {
  std::vector<Case> cases = {
      Make<ws::ListWorkspaceShareResourceQuotaTypesResponse>("quota types two levels deep", [](auto& m) {
        // Fills one entry with an empty type and two resources, the second with an alias of 500
        // characters (1500 bytes), then adds an empty entry, so the walk meets both filled and
        // empty messages at each level.
        auto* gpu = m.add_gpus();
        gpu->set_type("");
        gpu->add_resource();
        gpu->add_resource()->set_alias_zh(Wide(500));
        m.add_gpus();
      }),
      Make<ws::ResourceQuotaType>("quota type", [](auto& m) { m.add_resource()->set_key(""); }),
      Make<ws::ResourceQuotaTypeKey>("quota key", [](auto&) {}),
      Make<ws::FolderListGroupsResponse>("groups", [](auto& m) {
        m.add_items()->set_user_count(UINT32_MAX);
        m.mutable_pagination()->set_page_size(-1);
      }),
      Make<ws::FolderListUsersResponse>("users", [](auto& m) { m.add_items(); }),
      Make<ws::ListMembersRolesByFolderResponse>("folder members", [](auto& m) { m.add_items()->set_folder_id(0); }),
      Make<ws::ListAvailableExclusiveResourcesByWorkspaceResponse>("available exclusive", [](auto& m) {
        m.add_items()->set_cluster_status(static_cast<ws::ClusterStatus>(42));
      }),
      Make<ws::ListAvailableSharedResourcesByWorkspaceResponse>("available shared", [](auto& m) { m.add_items(); }),
      Make<ws::MoveWorkspaceFolderListResponse>("move targets", [](auto& m) {
        m.add_items()->set_folder_id(-1);
        m.mutable_pagination();
      }),
      Make<ws::FolderListPermissionsResponse>("permissions outside the table", [](auto& m) {
        m.add_permissions(static_cast<ws::FolderPermission>(13));
      }),
      Make<ws::GetWorkspaceSharedResourceQuotaResponse>("quota maps", [](auto& m) {
        (*m.mutable_setting())[""] = "";
        (*m.mutable_used())["x"] = "-1";
      }),
      Make<ws::UpdateQuotaCheckResponse>("quota check answer", [](auto& m) { m.set_reason(Ascii(300)); }),
      Make<ws::ListExclusiveResourceTypesResponse>("exclusive types", [](auto& m) { m.add_items(""); }),
      Make<ws::ListSharedResourceTypesResponse>("shared types", [](auto& m) { m.add_items(""); }),
      Make<ws::ListResourceQuotaTypesResponse>("quota type list", [](auto&) {}),
      Make<ws::AuthorizeResponse>("authorized", [](auto&) {}),
      Make<ws::DeauthorizeResponse>("deauthorized", [](auto&) {}),
      Make<ws::ReauthorizeResponse>("reauthorized", [](auto&) {}),
      Make<ws::SetQuotaHardForWorkspaceSharedResourceResponse>("quota set", [](auto&) {}),
      Make<ws::BindSharedResourceToWorkspaceResponse>("bound shared", [](auto&) {}),
      Make<ws::BindSharedResourceAndSetQuotaHardToWorkspaceResponse>("bound with quota", [](auto&) {}),
      Make<ws::MoveWorkspaceResponse>("moved", [](auto&) {}),
      Make<ws::User>("user", [](auto& m) { m.set_email("not an address"); }),
      Make<ws::Group>("group", [](auto&) {}),
      Make<ws::MoverWorkspaceFolder>("mover folder", [](auto&) {}),
      Make<ws::MemberRoleFolderInfo>("folder member", [](auto&) {}),
      Make<ws::ResourceInfo>("resource", [](auto&) {}),
  };
  RunTable(cases);
}

}  // namespace
}  // namespace orvane::workspace_validation_test
