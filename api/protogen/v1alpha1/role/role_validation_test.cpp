// The field rules of the role API as the handler applies them: the seven
// name rules with their exact texts in both modes, the requests that carry
// no rule, and the messages that only descend into embedded messages.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/protogen/v1alpha1/role/role.pb.h"
#include "pkg/validate/validate.h"
#include "validate/validate.pb.h"

namespace orvane::role_validation_test {
namespace {

namespace rl = v1alpha1::role;
using google::protobuf::Descriptor;
using google::protobuf::Message;

// These are the part of the error text after "invalid <Message>.Name: ". The tests compare whole
// strings, so a changed word in the validator's message fails here and both places must move
// together.
constexpr const char* kName63 = "value length must be between 1 and 63 runes, inclusive";
constexpr const char* kMin1 = "value length must be at least 1 runes";

// n characters of a three-byte script ("名", U+540D): 3n bytes.
std::string Wide(int n) {
  std::string s;
  // Each turn appends one code point of three bytes, so the byte length and the rune count drift
  // apart. Wide(22) is already 66 bytes, past 63, yet only 22 runes.
  for (int i = 0; i < n; ++i) s += "\xe5\x90\x8d";
  return s;
}
// One byte per character, so rune and byte counts agree. The cast turns a negative n into a huge
// size, so n must be zero or more.
std::string Ascii(int n) { return std::string(static_cast<size_t>(n), 'a'); }

// Success maps to the empty string, so a single EXPECT_EQ against "" or the expected text covers
// both outcomes and prints the actual message when it fails.
std::string Text(const Result<void>& r) { return r ? "" : r.error().text(); }

// The seven requests with a rule, each on its `name`.
const std::set<std::string> kRuled = {"CreateRoleRequest",
                                      "UpdateRoleRequest",
                                      "ListMembersByPlatformRoleRequest",
                                      "ListMembersFoldersByFolderRoleRequest",
                                      "ListMembersWorkspacesByWorkspaceRoleRequest",
                                      "CheckRoleNameRequest",
                                      "GetRoleMemberCountRequest"};

// Reads the rule options from the descriptors and runs no validator. The got set is compared as a
// whole at the end, so a rule that vanished from a message and a rule that appeared on a new one
// both fail.
TEST(RoleValidation, OnlyTheNameOfSevenRequestsCarriesARule) {
  const auto* file = rl::CreateRoleRequest::descriptor()->file();
  std::set<std::string> got;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    for (int f = 0; f < d->field_count(); ++f) {
      // Only the presence of the option is looked at, not its bounds. The length tests below pin
      // what the rules actually demand.
      if (!d->field(f)->options().HasExtension(::validate::rules)) continue;
      EXPECT_EQ(d->field(f)->name(), "name") << d->name();
      // insert reports false when the message name is already in the set, which happens if a
      // second field of the same message has a rule.
      EXPECT_TRUE(got.insert(d->name()).second) << d->name() << " has two rules";
    }
  }
  EXPECT_EQ(got, kRuled);
}

// Every message of the package as it comes, empty: the seven requests fail on
// their empty name with exactly one record, everything else passes.
TEST(RoleValidation, EmptyMessagesOfEveryType) {
  // CreateRoleRequest is only the way in: its descriptor leads to the file descriptor, which lists
  // the top-level messages in declaration order.
  const auto* file = rl::CreateRoleRequest::descriptor()->file();
  // Pins the number of top-level messages, so adding or removing one fails here until the number
  // is adjusted. A new message with a rule must also go into kRuled.
  ASSERT_EQ(file->message_type_count(), 45);
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    SCOPED_TRACE(d->name());
    // New on the generated prototype makes an empty object of the concrete generated class. The
    // caller owns it, hence the unique_ptr, and the validators get it through the base class
    // pointer.
    std::unique_ptr<Message> m(google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
    auto all = validate::ValidateAll(m.get());
    auto first = validate::Validate(m.get());
    // Messages outside kRuled must pass in both modes, and the continue keeps them away from the
    // error checks below, which need a failed result.
    if (!kRuled.count(d->name())) {
      EXPECT_TRUE(all) << Text(all);
      EXPECT_TRUE(first) << Text(first);
      continue;
    }
    // Only names in kRuled get this far, so the prefix is enough to choose: CreateRoleRequest and
    // UpdateRoleRequest have the upper bound of 63, while CheckRoleNameRequest and the other
    // look-ups have just the minimum.
    const std::string reason = d->name().starts_with("CreateRole") || d->name().starts_with("UpdateRole") ? kName63 : kMin1;
    // For CheckRoleNameRequest this gives "invalid CheckRoleNameRequest.Name: value length must be
    // at least 1 runes". The field appears capitalised, although the proto field is "name".
    const std::string text = "invalid " + d->name() + ".Name: " + reason;
    // A fatal check, because the next lines read error(). It leaves the whole test, so the
    // messages after this one are not examined in that run.
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().text(), text);
    // The collecting mode carries a MultiError as payload even when there is just one record,
    // whereas the first-error mode below carries the ValidationError directly. The text is the
    // same in both.
    const auto* multi = all.error().payload<validate::MultiError>();
    ASSERT_NE(multi, nullptr);
    EXPECT_EQ(multi->ErrorName(), d->name() + "MultiError");
    ASSERT_EQ(multi->AllErrors().size(), 1u);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().text(), text);
    const auto* rec = first.error().payload<validate::ValidationError>();
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->ErrorName(), d->name() + "ValidationError");
    EXPECT_EQ(rec->Field(), "Name");
    EXPECT_EQ(rec->Reason(), reason);
  }
}

