// The field rules of the current-user API as the handlers apply them: which
// fields carry a rule, their texts in both modes and their order, the length
// limits counted in code points, the e-mail and UUID checks, and the messages
// that pass whatever they hold.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api/protogen/v1alpha1/currentuser/currentuser.pb.h"
#include "pkg/validate/validate.h"
#include "validate/validate.pb.h"

namespace orvane::currentuser_validation_test {
namespace {

namespace cu = v1alpha1::currentuser;
using google::protobuf::Descriptor;
using google::protobuf::Message;

// These texts are compared whole with what the validator returns, so a changed word, comma or
// space in a rule's message fails the tests. "Runes" here are code points, not bytes.
constexpr const char* kMin1 = "value length must be at least 1 runes";
constexpr const char* kName125 = "value length must be between 1 and 125 runes, inclusive";
constexpr const char* kUuid = "value must be a valid UUID | caused by: invalid uuid format";
// This ends right after "caused by: " because the cause differs by input, so callers append it, as
// in kEmail plus "mail: no address". kUuid can carry its cause inside because the tests expect the
// same one for each bad id.
constexpr const char* kEmail = "value must be a valid email address | caused by: ";

// n characters of a three-byte script ("名", U+540D): 3n bytes.
std::string Wide(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\xe5\x90\x8d";
  return s;
}
// The cast matches the count-and-fill constructor, which takes an unsigned size. A negative n
// would turn into a huge count and throw, so callers must pass zero or more.
std::string Ascii(int n, char c = 'a') { return std::string(static_cast<size_t>(n), c); }

// Success becomes the empty string, so a single EXPECT_EQ can cover both outcomes, and a failed
// comparison prints the violation that was found.
std::string Text(const Result<void>& r) { return r ? "" : r.error().text(); }

// Builds the full text of one violation. V("DeleteAccessTokenRequest", "Id", kUuid) gives "invalid
// DeleteAccessTokenRequest.Id: value must be a valid UUID | caused by: invalid uuid format". The
// field is spelled as the validator reports it, "NewPassword", not as the proto file has it,
// "new_password".
std::string V(const std::string& message, const std::string& field, const std::string& reason) {
  return "invalid " + message + "." + field + ": " + reason;
}

// Any message declared in the same proto file would serve as the way in; the tests only need the
// file descriptor in order to walk its messages.
const google::protobuf::FileDescriptor* File() { return cu::UpdateEmailRequest::descriptor()->file(); }

TEST(CurrentUserValidation, RulesSitOnTheseFieldsOnly) {
  // Names here use the proto spelling, since they are compared with descriptor names. Being a set,
  // the table says nothing about order; the order of violations is checked by the tests that
  // follow.
  const std::set<std::string> want = {
      "UpdateEmailRequest.email",          "UpdatePasswordRequest.password",
      "CreateAccessTokenRequest.name",     "DeleteAccessTokenRequest.id",
      "SetCurrentUserPasswordRequest.new_password", "CreateSSHKeyRequest.ssh_key_name",
      "CreateSSHKeyRequest.public_key",    "UpdateSSHKeyRequest.ssh_key_name",
      "UpdateSSHKeyRequest.public_key",    "CertifyInitRequest.cert_name",
      "CertifyInitRequest.cert_no",        "UpdatePhoneRequest.phone",
      "UpdatePhoneRequest.country_code",   "UpdatePhoneRequest.verification_code",
  };
  std::set<std::string> got;
  // This walks the top-level messages of the file; message_type does not list types nested inside
  // another message.
  for (int i = 0; i < File()->message_type_count(); ++i) {
    const Descriptor* d = File()->message_type(i);
    for (int f = 0; f < d->field_count(); ++f) {
      // Only the presence of the option is tested, not what the rule says. A rule with changed
      // limits still passes here and has to be caught by the tests on texts and lengths.
      if (d->field(f)->options().HasExtension(::validate::rules)) got.insert(d->name() + "." + d->field(f)->name());
    }
  }
  // Equality works both ways: a rule added to an unlisted field fails, and so does a listed field
  // that has lost its rule.
  EXPECT_EQ(got, want);
}

// Every message of the package as it comes, empty: the violations in rule
// order under ValidateAll (a multi-error even for one), the first alone as a
// record under Validate, nothing for the rest.
TEST(CurrentUserValidation, EmptyMessagesOfEveryType) {
  // Keys are message names, and a message without an entry is expected to pass when empty. The
  // order inside each vector matters, because the texts are joined in that order and the front one
  // is what Validate must return.
  const std::map<std::string, std::vector<std::string>> want = {
      {"UpdateEmailRequest", {V("UpdateEmailRequest", "Email", std::string(kEmail) + "mail: no address")}},
      {"UpdatePasswordRequest", {V("UpdatePasswordRequest", "Password", kMin1)}},
      {"CreateAccessTokenRequest", {V("CreateAccessTokenRequest", "Name", kName125)}},
      {"DeleteAccessTokenRequest", {V("DeleteAccessTokenRequest", "Id", kUuid)}},
      {"SetCurrentUserPasswordRequest", {V("SetCurrentUserPasswordRequest", "NewPassword", kMin1)}},
      {"CreateSSHKeyRequest",
       {V("CreateSSHKeyRequest", "SshKeyName", kMin1), V("CreateSSHKeyRequest", "PublicKey", kMin1)}},
      {"UpdateSSHKeyRequest",
       {V("UpdateSSHKeyRequest", "SshKeyName", kMin1), V("UpdateSSHKeyRequest", "PublicKey", kMin1)}},
      {"CertifyInitRequest", {V("CertifyInitRequest", "CertName", kMin1), V("CertifyInitRequest", "CertNo", kMin1)}},
      {"UpdatePhoneRequest",
       {V("UpdatePhoneRequest", "Phone", kMin1), V("UpdatePhoneRequest", "CountryCode", kMin1),
        V("UpdatePhoneRequest", "VerificationCode", kMin1)}},
  };
  // A message added to or removed from the proto file stops the test here, so the table gets
  // looked at before the count is changed.
  ASSERT_EQ(File()->message_type_count(), 38);
  int failing = 0;
  for (int i = 0; i < File()->message_type_count(); ++i) {
    const Descriptor* d = File()->message_type(i);
    SCOPED_TRACE(d->name());
    // New() on the prototype creates an empty instance through reflection and hands ownership to
    // the caller, hence the unique_ptr. This lets the loop cover types it never names.
    std::unique_ptr<Message> m(google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
    auto all = validate::ValidateAll(m.get());
    auto first = validate::Validate(m.get());
    auto it = want.find(d->name());
    if (it == want.end()) {
      EXPECT_TRUE(all) << Text(all);
      EXPECT_TRUE(first) << Text(first);
      continue;
    }
    // Counted so that the check after the loop can notice a table key that matches no message, for
    // instance after a rename. Such a key would otherwise never be looked up and its expectations
    // would be silently skipped.
    ++failing;
    const std::vector<std::string>& texts = it->second;
    std::string joined;
    // Violations are joined by "; " with no separator in front of the first. For
    // CertifyInitRequest the result is the CertName text, "; ", then the CertNo text.
    for (const auto& t : texts) joined += (joined.empty() ? "" : "; ") + t;
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().text(), joined);
    // payload gives a null pointer when the error carries another kind of record, so the result is
    // asserted before it is dereferenced.
    const auto* multi = all.error().payload<validate::MultiError>();
    ASSERT_NE(multi, nullptr);
    EXPECT_EQ(multi->ErrorName(), d->name() + "MultiError");
    // The sizes must agree before the loop below, which indexes AllErrors() by the positions of
    // texts; hence ASSERT and not EXPECT.
    ASSERT_EQ(multi->AllErrors().size(), texts.size());
    for (size_t k = 0; k < texts.size(); ++k) {
      const auto* rec = multi->AllErrors()[k].payload<validate::ValidationError>();
      ASSERT_NE(rec, nullptr);
      EXPECT_EQ(rec->Error(), texts[k]);
      EXPECT_FALSE(rec->Key());
    }
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().text(), texts.front());
    // Validate must return the plain record, not a multi-error holding one item, so callers can
    // tell the two modes apart by payload type.
    EXPECT_EQ(first.error().payload<validate::MultiError>(), nullptr);
    const auto* rec = first.error().payload<validate::ValidationError>();
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->ErrorName(), d->name() + "ValidationError");
  }
  EXPECT_EQ(failing, static_cast<int>(want.size()));
}

