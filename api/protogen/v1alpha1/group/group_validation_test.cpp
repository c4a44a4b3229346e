// The field rules of the group API as the handler applies them: which
// requests carry rules, the exact violation texts of Validate (first
// violation) and ValidateAll (every violation, in field order), and the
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

#include "api/protogen/v1alpha1/group/group.pb.h"
#include "pkg/validate/validate.h"
#include "validate/validate.pb.h"

namespace orvane::group_validation_test {
namespace {

namespace gr = v1alpha1::group;
using google::protobuf::Descriptor;
using google::protobuf::Message;

// Checks the group validation rules mostly through tables of cases, each a filled message with the
// violations it should cause. Make builds a case, and RunTable puts its message through
// ValidateAll and Validate and compares texts and error records. One test reads from the
// descriptors which fields carry rules, so a rule added or dropped is noticed even without a case
// for it. The reasons below are shared by the tables, while ExactTextsInBothModes spells out whole
// messages independently of them.
constexpr const char* kGte1 = "value must be greater than or equal to 1";
constexpr const char* kMin1 = "value length must be at least 1 runes";
// One text serves both ends of the range, so an empty name and a name of 65 characters are
// reported alike.
constexpr const char* kName64 = "value length must be between 1 and 64 runes, inclusive";
constexpr const char* kMax255 = "value length must be at most 255 runes";
// The blank before the bracket belongs to the text: the third allowed value is the empty string,
// and the values are separated by blanks.
constexpr const char* kType = "value must be in list [system custom ]";

// n characters of a three-byte script ("名", U+540D): 3n bytes.
std::string Wide(int n) {
  std::string s;
  // Each round adds one character of three bytes, so Wide(64) is 192 bytes long. A rule that
  // counted bytes would refuse it, which a test with ASCII text could not show.
  for (int i = 0; i < n; ++i) s += "\xe5\x90\x8d";
  return s;
}
// Characters and bytes agree here, which suits the cases just above a limit.
std::string Ascii(int n) { return std::string(static_cast<size_t>(n), 'a'); }

// Success becomes an empty string, so a result can be compared with a text or printed without
// checking it first.
std::string Text(const Result<void>& r) { return r ? "" : r.error().text(); }

struct Want {
  // The name as violations print it, in upper camel case: PageSize for the schema's page_size.
  std::string field;
  std::string reason;
};

struct Case {
  std::string name;
  // Shared ownership keeps Case copyable, which the braced lists of cases below need: a vector
  // built from such a list copies its elements.
  std::shared_ptr<Message> message;
  std::vector<Want> want;  // in the order ValidateAll reports them; empty when valid
};

// M is named by the caller. type_identity_t keeps fill out of template deduction, so a lambda, a
// generic one included, simply converts to the std::function. Leaving out want declares the
// message valid.
template <class M>
Case Make(std::string name, const std::type_identity_t<std::function<void(M&)>>& fill, std::vector<Want> want = {}) {
  auto m = std::make_shared<M>();
  fill(*m);
  return Case{std::move(name), std::move(m), std::move(want)};
}

// ValidateAll reports every expected record in order, its text joining theirs
// with "; "; Validate reports the first one alone, as a record.
void RunTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The schema name of the message prefixes each violation and also forms the names of the error
    // types checked below.
    const std::string msg = c.message->GetDescriptor()->name();
    auto all = validate::ValidateAll(c.message.get());
    auto first = validate::Validate(c.message.get());
    // A valid message has to pass in both modes; there is no error to look into, so the case ends
    // here.
    if (c.want.empty()) {
      EXPECT_TRUE(all) << Text(all);
      EXPECT_TRUE(first) << Text(first);
      continue;
    }
    std::vector<std::string> texts;
    std::string joined;
    for (const Want& w : c.want) {
      // For example, "invalid GroupRequest.Id: value length must be at least 1 runes". Each text
      // is kept on its own for the record check and added to the joined one.
      texts.push_back("invalid " + msg + "." + w.field + ": " + w.reason);
      // The separator goes in front of every text but the first, so a single violation stands
      // without one.
      joined += (joined.empty() ? "" : "; ") + texts.back();
    }
    // Needed before error() is read. A fatal failure returns from RunTable, so the cases after
    // this one are not run either.
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().text(), joined);
    // ValidateAll wraps its records in a MultiError even when there is only one, as in the case of
    // the 65-character name.
    const auto* multi = all.error().payload<validate::MultiError>();
    ASSERT_NE(multi, nullptr);
    EXPECT_EQ(multi->ErrorName(), msg + "MultiError");
    // Both lists are read with the same index below, so their sizes have to agree first.
    ASSERT_EQ(multi->AllErrors().size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      const auto* rec = multi->AllErrors()[i].payload<validate::ValidationError>();
      ASSERT_NE(rec, nullptr);
      EXPECT_EQ(rec->Field(), c.want[i].field);
      EXPECT_EQ(rec->Reason(), c.want[i].reason);
      // These violations come from plain fields, so a record has no underlying error and no key.
      EXPECT_EQ(rec->Cause(), nullptr);
      EXPECT_FALSE(rec->Key());
      EXPECT_EQ(rec->Error(), texts[i]);
    }
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().text(), texts.front());
    // Validate returns the violation itself, not a list with a single entry.
    EXPECT_EQ(first.error().payload<validate::MultiError>(), nullptr);
    const auto* rec = first.error().payload<validate::ValidationError>();
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->ErrorName(), msg + "ValidationError");
    EXPECT_EQ(rec->Field(), c.want.front().field);
  }
}