// Lengths count code points, never bytes; nothing is trimmed.
TEST(RoleValidation, NameLengths) {
  struct Case {
    std::string name;
    std::string value;
    bool create_ok;  // CreateRoleRequest and UpdateRoleRequest: 1 to 63
    bool lookup_ok;  // the five look-ups: at least 1
  };
  // The pairs sit on both sides of the limit. Ascii(62) plus the emoji is 62 + 1 = 63 runes in 66
  // bytes and still passes. A 0xff byte is not valid UTF-8 and counts as one rune, so 63 of them
  // pass and 64 fail for create and update.
  const Case cases[] = {
      {"empty", "", false, false},
      {"one blank", " ", true, true},
      {"one character", "a", true, true},
      {"63 characters", Ascii(63), true, true},
      {"64 characters", Ascii(64), false, true},
      {"63 three-byte characters (189 bytes)", Wide(63), true, true},
      {"64 three-byte characters", Wide(64), false, true},
      {"62 characters and a four-byte emoji", Ascii(62) + "\xf0\x9f\x98\x80", true, true},
      {"63 stray bytes count one each", std::string(63, '\xff'), true, true},
      {"64 stray bytes", std::string(64, '\xff'), false, true},
      {"a long look-up name", Ascii(1000), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One lambda serves the seven request types because it works through reflection. It therefore
    // needs a message with a string field called "name"; FindFieldByName returns null for others.
    auto check = [&](Message& m, bool ok, const std::string& reason) {
      SCOPED_TRACE(m.GetDescriptor()->name());
      // The value is stored in memory and never serialised here, so the cases with invalid UTF-8
      // reach the validator unchanged.
      m.GetReflection()->SetString(&m, m.GetDescriptor()->FindFieldByName("name"), c.value);
      const std::string want = ok ? "" : "invalid " + m.GetDescriptor()->name() + ".Name: " + reason;
      EXPECT_EQ(Text(validate::ValidateAll(&m)), want);
      EXPECT_EQ(Text(validate::Validate(&m)), want);
    };
    rl::CreateRoleRequest create;
    rl::UpdateRoleRequest update;
    check(create, c.create_ok, kName63);
    check(update, c.create_ok, kName63);
    rl::ListMembersByPlatformRoleRequest platform;
    rl::ListMembersFoldersByFolderRoleRequest folders;
    rl::ListMembersWorkspacesByWorkspaceRoleRequest workspaces;
    rl::CheckRoleNameRequest check_name;
    rl::GetRoleMemberCountRequest count;
    // The list type is spelled out because the addresses have five different pointer types, from
    // which no common element type would be deduced. The pointers refer to locals that outlive the
    // loop.
    for (Message* m : std::initializer_list<Message*>{&platform, &folders, &workspaces, &check_name, &count}) {
      check(*m, c.lookup_ok, kMin1);
    }
  }
}

TEST(RoleValidation, CreateRoleTextsInBothModes) {
  // The handler's own first check: an empty name next to permissions, one of
  // them empty. Permissions carry no rule, so the name is the only record.
  rl::CreateRoleRequest req;
  req.add_perms()->set_action("get");
  req.add_perms();
  req.add_perms()->set_qproduct(Ascii(500));
  req.set_scope(static_cast<rl::AuthScope>(99));  // the handler refuses this, not the rules
  const std::string text = "invalid CreateRoleRequest.Name: value length must be between 1 and 63 runes, inclusive";

  auto all = validate::ValidateAll(&req);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().text(), text);
  const auto* multi = all.error().payload<validate::MultiError>();
  ASSERT_NE(multi, nullptr);
  ASSERT_EQ(multi->AllErrors().size(), 1u);
  // Each collected entry is itself an error with its own payload, so the record is read from the
  // entry and not from the outer error.
  const auto* rec = multi->AllErrors()[0].payload<validate::ValidationError>();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Field(), "Name");
  EXPECT_EQ(rec->Cause(), nullptr);
  EXPECT_FALSE(rec->Key());
  EXPECT_EQ(rec->Error(), text);

  auto first = validate::Validate(&req);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), text);
  // Tells the two modes apart: the texts are equal, but stopping at the first failure yields the
  // bare record without the MultiError wrapper.
  EXPECT_EQ(first.error().payload<validate::MultiError>(), nullptr);
  ASSERT_NE(first.error().payload<validate::ValidationError>(), nullptr);
  EXPECT_EQ(first.error().payload<validate::ValidationError>()->ErrorName(), "CreateRoleRequestValidationError");

  rl::CheckRoleNameRequest check;
  EXPECT_EQ(Text(validate::Validate(&check)), "invalid CheckRoleNameRequest.Name: value length must be at least 1 runes");

  // Validation reads only.
  EXPECT_EQ(req.perms_size(), 3);
  EXPECT_EQ(req.name(), "");

  // A null message counts as valid in both modes, even for types whose empty value fails. The
  // casts supply the message type, which a plain nullptr does not have.
  EXPECT_EQ(Text(validate::ValidateAll(static_cast<const rl::CreateRoleRequest*>(nullptr))), "");
  EXPECT_EQ(Text(validate::Validate(static_cast<const rl::GetRoleMemberCountRequest*>(nullptr))), "");
}