TEST(CurrentUserValidation, UpdatePhoneRecordsInFieldOrder) {
  cu::UpdatePhoneRequest req;
  auto all = validate::ValidateAll(&req);
  ASSERT_FALSE(all);
  const auto* multi = all.error().payload<validate::MultiError>();
  ASSERT_NE(multi, nullptr);
  std::vector<std::string> fields;
  for (const auto& e : multi->AllErrors()) {
    const auto* rec = e.payload<validate::ValidationError>();
    ASSERT_NE(rec, nullptr);
    // Reason() is the bare rule text, without the "invalid Message.Field: " prefix that Error()
    // puts in front. Length rules have no underlying cause, unlike the e-mail and UUID checks.
    EXPECT_EQ(rec->Reason(), kMin1);
    EXPECT_EQ(rec->Cause(), nullptr);
    fields.push_back(rec->Field());
  }
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(fields, (std::vector<std::string>{"Phone", "CountryCode", "VerificationCode"}));
  // Filling the first leaves the other two; validation reads only.
  req.set_phone("138");
  // With phone set, the first violation in field order is now CountryCode, so that is also what
  // Validate reports on the next check.
  EXPECT_EQ(Text(validate::ValidateAll(&req)),
            V("UpdatePhoneRequest", "CountryCode", kMin1) + "; " + V("UpdatePhoneRequest", "VerificationCode", kMin1));
  EXPECT_EQ(Text(validate::Validate(&req)), V("UpdatePhoneRequest", "CountryCode", kMin1));
  EXPECT_EQ(req.country_code(), "");
  // A null message yields no violation. The cast is needed because a bare nullptr carries no
  // message type.
  EXPECT_EQ(Text(validate::ValidateAll(static_cast<const cu::UpdatePhoneRequest*>(nullptr))), "");
}