TEST(GroupValidation, ExactlyTheseRequestsCarryRules) {
  const std::map<std::string, std::vector<std::string>> want = {
      {"CreateGroupRequest", {"name", "description"}},
      {"ListGroupsRequest", {"page", "page_size"}},
      {"GroupRequest", {"id"}},
      {"GroupMembersRequest", {"id", "page", "page_size"}},
      {"AddUserToGroupRequest", {"id", "user_id"}},
      {"DeleteUserFromGroupRequest", {"id", "user_id"}},
      {"UpdateGroupRequest", {"id", "name", "description"}},
      {"ListGroupRolesRequest", {"id", "page", "page_size", "type"}},
      {"ListGroupSubjectRequest", {"id", "page", "page_size"}},
      {"UpdateGroupRolesRequest", {"id"}},
  };
  // Any message of the group schema would do as a way to its file.
  const auto* file = gr::GroupRequest::descriptor()->file();
  std::map<std::string, std::vector<std::string>> got;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    for (int f = 0; f < d->field_count(); ++f) {
      // The leading :: names the global namespace of the generated rule options, so a validate
      // namespace inside orvane is not picked instead. A message gets an entry only when one of
      // its fields has rules, so a response gaining a rule would also break the comparison.
      if (d->field(f)->options().HasExtension(::validate::rules)) got[d->name()].push_back(d->field(f)->name());
    }
  }
  EXPECT_EQ(got, want);
}

// Every message as it comes, empty: the requests report every rule an empty
// value breaks, in field order; the rest pass.
TEST(GroupValidation, EmptyMessagesOfEveryType) {
  // Description is absent because it has only an upper limit, and Type because the empty string is
  // one of its allowed values.
  const std::map<std::string, std::vector<Want>> fails = {
      {"CreateGroupRequest", {{"Name", kName64}}},
      {"ListGroupsRequest", {{"Page", kGte1}, {"PageSize", kGte1}}},
      {"GroupRequest", {{"Id", kMin1}}},
      {"GroupMembersRequest", {{"Id", kMin1}, {"Page", kGte1}, {"PageSize", kGte1}}},
      {"AddUserToGroupRequest", {{"Id", kMin1}, {"UserId", kMin1}}},
      {"DeleteUserFromGroupRequest", {{"Id", kMin1}, {"UserId", kMin1}}},
      {"UpdateGroupRequest", {{"Id", kMin1}, {"Name", kName64}}},
      {"ListGroupRolesRequest", {{"Id", kMin1}, {"Page", kGte1}, {"PageSize", kGte1}}},
      {"ListGroupSubjectRequest", {{"Id", kMin1}, {"Page", kGte1}, {"PageSize", kGte1}}},
      {"UpdateGroupRolesRequest", {{"Id", kMin1}}},
  };
  const auto* file = gr::GroupRequest::descriptor()->file();
  // A new message type has to be counted here, which is the moment to decide whether it belongs in
  // the table above.
  ASSERT_EQ(file->message_type_count(), 26);
  std::vector<Case> cases;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    // New() hands over a heap object that the shared pointer then owns; the prototype itself stays
    // with the factory.
    std::shared_ptr<Message> m(google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
    auto it = fails.find(d->name());
    // A type without an entry in fails gets an empty list, which RunTable takes to mean valid.
    // That applies to 16 of the 26 types.
    cases.push_back(Case{d->name(), m, it == fails.end() ? std::vector<Want>{} : it->second});
  }
  RunTable(cases);
}

