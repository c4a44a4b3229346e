// The field rules of the LDAP federation API as the handlers apply them:
// required texts, the value lists and constants (exact and case-sensitive,
// some letting the empty text through), the UUID rule with its cause, the
// combined texts in both modes, and the messages without rules.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api/protogen/v1alpha2/ldap/ldap.pb.h"
#include "pkg/validate/validate.h"
#include "validate/validate.pb.h"

namespace orvane::ldap_validation_test {
namespace {

namespace ld = v1alpha2::ldap;
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Runs the validator over messages that are correct except for chosen fields and compares the
// exact error texts. Valid builds a passing message by reflection, Set spoils one field of it by
// name, and CheckFieldCases repeats this for lists of good and bad values in both validation
// modes. One test scans the schema for the fields that carry rules, another combines several
// failures, and the last runs messages that have to pass. The texts below are shared by all of
// them, so a changed wording is updated in one place.
constexpr const char* kMin1 = "value length must be at least 1 runes";
// Reason and cause in one text, as the error prints them. The error record keeps the two apart,
// which the UUID test checks at its end.
constexpr const char* kUuid = "value must be a valid UUID | caused by: invalid uuid format";
// Shared by the setting, which requires a value, and the two test requests, which also accept an
// empty one. The text is the same in both cases and does not mention the empty value.
constexpr const char* kTls = "value must be in list [false true]";
constexpr const char* kEditMode = "value must be in list [READ_ONLY WRITABLE]";
constexpr const char* kTruststore = "value must be in list [ldapsOnly always never]";
constexpr const char* kCn = "value must equal cn";
// In the canonical lower-case form. The UUID test derives most of its bad values from it by adding
// or removing characters.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Turns success into the empty text, so one comparison covers both outcomes and a surprising error
// is printed in full by the failed check.
std::string Text(const Result<void>& r) { return r ? "" : r.error().text(); }

// Any message of the schema leads to the file descriptor that lists them all; the choice of
// CreateLdapRequest has no further meaning.
const google::protobuf::FileDescriptor* File() { return ld::CreateLdapRequest::descriptor()->file(); }

// A valid message of the named type: every field that a rule requires filled.
std::unique_ptr<Message> Valid(const std::string& name) {
  // Keyed by field name and shared by all message types, so a name must have one value that suits
  // each message using it. Fields whose rules accept the empty text, such as edit_mode, action and
  // component_id, are absent and stay empty. A new required field needs an entry here, or the
  // baseline check in CheckFieldCases fails.
  static const std::map<std::string, std::string> values = {
      {"id", kId},          {"ldap_id", kId},          {"name", "corp"},
      {"start_tls", "true"}, {"users_dn", "ou=users"}, {"bind_dn", "cn=admin"},
      {"user_object_classes", "person"},               {"connection_url", "ldap://dir:389"},
      {"group_dn", "ou=groups"},                       {"group_object_classes", "groupOfNames"},
      {"group_name_ldap_attribute", "cn"},
  };
  const Descriptor* d = File()->FindMessageTypeByName(name);
  // A check that does not stop the test, because the stopping kind needs a function that returns
  // nothing.
  EXPECT_NE(d, nullptr) << name;
  // New() makes a separate message on the heap that belongs to the caller; the prototype itself
  // stays with the factory and must not be changed or freed.
  std::unique_ptr<Message> m(google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    auto it = values.find(f->name());
    // SetString may be used on text fields alone and aborts the program on another type, hence the
    // type test beside the name lookup.
    if (it != values.end() && f->type() == FieldDescriptor::TYPE_STRING) m->GetReflection()->SetString(m.get(), f, it->second);
  }
  return m;
}

// Takes the schema name, such as "users_dn", not the camel-case name seen in the error texts. The
// assertion leaves this function only; the caller goes on with its message unchanged.
void Set(Message& m, const std::string& field, const std::string& value) {
  const FieldDescriptor* f = m.GetDescriptor()->FindFieldByName(field);
  ASSERT_NE(f, nullptr) << field;
  m.GetReflection()->SetString(&m, f, value);
}

// Compares whole sets, so both a rule that disappeared and a rule that was added fail. It shows
// where rules are, not what they demand; the tests below do that.
TEST(LdapValidation, RulesSitOnTheseFieldsOnly) {
  std::set<std::string> got;
  for (int i = 0; i < File()->message_type_count(); ++i) {
    const Descriptor* d = File()->message_type(i);
    for (int f = 0; f < d->field_count(); ++f) {
      // Looks for the presence of the rules option on the field. The entry uses schema names, for
      // example "UpdateLdapGroupRequest.ldap_id".
      if (d->field(f)->options().HasExtension(::validate::rules)) got.insert(d->name() + "." + d->field(f)->name());
    }
  }
  std::set<std::string> want;
  // Create and update have the same six rules on the setting. The other fields of the setting,
  // among them vendor and connection_url, have none.
  for (const char* f : {"name", "start_tls", "users_dn", "bind_dn", "user_object_classes", "edit_mode"}) {
    want.insert(std::string("CreateLdapRequest.") + f);
    want.insert(std::string("UpdateLdapRequest.") + f);
  }
  // The update also has to name the federation it changes; create has no id field.
  want.insert("UpdateLdapRequest.id");
  for (const char* m : {"TestLdapConnectionRequest", "TestLdapAuthenticationRequest"}) {
    for (const char* f : {"action", "start_tls", "use_truststore_spi", "component_id"}) want.insert(std::string(m) + "." + f);
  }
  // The two test requests differ in what they require: one needs the address to connect to, the
  // other the name to log in with. The field that one requires is free in the other.
  want.insert("TestLdapConnectionRequest.connection_url");
  want.insert("TestLdapAuthenticationRequest.bind_dn");
  // GetLdapRequest is not in this list although it has an id too: its id is free text.
  for (const char* m : {"SyncUsersRequest", "DeleteLdapRequest", "GetLdapGroupRequest"}) want.insert(std::string(m) + ".id");
  for (const char* f : {"id", "group_dn", "group_object_classes", "group_name_ldap_attribute"}) {
    want.insert(std::string("CreateLdapGroupRequest.") + f);
  }
  for (const char* f : {"ldap_id", "id", "group_dn", "group_object_classes", "group_name_ldap_attribute"}) {
    want.insert(std::string("UpdateLdapGroupRequest.") + f);
  }
  for (const char* m : {"DeleteLdapGroupRequest", "SyncLdapGroupsRequest"}) {
    want.insert(std::string(m) + ".ldap_id");
    want.insert(std::string(m) + ".id");
  }
  EXPECT_EQ(got, want);
}

// One field at a time in an otherwise valid message.
struct FieldCase {
  // The rows run against each message named here, so these messages must share the field and its
  // rule.
  std::vector<std::string> messages;
  // The schema name; the error text gets its camel-case form.
  std::string field;
  std::vector<std::string> pass;
  std::vector<std::string> fail;
  // Expected for each value in `fail`. Rows without failing values leave it empty, and it is then
  // not used.
  std::string reason;
};

void CheckFieldCases(const std::vector<FieldCase>& cases) {
  for (const FieldCase& c : cases) {
    for (const std::string& message : c.messages) {
      // Builds a fresh message for each value, so no value sees what an earlier one left behind.
      auto check = [&](const std::string& value, bool ok) {
        SCOPED_TRACE(message + "." + c.field + " = \"" + value + "\"");
        auto m = Valid(message);
        // Proves the baseline first: once this passes, an error after Set can come from the
        // changed field alone. A failed assertion leaves this lambda and the loops go on with the
        // next value.
        ASSERT_EQ(Text(validate::ValidateAll(m.get())), "");
        Set(*m, c.field, value);
        // For start_tls = "yes" in a create request this gives "invalid
        // CreateLdapRequest.StartTls: value must be in list [false true]".
        const std::string want =
            ok ? "" : "invalid " + message + "." + validate::GoCamelCase(c.field) + ": " + c.reason;
        // With a single failure the two modes must give the same text, because there is nothing to
        // join.
        EXPECT_EQ(Text(validate::ValidateAll(m.get())), want);
        EXPECT_EQ(Text(validate::Validate(m.get())), want);
      };
      for (const auto& v : c.pass) check(v, true);
      for (const auto& v : c.fail) check(v, false);
    }
  }
}

// The rows with an empty `fail` list pin fields that are deliberately free, next to the request
// where the same field is required. A space counts as a character, so " " is a valid name but not
// a valid edit mode.
TEST(LdapValidation, RequiredTextsListsAndConstants) {
  // Split by rule rather than by topic: the messages within a group treat the listed fields alike,
  // while start_tls must be given in the first group and may be empty in the second.
  const std::vector<std::string> federation = {"CreateLdapRequest", "UpdateLdapRequest"};
  const std::vector<std::string> tests = {"TestLdapConnectionRequest", "TestLdapAuthenticationRequest"};
  const std::vector<std::string> groups = {"CreateLdapGroupRequest", "UpdateLdapGroupRequest"};
  CheckFieldCases({
      // At least one character, counted in code points; no trimming.
      {federation, "name", {" ", "\xe5\x90\x8d", "a"}, {""}, kMin1},
      {federation, "users_dn", {"x"}, {""}, kMin1},
      {federation, "bind_dn", {"x"}, {""}, kMin1},
      {federation, "user_object_classes", {"inetOrgPerson, organizationalPerson"}, {""}, kMin1},
      {federation, "bind_credential", {""}, {}, ""},
      {federation, "connection_url", {""}, {}, ""},
      {{"TestLdapConnectionRequest"}, "connection_url", {"ldaps://dir"}, {""}, kMin1},
      {{"TestLdapConnectionRequest"}, "bind_dn", {""}, {}, ""},
      {{"TestLdapAuthenticationRequest"}, "bind_dn", {"cn=a"}, {""}, kMin1},
      {{"TestLdapAuthenticationRequest"}, "connection_url", {""}, {}, ""},
      {groups, "group_dn", {"x"}, {""}, kMin1},
      {groups, "group_object_classes", {"x"}, {""}, kMin1},
      // Lists: exact and case-sensitive; empty fails where the rule does not let it through.
      {federation, "start_tls", {"false", "true"}, {"", "True", "TRUE", "yes", " true", "true "}, kTls},
      {tests, "start_tls", {"", "false", "true"}, {"yes", "True", "1"}, kTls},
      {federation, "edit_mode", {"", "READ_ONLY", "WRITABLE"}, {"read_only", "Writable", "UNSYNCED", " "}, kEditMode},
      {tests, "use_truststore_spi", {"", "ldapsOnly", "always", "never"}, {"ldapsonly", "LDAPSONLY", "Always", "none"},
       kTruststore},
      // Constants: each test admits its own kind or nothing.
      {{"TestLdapConnectionRequest"}, "action", {"", "testConnection"}, {"testAuthentication", "testconnection", " "},
       "value must equal testConnection"},
      {{"TestLdapAuthenticationRequest"}, "action", {"", "testAuthentication"}, {"testConnection", "TestAuthentication"},
       "value must equal testAuthentication"},
      {groups, "group_name_ldap_attribute", {"cn"}, {"", "CN", "Cn", "ou", "uid", " cn", "cn "}, kCn},
  });
}

// The whole text must be five hyphen-joined groups of 8, 4, 4, 4 and 12
// hexadecimal digits of either case; any version and variant digit.
TEST(LdapValidation, UuidFields) {
  // The last value has f as its version digit and 0 as its variant digit, which a check tied to
  // one UUID version would refuse.
  const std::vector<std::string> pass = {
      kId, "0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8FAD5b-d9cb-469F-a165-70867728950e",
      "00000000-0000-0000-0000-000000000000", "ffffffff-ffff-ffff-ffff-ffffffffffff",
      "0f8fad5b-d9cb-f69f-0165-70867728950e"};
  // The empty text has to stay first, because the component_id list further down is made by
  // dropping the first element. The brace, URN and unhyphenated forms are here because common UUID
  // parsers accept them.
  const std::vector<std::string> fail = {
      "",
      "not-a-uuid",
      std::string("{") + kId + "}",
      std::string("urn:uuid:") + kId,
      "0f8fad5bd9cb469fa16570867728950e",
      std::string(kId) + "\n",
      std::string(kId) + " ",
      std::string(" ") + kId,
      "0f8fad5b-d9cb-469f-a165-70867728950",    // one digit short
      "0f8fad5b-d9cb-469f-a165-70867728950e0",  // one digit long
      "0f8fad5g-d9cb-469f-a165-70867728950e",   // not hexadecimal
      "0f8fad5-bd9cb-469f-a165-70867728950e",   // hyphen out of place
  };
  // These eight messages are the ones with a rule on id, and ldap_id occurs in the three that
  // address a group inside a federation.
  CheckFieldCases({
      {{"UpdateLdapRequest", "SyncUsersRequest", "DeleteLdapRequest", "GetLdapGroupRequest", "CreateLdapGroupRequest",
        "UpdateLdapGroupRequest", "DeleteLdapGroupRequest", "SyncLdapGroupsRequest"},
       "id",
       pass,
       fail,
       kUuid},
      {{"UpdateLdapGroupRequest", "DeleteLdapGroupRequest", "SyncLdapGroupsRequest"}, "ldap_id", pass, fail, kUuid},
  });
  // component_id lets the empty text through.
  std::vector<std::string> component_pass = pass;
  // The empty text moves from the failing to the passing values; the rest of both lists is
  // unchanged.
  component_pass.push_back("");
  // Skips the leading empty text of `fail`. Without this it would be expected to pass and to fail
  // at once.
  std::vector<std::string> component_fail(fail.begin() + 1, fail.end());
  CheckFieldCases({{{"TestLdapConnectionRequest", "TestLdapAuthenticationRequest"}, "component_id", component_pass,
                    component_fail, kUuid}});

  // The record carries the cause as an error of its own.
  ld::SyncUsersRequest req;
  // One character is enough to break the rule, and id is the only field of this message, so there
  // is one failure to look at.
  req.set_id("x");
  auto r = validate::Validate(&req);
  // Has to stop the test on success, since r.error() below needs a failed result.
  ASSERT_FALSE(r);
  const auto* rec = r.error().payload<validate::ValidationError>();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->ErrorName(), "SyncUsersRequestValidationError");
  EXPECT_EQ(rec->Field(), "Id");
  // The reason alone, without the "| caused by" part that the printed error adds from Cause().
  EXPECT_EQ(rec->Reason(), "value must be a valid UUID");
  ASSERT_NE(rec->Cause(), nullptr);
  EXPECT_EQ(rec->Cause()->text(), "invalid uuid format");
  EXPECT_FALSE(rec->Key());
}

// Several failures: ValidateAll joins them in field-number order, Validate
// gives the first.
TEST(LdapValidation, CombinedTextsInBothModes) {
  // Takes the camel-case field name as it is, unlike CheckFieldCases, which converts the schema
  // name.
  auto invalid = [](const std::string& message, const std::string& field, const std::string& reason) {
    return "invalid " + message + "." + field + ": " + reason;
  };
  struct Case {
    std::string name;
    std::function<std::unique_ptr<Message>()> make;
    // In the order of the field numbers, and never empty: the last check of the loop reads the
    // first entry.
    std::vector<std::pair<std::string, std::string>> failures;  // field, reason
  };
  // Rows start either from an empty message, where each required field fails, or from Valid, where
  // just the fields they spoil do.
  const std::vector<Case> cases = {
      {"empty create: edit mode adds nothing", [] { return std::make_unique<ld::CreateLdapRequest>(); },
       {{"Name", kMin1}, {"StartTls", kTls}, {"UsersDn", kMin1}, {"BindDn", kMin1}, {"UserObjectClasses", kMin1}}},
      {"empty update: the id first", [] { return std::make_unique<ld::UpdateLdapRequest>(); },
       {{"Id", kUuid},
        {"Name", kMin1},
        {"StartTls", kTls},
        {"UsersDn", kMin1},
        {"BindDn", kMin1},
        {"UserObjectClasses", kMin1}}},
      {"update with a bad id and an empty name",
       [] {
         // Two of the required fields are spoiled, and id has number 1, so it is reported before
         // name.
         auto m = Valid("UpdateLdapRequest");
         Set(*m, "id", "A");
         Set(*m, "name", "");
         return m;
       },
       {{"Id", kUuid}, {"Name", kMin1}}},
      {"create: start_tls empty only",
       [] {
         // One failure on purpose: ValidateAll must still wrap it in a MultiError, here with a
         // single entry and no "; " in the text.
         auto m = Valid("CreateLdapRequest");
         Set(*m, "start_tls", "");
         return m;
       },
       {{"StartTls", kTls}}},
      {"create: bad edit mode after the required texts",
       [] {
         // start_tls is set so that it drops out of the list. edit_mode is field 13 and
         // user_object_classes field 8, which puts the edit mode last.
         auto m = std::make_unique<ld::CreateLdapRequest>();
         m->set_start_tls("true");
         m->set_edit_mode("read_only");
         return m;
       },
       {{"Name", kMin1}, {"UsersDn", kMin1}, {"BindDn", kMin1}, {"UserObjectClasses", kMin1}, {"EditMode", kEditMode}}},
      {"empty connection test", [] { return std::make_unique<ld::TestLdapConnectionRequest>(); },
       {{"ConnectionUrl", kMin1}}},
      {"empty authentication test", [] { return std::make_unique<ld::TestLdapAuthenticationRequest>(); },
       {{"BindDn", kMin1}}},
      {"connection test, every rule broken",
       [] {
         // connection_url stays empty and so breaks its rule as well. The action is the one that
         // belongs to the authentication test, and a connection test must refuse it.
         auto m = std::make_unique<ld::TestLdapConnectionRequest>();
         m->set_action("testAuthentication");
         m->set_start_tls("yes");
         m->set_use_truststore_spi("sometimes");
         m->set_component_id("c");
         return m;
       },
       {{"ConnectionUrl", kMin1},
        {"Action", "value must equal testConnection"},
        {"StartTls", kTls},
        {"UseTruststoreSpi", kTruststore},
        {"ComponentId", kUuid}}},
      {"authentication test: bind DN (field 1) before the later rules",
       [] {
         // Setting an empty text is the same as not setting the field, and connection_url has no
         // rule in this message. bind_dn fails because it was left out.
         auto m = std::make_unique<ld::TestLdapAuthenticationRequest>();
         m->set_connection_url("");
         m->set_action("testConnection");
         return m;
       },
       {{"BindDn", kMin1}, {"Action", "value must equal testAuthentication"}}},
      {"group: empty DN and upper-case attribute",
       [] {
         // Two failures on top of valid values; the attribute must be exactly "cn", so "CN" fails
         // although it differs in case alone.
         auto m = Valid("CreateLdapGroupRequest");
         Set(*m, "group_dn", "");
         Set(*m, "group_name_ldap_attribute", "CN");
         return m;
       },
       {{"GroupDn", kMin1}, {"GroupNameLdapAttribute", kCn}}},
      {"empty group update", [] { return std::make_unique<ld::UpdateLdapGroupRequest>(); },
       {{"LdapId", kUuid}, {"Id", kUuid}, {"GroupDn", kMin1}, {"GroupObjectClasses", kMin1},
        {"GroupNameLdapAttribute", kCn}}},
      {"group delete checks the federation id it does not use",
       [] {
         // Just the group id is given, so the missing federation id is the one failure.
         auto m = std::make_unique<ld::DeleteLdapGroupRequest>();
         m->set_id(kId);
         return m;
       },
       {{"LdapId", kUuid}}},
      {"empty group sync", [] { return std::make_unique<ld::SyncLdapGroupsRequest>(); },
       {{"LdapId", kUuid}, {"Id", kUuid}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = c.make();
    const std::string message = m->GetDescriptor()->name();
    std::string joined;
    // Builds the expected text with "; " between failures and none at the ends: "invalid
    // UpdateLdapRequest.Id: ...; invalid UpdateLdapRequest.Name: ...".
    for (const auto& [field, reason] : c.failures) joined += (joined.empty() ? "" : "; ") + invalid(message, field, reason);

    auto all = validate::ValidateAll(m.get());
    // Stops the test if the message passes, because the error is read right after.
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().text(), joined);
    // The joined text is for people; code that needs the separate failures takes them from this
    // payload.
    const auto* multi = all.error().payload<validate::MultiError>();
    ASSERT_NE(multi, nullptr);
    EXPECT_EQ(multi->ErrorName(), message + "MultiError");
    // The sizes must agree before the loop below uses one index for both lists.
    ASSERT_EQ(multi->AllErrors().size(), c.failures.size());
    for (size_t i = 0; i < c.failures.size(); ++i) {
      const auto* rec = multi->AllErrors()[i].payload<validate::ValidationError>();
      ASSERT_NE(rec, nullptr);
      EXPECT_EQ(rec->Field(), c.failures[i].first);
      EXPECT_EQ(rec->ErrorName(), message + "ValidationError");
    }
    // The other mode returns the first failure by itself, with no separator and no later fields.
    EXPECT_EQ(Text(validate::Validate(m.get())), invalid(message, c.failures[0].first, c.failures[0].second));
  }
}

// Messages without rules, and fields without rules, pass whatever they hold.
TEST(LdapValidation, MessagesAndFieldsWithoutRules) {
  // Starts from valid messages, so what is tested is the odd values put into the free fields.
  auto create = Valid("CreateLdapRequest");
  auto* c = static_cast<ld::CreateLdapRequest*>(create.get());
  // Seven has no name in the vendor enumeration, and the negative number below has none either.
  // The validator accepts both, so a handler that turns the vendor into a name has to deal with an
  // undeclared number.
  c->set_vendor(static_cast<ld::LdapVendor>(7));
  // The periods and timeouts are plain text to the validator: it checks neither that they are
  // numbers nor their sign.
  c->set_full_sync_period("-1");
  c->set_read_timeout("soon");
  auto update = Valid("UpdateLdapRequest");
  static_cast<ld::UpdateLdapRequest*>(update.get())->set_vendor(static_cast<ld::LdapVendor>(-2));

  // Reading by id accepts text that is no UUID, unlike deleting or syncing. The response below
  // holds a start_tls that a request could not carry, since responses have no rules.
  ld::GetLdapRequest get;
  get.set_id("not-a-uuid");
  ld::GetLdapResponse answer;
  answer.set_id("x");
  answer.set_start_tls("maybe");
  ld::ListLdapsResponse list;
  // One element with an unknown vendor and one left empty, so the list is tried with contents and
  // not just bare.
  list.add_items()->set_vendor("neither");
  list.add_items();

  // Holds plain pointers that own nothing; the messages live in the variables above and in
  // `empties` until the test ends.
  std::vector<const Message*> cases = {create.get(), update.get(), &get, &answer, &list};
  // Every message without rules, empty.
  const std::set<std::string> ruled = {"CreateLdapRequest",      "UpdateLdapRequest",     "TestLdapConnectionRequest",
                                       "TestLdapAuthenticationRequest", "SyncUsersRequest", "DeleteLdapRequest",
                                       "GetLdapGroupRequest",    "CreateLdapGroupRequest", "UpdateLdapGroupRequest",
                                       "DeleteLdapGroupRequest", "SyncLdapGroupsRequest"};
  // Owns the messages that `cases` points to. When this vector grows it moves the owning pointers,
  // not the messages, so addresses already taken stay valid.
  std::vector<std::unique_ptr<Message>> empties;
  for (int i = 0; i < File()->message_type_count(); ++i) {
    const Descriptor* d = File()->message_type(i);
    // Skips the messages with rules, most of which would fail when empty.
    if (ruled.count(d->name())) continue;
    empties.emplace_back(google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
    cases.push_back(empties.back().get());
  }
  // The schema has 27 messages, 11 of them with rules, which leaves 16. A new message without
  // rules changes this number, and a new one with rules has to be added to `ruled`.
  EXPECT_EQ(empties.size(), 16u);  // the 15 without rules and ListLdapsResponse, whose elements have none
  // Both modes are tried on the five filled messages and the sixteen empty ones.
  for (const Message* m : cases) {
    SCOPED_TRACE(m->GetDescriptor()->name());
    EXPECT_EQ(Text(validate::ValidateAll(m)), "");
    EXPECT_EQ(Text(validate::Validate(m)), "");
  }
}

}  // namespace
}  // namespace orvane::ldap_validation_test