// Requests without rules pass whatever their paging, search and enumeration
// fields hold; a valid name makes the two role writes pass with any content.
TEST(RoleValidation, RequestsThatPassWhateverTheyHold) {
  std::vector<std::pair<std::string, std::shared_ptr<Message>>> cases;
  // The tag argument fixes M. The type_identity_t around the last parameter keeps it out of
  // deduction, so a generic lambda can be converted to std::function once M is known.
  auto add = [&]<class M>(std::string name, std::type_identity<M>, std::type_identity_t<std::function<void(M&)>> fill) {
    auto m = std::make_shared<M>();
    // The message is filled at once, while its concrete type is known; after that only the base
    // pointer is kept.
    fill(*m);
    cases.emplace_back(std::move(name), std::move(m));
  };
  add("get role with empty name", std::type_identity<rl::GetRoleRequest>{}, [](auto&) {});
  add("delete role with empty name", std::type_identity<rl::DeleteRoleRequest>{}, [](auto&) {});
  add("list roles: odd paging and filters", std::type_identity<rl::ListRolesRequest>{}, [](auto& m) {
    m.set_page(0);
    m.set_page_size(-1);
    // Proto3 enumerations are open, so an undeclared number such as 7 stays in the field, and the
    // cast is how the test gets it in.
    m.set_role_type(static_cast<rl::QueryRoleType>(7));
    m.set_scope(static_cast<rl::QueryAuthScope>(-2));
  });
  add("folder role names: negative page", std::type_identity<rl::ListFolderRoleNamesRequest>{},
      [](auto& m) { m.set_page(-1); });
  add("workspace role names: long search", std::type_identity<rl::ListWorkspaceRoleNamesRequest>{},
      [](auto& m) { m.set_search(Ascii(1000)); });
  // This request does have a rule on its name. "admin" satisfies it, which leaves the odd paging
  // values as the only thing that could fail.
  add("platform members: any paging", std::type_identity<rl::ListMembersByPlatformRoleRequest>{}, [](auto& m) {
    m.set_name("admin");
    m.set_page(-5);
    m.set_page_size(0);
  });
  add("create: undeclared scope and empty permissions", std::type_identity<rl::CreateRoleRequest>{}, [](auto& m) {
    m.set_name("r");
    m.set_scope(static_cast<rl::AuthScope>(3));
    m.add_perms();
    m.add_perms();
  });
  add("update: 63 characters and long description", std::type_identity<rl::UpdateRoleRequest>{}, [](auto& m) {
    // Exactly the upper limit for the name, next to a description of 5000 runes or 15000 bytes,
    // which shows that the length limit stays with the name.
    m.set_name(Ascii(63));
    m.set_description(Wide(5000));
    m.add_perms()->set_resource_type("");
  });
  for (const auto& [name, m] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Text(validate::ValidateAll(m.get())), "");
    EXPECT_EQ(Text(validate::Validate(m.get())), "");
  }
}