TEST(GroupValidation, RulesOfEachRequest) {
  using Create = gr::CreateGroupRequest;
  using Update = gr::UpdateGroupRequest;
  using Roles = gr::ListGroupRolesRequest;
  // Fills in the fields an empty request would fail on, so the cases that start with it depend on
  // the type alone.
  auto roles = [](Roles& m) {
    m.set_id("g1");
    m.set_page(1);
    m.set_page_size(10);
  };
  // Limits are tried on both sides: 64 and 65 characters for a name, 255 and 256 for a
  // description. The stray bytes are not valid UTF-8, yet 64 of them pass, as each counts as one
  // character.
  std::vector<Case> cases = {
      // Names count code points, not bytes; an empty name has the range text.
      Make<Create>("create: 64 three-byte characters (192 bytes)", [](auto& m) { m.set_name(Wide(64)); }),
      Make<Create>("create: 65 characters", [](auto& m) { m.set_name(Ascii(65)); }, {{"Name", kName64}}),
      Make<Create>("create: 64 stray bytes count one each", [](auto& m) { m.set_name(std::string(64, '\xff')); }),
      Make<Create>("create: 255-character description", [](auto& m) {
        m.set_name("g");
        // 765 bytes but 255 characters, exactly at the limit.
        m.set_description(Wide(255));
      }),
      Make<Create>("create: 256-character description", [](auto& m) {
        // A valid name leaves the description as the only violation.
        m.set_name("g");
        m.set_description(Ascii(256));
      }, {{"Description", kMax255}}),
      Make<Create>("create: both broken", [](auto& m) { m.set_description(Ascii(256)); },
                   {{"Name", kName64}, {"Description", kMax255}}),

      Make<gr::ListGroupsRequest>("list: page 1 and size 1", [](auto& m) {
        m.set_page(1);
        m.set_page_size(1);
      }),
      Make<gr::ListGroupsRequest>("list: largest page", [](auto& m) {
        // The page rules have a lower bound only, so the largest int32 passes.
        m.set_page(INT32_MAX);
        m.set_page_size(INT32_MAX);
        // search carries no rule, so its length does not matter.
        m.set_search(Ascii(1000));
      }),
      Make<gr::ListGroupsRequest>("list: page -1 as 0", [](auto& m) {
        // Negative values break the same rule as zero and get the same text.
        m.set_page(-1);
        m.set_page_size(INT32_MIN);
      }, {{"Page", kGte1}, {"PageSize", kGte1}}),
      Make<gr::ListGroupsRequest>("list: only the size missing", [](auto& m) { m.set_page(3); },
                                  {{"PageSize", kGte1}}),

      Make<gr::GroupRequest>("group: one blank passes", [](auto& m) { m.set_id(" "); }),
      Make<gr::GroupMembersRequest>("members: complete", [](auto& m) {
        m.set_id("g1");
        m.set_page(1);
        m.set_page_size(1);
      }),
      Make<gr::GroupMembersRequest>("members: page 0", [](auto& m) {
        // Page stays unset, which for a scalar is the same as 0.
        m.set_id("g1");
        m.set_page_size(1);
      }, {{"Page", kGte1}}),
      Make<gr::AddUserToGroupRequest>("add: user missing", [](auto& m) { m.set_id("g1"); }, {{"UserId", kMin1}}),
      Make<gr::AddUserToGroupRequest>("add: complete", [](auto& m) {
        m.set_id("g1");
        m.set_user_id("u1");
      }),
      Make<gr::DeleteUserFromGroupRequest>("remove: group missing", [](auto& m) { m.set_user_id("u1"); },
                                           {{"Id", kMin1}}),

      Make<Update>("update: name required even for a description change", [](auto& m) {
        // An update has no partial form: the name is checked whether or not the client meant to
        // change it.
        m.set_id("g1");
        m.set_description("new");
      }, {{"Name", kName64}}),
      Make<Update>("update: empty description passes", [](auto& m) {
        m.set_id("g1");
        m.set_name("g");
      }),
      Make<Update>("update: every rule broken, in field order", [](auto& m) { m.set_description(Wide(300)); },
                   {{"Id", kMin1}, {"Name", kName64}, {"Description", kMax255}}),

      // The type is compared exactly against three texts, the empty one included.
      Make<Roles>("roles: empty type", roles),
      Make<Roles>("roles: system", [&](auto& m) {
        roles(m);
        m.set_type("system");
      }),
      Make<Roles>("roles: custom, authorized", [&](auto& m) {
        roles(m);
        m.set_type("custom");
        m.set_authorized(true);
      }),
      Make<Roles>("roles: admin", [&](auto& m) {
        roles(m);
        m.set_type("admin");
      }, {{"Type", kType}}),
      Make<Roles>("roles: System", [&](auto& m) {
        // The comparison is case-sensitive, so "System" is not "system".
        roles(m);
        m.set_type("System");
      }, {{"Type", kType}}),
      Make<Roles>("roles: internal, the stored text", [&](auto& m) {
        roles(m);
        m.set_type("internal");
      }, {{"Type", kType}}),
      Make<Roles>("roles: every rule broken", [](auto& m) { m.set_type(" "); },
                  {{"Id", kMin1}, {"Page", kGte1}, {"PageSize", kGte1}, {"Type", kType}}),

      Make<gr::ListGroupSubjectRequest>("subjects: page size -1", [](auto& m) {
        m.set_id("g1");
        m.set_page(1);
        m.set_page_size(-1);
      }, {{"PageSize", kGte1}}),
      Make<gr::UpdateGroupRolesRequest>("update roles: id and empty lists", [](auto& m) { m.set_id("g1"); }),
      Make<gr::UpdateGroupRolesRequest>("update roles: role names not examined", [](auto& m) {
        // Only the id is checked. Empty, repeated and very long role names all pass, so these
        // rules say nothing about the entries of either list.
        m.set_id("g1");
        m.add_add_roles("");
        m.add_add_roles("");
        m.add_remove_roles(Ascii(500));
      }),
      Make<gr::UpdateGroupRolesRequest>("update roles: no id", [](auto& m) { m.add_add_roles("admin"); },
                                        {{"Id", kMin1}}),
  };
  RunTable(cases);
}