// Lengths count code points; only the empty text fails the at-least-one rules.
TEST(CurrentUserValidation, TextLengths) {
  struct Case {
    std::string name;
    std::string value;
    bool min1_ok;
    bool name125_ok;  // CreateAccessTokenRequest.name
  };
  // The rows sit on both sides of the 125 limit. 125 three-byte characters pass at 375 bytes, and
  // 124 letters plus one emoji make 125 code points in 128 bytes, so a limit counted in bytes
  // would fail both. The 0xff row shows that each invalid byte counts as one.
  const Case cases[] = {
      {"empty", "", false, false},
      {"one blank", " ", true, true},
      {"125 characters", Ascii(125), true, true},
      {"125 three-byte characters (375 bytes)", Wide(125), true, true},
      {"126 characters", Ascii(126), true, false},
      {"126 three-byte characters", Wide(126), true, false},
      {"124 characters and a four-byte emoji", Ascii(124) + "\xf0\x9f\x98\x80", true, true},
      {"125 stray bytes count one each", std::string(125, '\xff'), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cu::CreateAccessTokenRequest token;
    token.set_name(c.value);
    // Both modes must give the same text, since a multi-error with a single violation reads
    // exactly like the record itself.
    EXPECT_EQ(Text(validate::ValidateAll(&token)), c.name125_ok ? "" : V("CreateAccessTokenRequest", "Name", kName125));
    EXPECT_EQ(Text(validate::Validate(&token)), c.name125_ok ? "" : V("CreateAccessTokenRequest", "Name", kName125));

    // Each at-least-one rule on its own field of a request otherwise valid.
    cu::UpdatePasswordRequest password;
    password.set_password(c.value);
    cu::SetCurrentUserPasswordRequest set;
    set.set_new_password(c.value);
    // Where a message has several ruled fields, the others get short valid values. Left empty,
    // they would add violations of their own and the expected text would no longer match.
    cu::CreateSSHKeyRequest create;
    create.set_ssh_key_name(c.value);
    create.set_public_key("ssh-ed25519 AAAA");
    cu::UpdateSSHKeyRequest update;
    update.set_ssh_key_name("k");
    update.set_public_key(c.value);
    cu::CertifyInitRequest init;
    init.set_cert_name("n");
    init.set_cert_no(c.value);
    cu::UpdatePhoneRequest phone;
    phone.set_phone("138");
    phone.set_country_code(c.value);
    phone.set_verification_code("1");
    // Base-class pointers let one loop check six message types, with the message name read from
    // the descriptor. They point at the locals above, so the array must not outlive this
    // iteration.
    const std::pair<Message*, std::string> min1[] = {{&password, "Password"},   {&set, "NewPassword"},
                                                     {&create, "SshKeyName"},   {&update, "PublicKey"},
                                                     {&init, "CertNo"},         {&phone, "CountryCode"}};
    for (const auto& [m, field] : min1) {
      const std::string msg = m->GetDescriptor()->name();
      EXPECT_EQ(Text(validate::ValidateAll(m)), c.min1_ok ? "" : V(msg, field, kMin1)) << msg;
    }
  }
}

TEST(CurrentUserValidation, EmailCheck) {
  const std::string label63 = Ascii(63, 'b');
  // 63 + 1 + 63 + 1 + 61 makes 189 bytes. With a 64-byte local part and the at sign that is 254,
  // the longest address accepted. Appending one "c" gives 255 while the last label grows only to
  // 62, so the total length is the only limit broken.
  const std::string domain189 = label63 + "." + label63 + "." + Ascii(61, 'c');
  struct Case {
    std::string name;
    std::string value;
    std::string cause;  // "" passes; a trailing '*' marks a prefix of the parser's text
  };
  // Some rows also fix the order of the checks: "-x_y" breaks two label rules, and the leading
  // hyphen is the one reported, not the underscore.
  const Case cases[] = {
      {"bare address", "alice@example.com", ""},
      {"display name form", "Alice <alice@example.com>", ""},
      {"upper-case domain", "alice@Example.COM", ""},
      {"63-byte label", "a@" + label63 + ".io", ""},
      {"64-byte local part", Ascii(64) + "@example.com", ""},
      {"254-byte address", Ascii(64) + "@" + domain189, ""},
      {"empty", "", "mail: no address"},
      {"two addresses", "a@x.com, b@y.com", "mail: *"},
      {"no domain", "alice@", "mail: *"},
      {"underscore in a label", "a@my_host.com",
       "hostname parts can only contain alphanumeric characters or hyphens, got \"_\""},
      {"64-byte label", "a@" + Ascii(64, 'b') + ".io", "hostname part must be non-empty and cannot exceed 63 characters"},
      {"label beginning with a hyphen", "a@-x.io", "hostname parts cannot begin with hyphens"},
      {"label ending with a hyphen", "a@x.io-", "hostname parts cannot end with hyphens"},
      {"hyphen first, bad character after", "a@-x_y.io", "hostname parts cannot begin with hyphens"},
      {"quoted local part with an at sign", "\"a@b\"@example.com",
       "hostname parts can only contain alphanumeric characters or hyphens, got \"@\""},
      {"65-byte local part", Ascii(65) + "@example.com", "email address local phrase cannot exceed 64 characters"},
      {"255-byte address", Ascii(64) + "@" + domain189 + "c", "email addresses cannot exceed 254 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cu::UpdateEmailRequest req;
    req.set_email(c.value);
    std::string got = Text(validate::ValidateAll(&req));
    if (c.cause.empty()) {
      EXPECT_EQ(got, "");
      continue;
    }
    const std::string head = V("UpdateEmailRequest", "Email", kEmail);
    // For starred rows only the part before the star is compared, so "mail: *" requires a parser
    // error but leaves its wording open.
    if (c.cause.ends_with('*')) {
      EXPECT_TRUE(got.starts_with(head + c.cause.substr(0, c.cause.size() - 1))) << got;
    } else {
      EXPECT_EQ(got, head + c.cause);
    }
    auto first = validate::Validate(&req);
    ASSERT_FALSE(first);
    const auto* rec = first.error().payload<validate::ValidationError>();
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->Field(), "Email");
    ASSERT_NE(rec->Cause(), nullptr);
    // The cause is compared with the text ValidateAll produced, not with the table, so starred
    // rows are checked in full here and the two modes are shown to agree.
    EXPECT_EQ(head + rec->Cause()->text(), got);
  }
}

// The accepted form is 36 characters, hexadecimal groups of 8-4-4-4-12 joined by hyphens, in
// either case. The line-break row guards against a pattern match that tolerates a newline at the
// end.
TEST(CurrentUserValidation, DeleteAccessTokenIdIsAUuid) {
  struct Case {
    std::string name;
    std::string value;
    bool ok;
  } cases[] = {
      {"lower case", "123e4567-e89b-12d3-a456-426614174000", true},
      {"upper case", "123E4567-E89B-12D3-A456-426614174000", true},
      {"empty", "", false},
      {"no hyphens", "123e4567e89b12d3a456426614174000", false},
      {"braces", "{123e4567-e89b-12d3-a456-426614174000}", false},
      {"trailing line break", "123e4567-e89b-12d3-a456-426614174000\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cu::DeleteAccessTokenRequest req;
    req.set_id(c.value);
    EXPECT_EQ(Text(validate::ValidateAll(&req)), c.ok ? "" : V("DeleteAccessTokenRequest", "Id", kUuid));
    if (c.ok) continue;
    auto first = validate::Validate(&req);
    const auto* rec = first.error().payload<validate::ValidationError>();
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->Field(), "Id");
    // Reason and cause are kept apart in the record; the full text joins them with " | caused by:
    // ", which gives kUuid.
    EXPECT_EQ(rec->Reason(), "value must be a valid UUID");
    ASSERT_NE(rec->Cause(), nullptr);
    EXPECT_EQ(rec->Cause()->text(), "invalid uuid format");
  }
}

// Unruled fields, enumerations included, accept anything; responses only
// descend into items that carry no rule.
TEST(CurrentUserValidation, WhatPassesWhateverItHolds) {
  // From here on, ruled fields get the shortest value that passes and unruled ones get odd values,
  // so any violation would point to a rule that was not expected.
  cu::SetCurrentUserPasswordRequest set;
  set.set_new_password("n");  // old_password may be empty
  cu::UpdateSSHKeyRequest update;
  update.set_ssh_key_name("k");
  update.set_public_key("p");  // sshkey_id 0
  cu::CreateSSHKeyRequest create;
  create.set_ssh_key_name("k");
  create.set_public_key("p");
  // Validation says nothing about the format of this string, so code that needs a number from it
  // cannot rely on a validated request.
  create.set_expired_at("not a number");
  cu::CreateAccessTokenRequest token;
  token.set_name("t");
  token.set_expired_at("-1");
  cu::CertifyInitRequest init;
  init.set_cert_name("n");
  init.set_cert_no("1");
  // The cast stores a raw number in the enumeration field, and it passes because no rule limits
  // the values.
  init.set_cert_type(static_cast<cu::CertifyType>(7));
  cu::DeleteSSHKeyRequest del;
  del.set_id("anything");
  del.set_sshkey_id(-1);
  cu::UpdateLanguageRequest language;
  language.set_locale(Ascii(500));
  cu::CertifyCheckRequest check;

  cu::ListSSHKeysResponse keys;
  keys.add_items()->set_id(-1);
  keys.add_items()->set_expired_at("garbage");
  cu::ListAccessTokensResponse tokens;
  // The UUID rule belongs to DeleteAccessTokenRequest.id, not to ids in general, so a list item
  // may hold any text.
  tokens.add_items()->set_id("not a uuid");
  cu::GetGlobalPermissionsResponse perms;
  perms.add_permissions(static_cast<cu::GlobalPermission>(99));
  perms.add_permissions(cu::Unknown);
  cu::GetCertifyInfoResponse info;
  info.set_subject(static_cast<cu::CertifySubject>(-3));
  // The element type is spelled out because the addresses have different types, from which a plain
  // braced list could not deduce a common one.
  for (const Message* m : std::initializer_list<const Message*>{&set, &update, &create, &token, &init, &del, &language,
                                                                 &check, &keys, &tokens, &perms, &info}) {
    SCOPED_TRACE(m->GetDescriptor()->name());
    EXPECT_EQ(Text(validate::ValidateAll(m)), "");
    EXPECT_EQ(Text(validate::Validate(m)), "");
  }
}

}  // namespace
}  // namespace orvane::currentuser_validation_test
