// The field rules of the user API as the handlers apply them: which fields
// carry a rule, the texts of every rule in both modes and their order, the
// limits of lengths, numbers and list sizes, the e-mail and UUID checks, and
// the responses that only descend into embedded messages.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api/protogen/v1alpha1/user/user.pb.h"
#include "pkg/validate/validate.h"
#include "validate/validate.pb.h"

namespace orvane::user_validation_test {
namespace {

namespace us = v1alpha1::user;
using google::protobuf::Descriptor;
using google::protobuf::Message;

// Reason texts are matched character by character in the tests below, so a changed word in a
// rule's message fails them. The messages say "runes", meaning code points.
constexpr const char* kMin1 = "value length must be at least 1 runes";
constexpr const char* kGte1 = "value must be greater than or equal to 1";
// Unlike the two texts above, this one holds both halves of a violation: the rule's reason, then
// the separator " | caused by: " and the text of the underlying error.
constexpr const char* kUuid = "value must be a valid UUID | caused by: invalid uuid format";
// This text stops right after the separator, so each use has to append the cause, for example
// "mail: no address".
constexpr const char* kEmail = "value must be a valid email address | caused by: ";

// n characters of a three-byte script ("名", U+540D): 3n bytes.
std::string Wide(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\xe5\x90\x8d";
  return s;
}
// The count must not be negative: the cast would turn -1 into the largest size_t value, and the
// string constructor would throw.
std::string Ascii(int n, char c = 'a') { return std::string(static_cast<size_t>(n), c); }

// Success becomes an empty text, so one EXPECT_EQ covers both outcomes: comparing with "" demands
// a pass, and comparing with a message demands that exact failure.
std::string Text(const Result<void>& r) { return r ? "" : r.error().text(); }

// Builds the text of a single violation. The field is given in its CamelCase form, not as the
// proto name: V("ListUsersRequest", "PageSize", kGte1) gives "invalid ListUsersRequest.PageSize:
// value must be greater than or equal to 1", although the schema calls the field page_size.
std::string V(const std::string& message, const std::string& field, const std::string& reason) {
  return "invalid " + message + "." + field + ": " + reason;
}

// Makes an empty message of a type known only by its descriptor. The prototype belongs to the
// factory and must not be deleted, while the object from its New() belongs to the caller, hence
// the unique_ptr. The generated factory knows only types compiled into the program.
std::unique_ptr<Message> New(const Descriptor* d) {
  return std::unique_ptr<Message>(google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

// Any message of the schema would lead to the same file descriptor; ListUsersRequest is just the
// handle used to reach it.
const google::protobuf::FileDescriptor* File() { return us::ListUsersRequest::descriptor()->file(); }

TEST(UserValidation, RulesSitOnTheseFieldsOnly) {
  // Entries use proto field names in snake_case, unlike the violation texts. Because this is a
  // set, the order of lines does not matter, but the comparison works both ways: a rule added to
  // the schema without an entry here fails, and so does an entry whose rule is gone.
  const std::set<std::string> want = {
      "ListUsersRequest.page_size",        "ListUsersRequest.page",
      "CheckUserEmailRequest.username",    "CreateUserRequest.name",
      "CreateUserRequest.password",        "CreateUserWithoutPasswordRequest.name",
      "UpdateUserRequest.email",           "UpdateUserRequest.description",
      "SetUserPasswordRequest.password",   "ListUserGroupsRequest.id",
      "ListUserGroupsRequest.page",        "ListUserRolesRequest.id",
      "ListUserRolesRequest.page",         "ListUserRolesRequest.page_size",
      "ListUserSubjectRequest.id",         "ListUserSubjectRequest.page",
      "ListUserSubjectRequest.page_size",  "UpdateUserRolesRequest.id",
      "ListUserAccessTokensRequest.id",    "CreateUserAccessTokenRequest.id",
      "DeleteUserAccessTokenRequest.id",   "DeleteUserAccessTokenRequest.aid",
      "ListUsersSSHPublicKeysRequest.user_ids", "GetUserCertifyInfoRequest.id",
      "UpdateUserCertifyRequest.user_id",  "UpdateUserCertifyRequest.cert_name",
      "UpdateUserCertifyRequest.cert_no",
  };
  std::set<std::string> got;
  // The walk takes top-level messages only. Nested types, such as the entry type protobuf
  // generates for a map field, are not entered.
  for (int i = 0; i < File()->message_type_count(); ++i) {
    const Descriptor* d = File()->message_type(i);
    for (int f = 0; f < d->field_count(); ++f) {
      // The extension's presence shows that a field carries some rule, not which one or how it is
      // applied. The limits and texts are checked by the tests further down.
      if (d->field(f)->options().HasExtension(::validate::rules)) got.insert(d->name() + "." + d->field(f)->name());
    }
  }
  EXPECT_EQ(got, want);
}

// Every message of the package as it comes, empty: the violations in rule
// order under ValidateAll, the first alone under Validate, nothing for the
// rest.
TEST(UserValidation, EmptyMessagesOfEveryType) {
  // A message type without an entry must pass when empty. ListUsersRequest lists just PageSize,
  // because page accepts 0 as the low end of its range, and UpdateUserRequest is absent because an
  // empty e-mail is not checked and its description has only an upper limit. Within an entry the
  // order of the texts counts.
  const std::map<std::string, std::vector<std::string>> want = {
      {"ListUsersRequest", {V("ListUsersRequest", "PageSize", kGte1)}},
      {"CheckUserEmailRequest", {V("CheckUserEmailRequest", "Username", std::string(kEmail) + "mail: no address")}},
      {"CreateUserRequest", {V("CreateUserRequest", "Name", kMin1), V("CreateUserRequest", "Password", kMin1)}},
      {"CreateUserWithoutPasswordRequest",
       {V("CreateUserWithoutPasswordRequest", "Name", "value length must be between 1 and 63 runes, inclusive")}},
      {"SetUserPasswordRequest", {V("SetUserPasswordRequest", "Password", kMin1)}},
      {"ListUserGroupsRequest", {V("ListUserGroupsRequest", "Id", kMin1), V("ListUserGroupsRequest", "Page", kGte1)}},
      {"ListUserRolesRequest",
       {V("ListUserRolesRequest", "Id", kMin1), V("ListUserRolesRequest", "Page", kGte1),
        V("ListUserRolesRequest", "PageSize", kGte1)}},
      {"ListUserSubjectRequest",
       {V("ListUserSubjectRequest", "Id", kMin1), V("ListUserSubjectRequest", "Page", kGte1),
        V("ListUserSubjectRequest", "PageSize", kGte1)}},
      {"UpdateUserRolesRequest", {V("UpdateUserRolesRequest", "Id", kMin1)}},
      {"ListUserAccessTokensRequest", {V("ListUserAccessTokensRequest", "Id", kUuid)}},
      {"CreateUserAccessTokenRequest", {V("CreateUserAccessTokenRequest", "Id", kUuid)}},
      {"DeleteUserAccessTokenRequest",
       {V("DeleteUserAccessTokenRequest", "Id", kUuid), V("DeleteUserAccessTokenRequest", "Aid", kUuid)}},
      {"ListUsersSSHPublicKeysRequest",
       {V("ListUsersSSHPublicKeysRequest", "UserIds", "value must contain between 1 and 1000 items, inclusive")}},
      {"GetUserCertifyInfoRequest", {V("GetUserCertifyInfoRequest", "Id", kUuid)}},
      {"UpdateUserCertifyRequest",
       {V("UpdateUserCertifyRequest", "UserId", kMin1), V("UpdateUserCertifyRequest", "CertName", kMin1),
        V("UpdateUserCertifyRequest", "CertNo", kMin1)}},
  };
  // A message type added to or removed from the schema stops the test here, so the number and,
  // where the empty message fails, the table above have to be updated together.
  ASSERT_EQ(File()->message_type_count(), 50);
  // Counts the types that were found in the table. The comparison after the loop then catches an
  // entry whose name matches no message: the lookup would never reach it, and its expectations
  // would silently go untested.
  int failing = 0;
  for (int i = 0; i < File()->message_type_count(); ++i) {
    const Descriptor* d = File()->message_type(i);
    SCOPED_TRACE(d->name());
    auto m = New(d);
    auto all = validate::ValidateAll(m.get());
    auto first = validate::Validate(m.get());
    auto it = want.find(d->name());
    if (it == want.end()) {
      EXPECT_TRUE(all) << Text(all);
      EXPECT_TRUE(first) << Text(first);
      continue;
    }
    ++failing;
    const std::vector<std::string>& texts = it->second;
    std::string joined;
    // ValidateAll joins its violations with "; " and puts nothing before the first. For
    // CreateUserRequest the expected text is the Name violation, "; ", then the Password
    // violation.
    for (const auto& t : texts) joined += (joined.empty() ? "" : "; ") + t;
    // ASSERT rather than EXPECT, since the next lines read the error, which a passing result does
    // not have. It ends the whole test, so later message types are not looked at after such a
    // failure.
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().text(), joined);
    // The error carries a typed payload, and asking for a type it does not hold yields null.
    // ValidateAll wraps its findings in a MultiError even when there is one violation, as for
    // SetUserPasswordRequest.
    const auto* multi = all.error().payload<validate::MultiError>();
    ASSERT_NE(multi, nullptr);
    EXPECT_EQ(multi->ErrorName(), d->name() + "MultiError");
    // The sizes must agree before the loop below indexes AllErrors() by positions taken from
    // texts.
    ASSERT_EQ(multi->AllErrors().size(), texts.size());
    for (size_t k = 0; k < texts.size(); ++k) {
      const auto* rec = multi->AllErrors()[k].payload<validate::ValidationError>();
      ASSERT_NE(rec, nullptr);
      EXPECT_EQ(rec->Error(), texts[k]);
      EXPECT_EQ(rec->ErrorName(), d->name() + "ValidationError");
      EXPECT_FALSE(rec->Key());
    }
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().text(), texts.front());
    // Validate returns the bare first violation without the MultiError wrapper, so code that
    // handles both modes has to look for two payload types.
    EXPECT_EQ(first.error().payload<validate::MultiError>(), nullptr);
    ASSERT_NE(first.error().payload<validate::ValidationError>(), nullptr);
  }
  EXPECT_EQ(failing, static_cast<int>(want.size()));
}

TEST(UserValidation, ListUsersPagingTextsInBothModes) {
  us::ListUsersRequest req;
  req.set_page_size(0);
  // Both fields are one step outside their limits: page_size is 0 where 1 is the least, and page
  // is 1001 where 1000 is the most. ValidateAll therefore has two violations to put in order, and
  // Validate must stop at the page size.
  req.set_page(1001);
  const std::string size = "invalid ListUsersRequest.PageSize: value must be greater than or equal to 1";
  const std::string page = "invalid ListUsersRequest.Page: value must be inside range [0, 1000]";
  EXPECT_EQ(Text(validate::ValidateAll(&req)), size + "; " + page);
  EXPECT_EQ(Text(validate::Validate(&req)), size);
  auto first = validate::Validate(&req);
  const auto* rec = first.error().payload<validate::ValidationError>();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Field(), "PageSize");
  EXPECT_EQ(rec->Reason(), "value must be greater than or equal to 1");
  // A plain comparison has no underlying error, so the cause is null. The e-mail rule differs: its
  // record carries the parser's or host check's error as cause.
  EXPECT_EQ(rec->Cause(), nullptr);
  // Validation reads only; an absent message passes.
  EXPECT_EQ(req.page(), 1001);
  // The cast gives the null pointer a concrete message type. The empty text means the call
  // returned success.
  EXPECT_EQ(Text(validate::ValidateAll(static_cast<const us::ListUsersRequest*>(nullptr))), "");
}

// Integer rules compare the signed 32-bit value.
TEST(UserValidation, IntegerLimits) {
  // Two flags are needed because the two rules disagree at both ends: 0 is inside the range [0,
  // 1000] but below 1, while 1001 is outside the range but satisfies the lower bound. The negative
  // values would slip through an unsigned comparison, where -1 reads as 4294967295.
  struct Case {
    int32_t value;
    bool page_range_ok;  // ListUsersRequest.page: 0 to 1000
    bool at_least_1_ok;  // every other paging rule
  } cases[] = {
      {INT32_MIN, false, false}, {-1, false, false}, {0, true, false},       {1, true, true},
      {1000, true, true},        {1001, false, true}, {INT32_MAX, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    us::ListUsersRequest users;
    // The field not under test is held at 1, which both kinds of rule accept, so any violation
    // reported must come from the other field. The two halves of this block swap the roles.
    users.set_page_size(1);
    users.set_page(c.value);
    EXPECT_EQ(Text(validate::ValidateAll(&users)),
              c.page_range_ok ? "" : V("ListUsersRequest", "Page", "value must be inside range [0, 1000]"));
    users.set_page(1);
    users.set_page_size(c.value);
    EXPECT_EQ(Text(validate::ValidateAll(&users)), c.at_least_1_ok ? "" : V("ListUsersRequest", "PageSize", kGte1));

    const std::string gte = c.at_least_1_ok ? "" : kGte1;
    us::ListUserGroupsRequest groups;
    groups.set_id("u");
    groups.set_page(c.value);
    // The page size gets the same value as the page. For -1 both fields hold -1, yet the expected
    // text names Page alone, which shows that page_size is not checked in this request.
    groups.set_page_size(c.value);  // no rule here
    EXPECT_EQ(Text(validate::ValidateAll(&groups)), c.at_least_1_ok ? "" : V("ListUserGroupsRequest", "Page", gte));
    us::ListUserRolesRequest roles;
    roles.set_id("u");
    roles.set_page(1);
    roles.set_page_size(c.value);
    EXPECT_EQ(Text(validate::ValidateAll(&roles)), c.at_least_1_ok ? "" : V("ListUserRolesRequest", "PageSize", gte));
    us::ListUserSubjectRequest subjects;
    subjects.set_id("u");
    subjects.set_page(c.value);
    subjects.set_page_size(1);
    EXPECT_EQ(Text(validate::ValidateAll(&subjects)), c.at_least_1_ok ? "" : V("ListUserSubjectRequest", "Page", gte));
  }
}

// Lengths count code points, never bytes; nothing is trimmed.
TEST(UserValidation, TextLengths) {
  // Each value is run against three different rules, so each row needs three outcomes. A value may
  // pass one and fail another: 64 characters are fine for the description but one too many for the
  // name.
  struct Case {
    std::string name;
    std::string value;
    bool min1_ok;
    bool name63_ok;         // CreateUserWithoutPasswordRequest.name: 1 to 63
    bool description_ok;    // UpdateUserRequest.description: at most 255
  };
  // The rows separate code points from other units. 63 three-byte characters take 189 bytes and
  // still fit a limit of 63. The last row has 254 characters plus one emoji: 255 code points,
  // which fits, though it is 258 bytes and would be 256 units in UTF-16. An invalid byte such as
  // 0xff counts as one.
  const Case cases[] = {
      {"empty", "", false, false, true},
      {"one blank", " ", true, true, true},
      {"63 three-byte characters (189 bytes)", Wide(63), true, true, true},
      {"64 characters", Ascii(64), true, false, true},
      {"64 three-byte characters", Wide(64), true, false, true},
      {"63 stray bytes count one each", std::string(63, '\xff'), true, true, true},
      {"255 three-byte characters", Wide(255), true, false, true},
      {"256 characters", Ascii(256), true, false, false},
      {"254 characters and a four-byte emoji", Ascii(254) + "\xf0\x9f\x98\x80", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    us::CreateUserWithoutPasswordRequest without;
    without.set_name(c.value);
    EXPECT_EQ(Text(validate::ValidateAll(&without)),
              c.name63_ok ? ""
                          : V("CreateUserWithoutPasswordRequest", "Name",
                              "value length must be between 1 and 63 runes, inclusive"));
    us::UpdateUserRequest update;
    // The e-mail stays empty and so goes unchecked, which leaves the description as the one field
    // of this request that can fail.
    update.set_description(c.value);
    EXPECT_EQ(Text(validate::ValidateAll(&update)),
              c.description_ok ? "" : V("UpdateUserRequest", "Description", "value length must be at most 255 runes"));

    // The at-least-one rules, each on its own field of a request otherwise valid.
    us::CreateUserRequest create;
    create.set_name(c.value);
    create.set_password("p");
    us::SetUserPasswordRequest password;
    password.set_password(c.value);
    us::UpdateUserRolesRequest roles;
    roles.set_id(c.value);
    us::UpdateUserCertifyRequest certify;
    certify.set_user_id("u");
    certify.set_cert_name("n");
    certify.set_cert_no(c.value);
    // The table pairs each request with the field that received the test value. The pointers refer
    // to locals of this loop round, so the array must not outlive it. All other ruled fields were
    // given a one-letter value above.
    const std::pair<Message*, std::string> min1[] = {
        {&create, "Name"}, {&password, "Password"}, {&roles, "Id"}, {&certify, "CertNo"}};
    for (const auto& [m, field] : min1) {
      const std::string msg = m->GetDescriptor()->name();
      EXPECT_EQ(Text(validate::ValidateAll(m)), c.min1_ok ? "" : V(msg, field, kMin1)) << msg;
    }
  }
}

// The e-mail check on CheckUserEmailRequest.username, and on
// UpdateUserRequest.email, where an empty value is not checked.
TEST(UserValidation, EmailCheck) {
  const std::string label63 = Ascii(63, 'b');
  // Labels of 63, 63 and 61 bytes plus two dots make 189. With a 64-byte local part and the at
  // sign the address is 64 + 1 + 189 = 254 bytes, exactly the limit. Appending one "c" gives 255
  // bytes while the last label is only 62 long, so the total length is the sole limit broken.
  const std::string domain189 = label63 + "." + label63 + "." + Ascii(61, 'c');  // 189 bytes
  struct Case {
    std::string name;
    std::string value;
    std::string cause;  // "" passes; a text ending in '*' is a prefix of the parser's text
  };
  const Case cases[] = {
      {"bare address", "a@example.com", ""},
      {"display name and angle brackets", "Alice Example <alice@example.com>", ""},
      {"quoted display name", "\"Example, Alice\" <alice@example.com>", ""},
      {"upper-case host", "a@EXAMPLE.COM", ""},
      {"single-label host", "a@localhost", ""},
      {"63-byte label", "a@" + label63 + ".com", ""},
      {"64-byte local part", Ascii(64) + "@example.com", ""},
      {"254-byte address", Ascii(64) + "@" + domain189, ""},
      {"empty", "", "mail: no address"},
      {"no at sign", "example.com", "mail: *"},
      {"host ending in a dot", "a@example.com.", "mail: *"},
      {"two dots in a row", "a@example..com", "mail: *"},
      {"two addresses", "a@x.com, b@y.com", "mail: *"},
      {"display name with a bad address inside", "Alice <a@-x.com>", "hostname parts cannot begin with hyphens"},
      {"64-byte label", "a@" + Ascii(64, 'b') + ".com", "hostname part must be non-empty and cannot exceed 63 characters"},
      {"label starting with a hyphen", "a@-x.com", "hostname parts cannot begin with hyphens"},
      {"label ending with a hyphen", "a@x-.com", "hostname parts cannot end with hyphens"},
      {"hyphen first wins over a bad character", "a@-x_y.com", "hostname parts cannot begin with hyphens"},
      {"underscore in the host", "a@x_y.com",
       "hostname parts can only contain alphanumeric characters or hyphens, got \"_\""},
      {"quoted local part holding an at sign", "\"a@b\"@example.com",
       "hostname parts can only contain alphanumeric characters or hyphens, got \"@\""},
      {"domain literal", "a@[127.0.0.1]", "hostname parts can only contain alphanumeric characters or hyphens, got \"[\""},
      {"65-byte local part", Ascii(65) + "@example.com", "email address local phrase cannot exceed 64 characters"},
      {"255-byte address", Ascii(64) + "@" + domain189 + "c", "email addresses cannot exceed 254 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    us::CheckUserEmailRequest check;
    check.set_username(c.value);
    us::UpdateUserRequest update;
    update.set_email(c.value);
    // The list type is spelled out because the two pointers have different types, from which a
    // bare braced list could not deduce a common one.
    for (Message* m : std::initializer_list<Message*>{&check, &update}) {
      const std::string msg = m->GetDescriptor()->name();
      SCOPED_TRACE(msg);
      const std::string field = msg == "CheckUserEmailRequest" ? "Username" : "Email";
      std::string got = Text(validate::ValidateAll(m));
      // An empty value splits the two requests: UpdateUserRequest must accept it, while
      // CheckUserEmailRequest goes on to expect "mail: no address".
      if (c.cause.empty() || (c.value.empty() && msg == "UpdateUserRequest")) {
        EXPECT_EQ(got, "");
        continue;
      }
      const std::string head = V(msg, field, kEmail);
      // The star is cut off before comparing, so "mail: *" demands only that the cause begins with
      // "mail: ". The parser's exact wording after that is left open, whereas the other causes
      // must match in full.
      if (c.cause.ends_with('*')) {
        EXPECT_TRUE(got.starts_with(head + c.cause.substr(0, c.cause.size() - 1))) << got;
      } else {
        EXPECT_EQ(got, head + c.cause);
      }
      // The cause is the check's own error.
      auto first = validate::Validate(m);
      ASSERT_FALSE(first);
      const auto* rec = first.error().payload<validate::ValidationError>();
      ASSERT_NE(rec, nullptr);
      ASSERT_NE(rec->Cause(), nullptr);
      EXPECT_EQ(rec->Reason(), "value must be a valid email address");
      // Ties the two modes together: the text rebuilt from the cause in Validate's record must
      // equal the whole text that ValidateAll gave, which holds because each of these requests has
      // a single violation.
      EXPECT_EQ(head + rec->Cause()->text(), got);
    }
  }
}

// The UUID check on every id that carries it.
TEST(UserValidation, UuidCheck) {
  // Just the 36-character form with hyphens passes, with hex digits in either case. The other
  // common spellings, without hyphens, in braces or with the urn prefix, are refused. "groups
  // shifted" still has 36 characters and four hyphens, so counting them is not enough; their
  // positions matter. A trailing line break is refused as well.
  struct Case {
    std::string name;
    std::string value;
    bool ok;
  } cases[] = {
      {"lower case", "123e4567-e89b-12d3-a456-426614174000", true},
      {"upper case", "123E4567-E89B-12D3-A456-426614174000", true},
      {"mixed case", "123e4567-E89b-12D3-a456-426614174ABC", true},
      {"all zero", "00000000-0000-0000-0000-000000000000", true},
      {"empty", "", false},
      {"no hyphens", "123e4567e89b12d3a456426614174000", false},
      {"braces", "{123e4567-e89b-12d3-a456-426614174000}", false},
      {"urn prefix", "urn:uuid:123e4567-e89b-12d3-a456-426614174000", false},
      {"trailing line break", "123e4567-e89b-12d3-a456-426614174000\n", false},
      {"surrounding blank", " 123e4567-e89b-12d3-a456-426614174000", false},
      {"non-hex digit", "123e4567-e89b-12d3-a456-42661417400g", false},
      {"groups shifted", "123e456-7e89b-12d3-a456-426614174000", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    us::ListUserAccessTokensRequest list;
    list.set_id(c.value);
    us::CreateUserAccessTokenRequest create;
    create.set_id(c.value);
    us::GetUserCertifyInfoRequest certify;
    certify.set_id(c.value);
    for (Message* m : std::initializer_list<Message*>{&list, &create, &certify}) {
      const std::string msg = m->GetDescriptor()->name();
      EXPECT_EQ(Text(validate::ValidateAll(m)), c.ok ? "" : V(msg, "Id", kUuid)) << msg;
    }
    // Both ids of a token deletion, each on its own, then together.
    const std::string good = "123e4567-e89b-12d3-a456-426614174000";
    us::DeleteUserAccessTokenRequest del;
    // With a well-formed id, a malformed aid is the only thing left to report. The next step puts
    // the bad value into both, where Id must come before Aid and Validate must stop at Id.
    del.set_id(good);
    del.set_aid(c.value);
    EXPECT_EQ(Text(validate::ValidateAll(&del)), c.ok ? "" : V("DeleteUserAccessTokenRequest", "Aid", kUuid));
    del.set_id(c.value);
    EXPECT_EQ(Text(validate::ValidateAll(&del)),
              c.ok ? "" : V("DeleteUserAccessTokenRequest", "Id", kUuid) + "; " + V("DeleteUserAccessTokenRequest", "Aid", kUuid));
    EXPECT_EQ(Text(validate::Validate(&del)), c.ok ? "" : V("DeleteUserAccessTokenRequest", "Id", kUuid));
  }
}

TEST(UserValidation, UserIdsCountThenEveryElement) {
  const std::string good = "123e4567-e89b-12d3-a456-426614174000";
  const std::string count = V("ListUsersSSHPublicKeysRequest", "UserIds", "value must contain between 1 and 1000 items, inclusive");
  // A bad element is reported under the field name with its zero-based index: element(2) speaks of
  // UserIds[2], the third id.
  auto element = [](int i) { return V("ListUsersSSHPublicKeysRequest", "UserIds[" + std::to_string(i) + "]", kUuid); };
  struct Case {
    std::string name;
    int size;
    // Each index must be below size, because the ids are overwritten in place after the list is
    // filled.
    std::vector<int> bad;  // indexes of malformed ids
    std::string all;
    std::string first;
  };
  // A wrong count does not stop ValidateAll from checking the elements: 1001 ids with a bad third
  // one give the count violation and then UserIds[2]. Validate returns the count alone. With five
  // ids of which two are bad, the count is fine and the elements are reported in index order.
  const Case cases[] = {
      {"none", 0, {}, count, count},
      {"one", 1, {}, "", ""},
      {"1000", 1000, {}, "", ""},
      {"1001", 1001, {}, count, count},
      {"1001, the third malformed", 1001, {2}, count + "; " + element(2), count},
      {"two malformed", 5, {1, 4}, element(1) + "; " + element(4), element(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    us::ListUsersSSHPublicKeysRequest req;
    // The same UUID is added each time, so the 1000 row also shows that repeated ids are accepted.
    for (int i = 0; i < c.size; ++i) req.add_user_ids(good);
    for (int i : c.bad) req.set_user_ids(i, "not-a-uuid");
    EXPECT_EQ(Text(validate::ValidateAll(&req)), c.all);
    EXPECT_EQ(Text(validate::Validate(&req)), c.first);
  }
}

// Requests pass whatever their unruled fields hold.
TEST(UserValidation, UnruledFieldsAcceptAnything) {
  const std::string uuid = "123e4567-e89b-12d3-a456-426614174000";
  // The vector owns messages of different types through the common base class, so one loop at the
  // end can run both modes on all of them. Each block fills the ruled fields with valid values and
  // the others with odd ones.
  std::vector<std::unique_ptr<Message>> cases;
  {
    auto m = std::make_unique<us::ListUserGroupsRequest>();
    m->set_id("u");
    m->set_page(1);
    m->set_page_size(-1);
    m->set_search(Wide(5000));
    cases.push_back(std::move(m));
  }
  {
    auto m = std::make_unique<us::ListUserRolesRequest>();
    m->set_id("u");
    m->set_page(1);
    m->set_page_size(1);
    m->set_type("neither");
    m->set_authorized(true);
    cases.push_back(std::move(m));
  }
  {
    auto m = std::make_unique<us::UpdateUserRequest>();  // id, flag and names carry no rule
    m->set_enabled(true);
    m->set_firstname(Ascii(1000));
    cases.push_back(std::move(m));
  }
  {
    auto m = std::make_unique<us::CreateUserRequest>();
    m->set_name("n");
    m->set_password("encrypted:AAAA");
    // The limit of 255 belongs to the description in UpdateUserRequest. The field of the same name
    // in this request has no rule, so 5000 characters pass.
    m->set_description(Ascii(5000));
    cases.push_back(std::move(m));
  }
  {
    auto m = std::make_unique<us::UpdateUserRolesRequest>();
    m->set_id("u");
    // The doubled prefix is right: the field is add_roles, and protobuf puts its own add_ before
    // the names of repeated fields. The element is empty, and empty role entries pass.
    m->add_add_roles("");
    m->add_remove_roles("");
    cases.push_back(std::move(m));
  }
  {
    auto m = std::make_unique<us::CreateUserAccessTokenRequest>();
    // The id must be a real UUID here, since this request does check it; only the expiry text is
    // meant to be odd.
    m->set_id(uuid);
    m->set_expired_at("not a number");
    cases.push_back(std::move(m));
  }
  {
    auto m = std::make_unique<us::VerifyUserSSHPublicKeyRequest>();
    // The explicit length of 2 keeps the leading zero byte. Built from the literal alone, the
    // string would end at that byte and be empty.
    m->set_public_key(std::string("\x00\xff", 2));
    cases.push_back(std::move(m));
  }
  {
    auto m = std::make_unique<us::UpdateUserCertifyRequest>();  // any subject number passes
    m->set_user_id("u");
    m->set_cert_name("n");
    m->set_cert_no("1");
    m->set_subject(static_cast<us::CertifySubject>(42));
    cases.push_back(std::move(m));
  }
  for (const auto& m : cases) {
    SCOPED_TRACE(m->GetDescriptor()->name());
    EXPECT_EQ(Text(validate::ValidateAll(m.get())), "");
    EXPECT_EQ(Text(validate::Validate(m.get())), "");
  }
}

// Responses only descend into embedded messages, none of which carries a
// rule, so they pass whatever they hold.
TEST(UserValidation, ResponsesPassWhateverTheyHold) {
  us::ListUsersResponse users;
  users.add_items();
  // The same kind of text would be refused in UpdateUserRequest.email; inside a response item it
  // is not checked.
  users.add_items()->set_email("not an address");
  users.mutable_pagination()->set_page(-1);
  us::ListUserGroupsResponse groups;
  groups.add_items();
  groups.mutable_pagination();
  us::ListUserRolesResponse roles;
  roles.add_items()->set_type("");
  us::ListUserSubjectResponse subjects;
  subjects.add_items();
  us::ListUserAccessTokensResponse tokens;
  tokens.add_items()->set_id("not a uuid");
  // The two statements below fill the map through operator[], which creates a missing entry. The
  // second one has no further effect than that: it leaves an entry with an empty key and an empty
  // value for the validation to descend into.
  us::ListUsersSSHPublicKeysResponse keys;
  (*keys.mutable_values())["not a uuid"].add_values()->set_expired_at("garbage");
  (*keys.mutable_values())[""];
  us::UserSSHKeys user_keys;
  user_keys.add_values();
  us::GetUserCertifyInfoResponse certify;
  certify.set_id_card("");
  for (const Message* m : std::initializer_list<const Message*>{&users, &groups, &roles, &subjects, &tokens, &keys,
                                                                 &user_keys, &certify}) {
    SCOPED_TRACE(m->GetDescriptor()->name());
    EXPECT_EQ(Text(validate::ValidateAll(m)), "");
    EXPECT_EQ(Text(validate::Validate(m)), "");
  }
}

}  // namespace
}  // namespace orvane::user_validation_test