// Responses only descend into embedded messages, none of which carries a
// rule, so they pass whatever they hold, however deep.
TEST(RoleValidation, ResponsesPassWhateverTheyHold) {
  rl::ListAllPermissionsResponse catalogue;
  for (int p = 0; p < 2; ++p) {
    auto* product = catalogue.add_qproduct_perms();
    // Only the first round sets the product, so the descent meets an embedded message that is
    // present and, in the second round, one that is absent.
    if (p == 0) product->mutable_qproduct();
    auto* scope = product->add_authscope_perms();
    scope->set_auth_scope(static_cast<rl::AuthScope>(9));
    auto* category = scope->add_category_perms();
    category->mutable_category()->set_name("");
    auto* resource = category->add_resource_perms();
    // Calling mutable_ is enough to make the embedded message present with default content, so
    // there is something to descend into.
    resource->mutable_resource_type();
    auto* action = resource->add_actions();
    action->mutable_action()->add_tips("");
    action->add_depend_perms();
    // A second action without its inner message, beside the first one that has it.
    resource->add_actions();
  }
  rl::GetRoleResponse role;
  role.set_type(static_cast<rl::globalRoleType>(5));
  auto* category = role.add_qproduct_perms()->add_category_perms();
  category->mutable_category();
  category->add_resource_perms()->add_actions()->set_name("");
  rl::ListRolesResponse roles;
  roles.add_items()->set_scope(static_cast<rl::AuthScope>(-1));
  roles.mutable_pagination()->set_total(-1);
  rl::ListFolderRoleNamesResponse folder_names;
  folder_names.add_items();
  folder_names.mutable_pagination();
  rl::ListWorkspaceRoleNamesResponse workspace_names;
  workspace_names.add_items()->set_name("");
  rl::ListMembersByPlatformRoleResponse members;
  members.add_items()->set_type("neither user nor group");
  rl::ListMembersFoldersByFolderRoleResponse folder_members;
  folder_members.add_items()->set_folder_id(-1);
  rl::ListMembersWorkspacesByWorkspaceRoleResponse workspace_members;
  workspace_members.add_items()->set_workspace_id(0);
  workspace_members.mutable_pagination()->set_page_size(-1);
  rl::GetRoleMemberCountResponse count;
  count.set_user_count(-1);

  // The base class pointers let one loop check nine response types. Each must pass in both modes,
  // and the trace names the type that did not.
  for (const Message* m : std::initializer_list<const Message*>{&catalogue, &role, &roles, &folder_names,
                                                                 &workspace_names, &members, &folder_members,
                                                                 &workspace_members, &count}) {
    SCOPED_TRACE(m->GetDescriptor()->name());
    EXPECT_EQ(Text(validate::ValidateAll(m)), "");
    EXPECT_EQ(Text(validate::Validate(m)), "");
  }
}

}  // namespace
}  // namespace orvane::role_validation_test