TEST(GroupValidation, ExactTextsInBothModes) {
  // Untouched, so page and page_size are both 0 and both break their rule.
  gr::ListGroupsRequest list;
  EXPECT_EQ(Text(validate::ValidateAll(&list)),
            "invalid ListGroupsRequest.Page: value must be greater than or equal to 1; "
            "invalid ListGroupsRequest.PageSize: value must be greater than or equal to 1");
  // Stops at Page, the first field with a rule, and does not mention PageSize.
  EXPECT_EQ(Text(validate::Validate(&list)), "invalid ListGroupsRequest.Page: value must be greater than or equal to 1");

  gr::ListGroupRolesRequest roles;
  roles.set_id("g1");
  roles.set_page(1);
  roles.set_page_size(1);
  roles.set_type("admin");
  EXPECT_EQ(Text(validate::ValidateAll(&roles)), "invalid ListGroupRolesRequest.Type: value must be in list [system custom ]");

  gr::UpdateGroupRequest update;
  // With the id set, the missing name is all that remains; the empty description is within its
  // limit.
  update.set_id("g1");
  EXPECT_EQ(Text(validate::ValidateAll(&update)),
            "invalid UpdateGroupRequest.Name: value length must be between 1 and 64 runes, inclusive");

  // A null message counts as valid in both modes. The cast supplies the message type, which a bare
  // nullptr does not have.
  EXPECT_EQ(Text(validate::ValidateAll(static_cast<const gr::GroupRequest*>(nullptr))), "");
  EXPECT_EQ(Text(validate::Validate(static_cast<const gr::UpdateGroupRequest*>(nullptr))), "");
}

// Responses descend into their embedded messages, none of which has a rule.
TEST(GroupValidation, ResponsesPassWhateverTheyHold) {
  std::vector<Case> cases = {
      Make<gr::ListGroupsResponse>("groups", [](auto& m) {
        // A request with page -1 is refused, but Pagination itself has no rules, so the same value
        // passes in a response.
        m.mutable_pagination()->set_page(-1);
        m.add_items();
        // Far beyond the 64 characters a request may use; GroupInfo sets no limit of its own.
        m.add_items()->set_name(Ascii(500));
      }),
      Make<gr::GetGroupResponse>("group", [](auto& m) { m.mutable_group()->set_id(""); }),
      Make<gr::GroupMembersResponse>("members", [](auto& m) {
        m.mutable_pagination()->set_page_size(0);
        m.add_items()->set_email("not an address");
      }),
      Make<gr::ListGroupRolesResponse>("roles", [](auto& m) {
        m.mutable_pagination()->set_total(-1);
        // The list of allowed types belongs to the request, and RoleInfo takes any text.
        m.add_items()->set_type("neither");
      }),
      Make<gr::ListGroupSubjectResponse>("subjects", [](auto& m) {
        m.add_items();
        // Creates an embedded message that is present but empty, which is different from leaving
        // pagination unset.
        m.mutable_pagination();
      }),
  };
  RunTable(cases);
}

}  // namespace
}  // namespace orvane::group_validation_test
