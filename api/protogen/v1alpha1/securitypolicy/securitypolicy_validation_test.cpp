// The field rules of the security-policy API as the handler applies them:
// the number bounds of the lockout, timeout and session-limit requests, the
// password rules' value with its embedded-message texts, and the requests and
// answers that pass whatever they hold.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <climits>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api/protogen/v1alpha1/securitypolicy/securitypolicy.pb.h"
#include "pkg/validate/validate.h"
#include "validate/validate.pb.h"

namespace orvane::securitypolicy_validation_test {
namespace {

namespace sp = v1alpha1::securitypolicy;
using google::protobuf::Descriptor;
using google::protobuf::Message;

// Turns a result into the string the tests compare: "" on success, the error's full text on
// failure. One EXPECT_EQ then covers both outcomes, so an expected "" means the message has to
// pass, and any other string has to match to the last character.
std::string Text(const Result<void>& r) { return r ? "" : r.error().text(); }

// Looks the bare name up among the top-level messages of the .proto file that SetMFARequest comes
// from, then copies the type's default instance with New(). The prototype stays with the factory,
// while the new, empty message belongs to the returned pointer. The name has to exist in that
// file, because the lookup result goes straight on to GetPrototype.
std::unique_ptr<Message> New(const std::string& name) {
  const Descriptor* d = sp::SetMFARequest::descriptor()->file()->FindMessageTypeByName(name);
  EXPECT_NE(d, nullptr) << name;
  return std::unique_ptr<Message>(google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

// Collects "Message.field" for each top-level field carrying the validate.rules option and
// compares the whole set, so a rule added in the .proto fails here just as a removed one does. The
// set sorts its entries, which makes the order of declaration irrelevant.
TEST(SecurityPolicyValidation, RulesSitOnTheseFieldsOnly) {
  const auto* file = sp::SetMFARequest::descriptor()->file();
  std::set<std::string> got;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    for (int f = 0; f < d->field_count(); ++f) {
      // Presence of the option is what counts, not its content. A bound changed from 60 to 30
      // would still pass here and is caught by NumberBounds.
      if (d->field(f)->options().HasExtension(::validate::rules)) got.insert(d->name() + "." + d->field(f)->name());
    }
  }
  // SetPasswordPolicyRequest.items is absent although a bad element makes that request fail: the
  // validator descends into embedded messages without a rule on the field that holds them.
  EXPECT_EQ(got, (std::set<std::string>{"PasswordPolicyInfo.value", "SetAccountLockoutPolicyRequest.max_login_failures",
                                        "SetAccountLockoutPolicyRequest.max_failures_wait_seconds",
                                        "SetAccountLockoutPolicyRequest.failure_reset_seconds",
                                        "SetSessionTimeoutRequest.timeout_seconds", "SetUserSessionLimitRequest.number",
                                        "SetSystemSessionLimitRequest.number"}));
}

// One number field at a time, the others valid; the bounds and one step past.
TEST(SecurityPolicyValidation, NumberBounds) {
  // The "or equal to" texts and gt0 part ways at the bound itself: max_login_failures = 0 passes
  // under gte0, while number = 0 fails under gt0.
  const std::string gte0 = "value must be greater than or equal to 0";
  const std::string gte60 = "value must be greater than or equal to 60";
  const std::string gte3600 = "value must be greater than or equal to 3600";
  const std::string gt0 = "value must be greater than 0";
  // The field is named twice in two spellings: snake_case in `field` for the descriptor lookup,
  // CamelCase in `failure` as the validator prints it. Renaming a field means changing both.
  struct Case {
    std::string message;
    std::string field;
    int32_t value;
    std::string failure;  // "Field: reason", empty when valid
  };
  // The INT32_MAX and INT32_MIN rows show that max_login_failures has no upper bound and that the
  // comparison holds at both ends of the type.
  const std::vector<Case> cases = {
      {"SetAccountLockoutPolicyRequest", "max_login_failures", 0, ""},
      {"SetAccountLockoutPolicyRequest", "max_login_failures", INT32_MAX, ""},
      {"SetAccountLockoutPolicyRequest", "max_login_failures", -1, "MaxLoginFailures: " + gte0},
      {"SetAccountLockoutPolicyRequest", "max_login_failures", INT32_MIN, "MaxLoginFailures: " + gte0},
      {"SetAccountLockoutPolicyRequest", "max_failures_wait_seconds", 60, ""},
      {"SetAccountLockoutPolicyRequest", "max_failures_wait_seconds", 59, "MaxFailuresWaitSeconds: " + gte60},
      {"SetAccountLockoutPolicyRequest", "failure_reset_seconds", 60, ""},
      {"SetAccountLockoutPolicyRequest", "failure_reset_seconds", 59, "FailureResetSeconds: " + gte60},
      {"SetAccountLockoutPolicyRequest", "failure_reset_seconds", -60, "FailureResetSeconds: " + gte60},
      {"SetSessionTimeoutRequest", "timeout_seconds", 3600, ""},
      {"SetSessionTimeoutRequest", "timeout_seconds", 86400, ""},
      {"SetSessionTimeoutRequest", "timeout_seconds", 3599, "TimeoutSeconds: " + gte3600},
      {"SetSessionTimeoutRequest", "timeout_seconds", 600, "TimeoutSeconds: " + gte3600},
      {"SetUserSessionLimitRequest", "number", 1, ""},
      {"SetUserSessionLimitRequest", "number", 0, "Number: " + gt0},
      {"SetUserSessionLimitRequest", "number", -1, "Number: " + gt0},
      {"SetSystemSessionLimitRequest", "number", 1, ""},
      {"SetSystemSessionLimitRequest", "number", 0, "Number: " + gt0},
  };
  for (const Case& c : cases) {
    // All rows run through the same two EXPECT lines, so the trace is what tells which message,
    // field and value failed.
    SCOPED_TRACE(c.message + "." + c.field + " = " + std::to_string(c.value));
    auto m = New(c.message);
    const Descriptor* d = m->GetDescriptor();
    // Valid values everywhere first, then the one under test.
    if (c.message == "SetAccountLockoutPolicyRequest") {
      // A new message holds 0 in both fields, below their bound of 60. Without these two lines the
      // row max_login_failures = -1 would yield three records instead of one. The other messages
      // in the table have a single ruled field and need no preparation.
      m->GetReflection()->SetInt32(m.get(), d->FindFieldByName("max_failures_wait_seconds"), 60);
      m->GetReflection()->SetInt32(m.get(), d->FindFieldByName("failure_reset_seconds"), 60);
    }
    // Has to come after the two defaults, since it may overwrite one of them: in the row
    // failure_reset_seconds = 59 that field goes from 0 to 60 to 59. SetInt32 accepts int32 fields
    // alone, so a field of another type needs a different setter.
    m->GetReflection()->SetInt32(m.get(), d->FindFieldByName(c.field), c.value);
    // For timeout_seconds = 3599 this gives "invalid SetSessionTimeoutRequest.TimeoutSeconds:
    // value must be greater than or equal to 3600".
    const std::string want = c.failure.empty() ? "" : "invalid " + c.message + "." + c.failure;
    // At most one field is invalid per row, so the joined text of ValidateAll is a single record
    // and equals the text of Validate.
    EXPECT_EQ(Text(validate::ValidateAll(m.get())), want);
    EXPECT_EQ(Text(validate::Validate(m.get())), want);
  }
}

// Switching a policy off does not lift its rules; ValidateAll joins every
// failure in field order, Validate stops at the first.
TEST(SecurityPolicyValidation, CombinedTextsInBothModes) {
  const std::string wait = "invalid SetAccountLockoutPolicyRequest.MaxFailuresWaitSeconds: value must be greater than or equal to 60";
  const std::string reset = "invalid SetAccountLockoutPolicyRequest.FailureResetSeconds: value must be greater than or equal to 60";
  const std::string failures = "invalid SetAccountLockoutPolicyRequest.MaxLoginFailures: value must be greater than or equal to 0";
  // `make` is a function rather than a finished message because the vector copies its rows from an
  // initializer list, and a unique_ptr cannot be copied.
  struct Case {
    std::string name;
    std::function<std::unique_ptr<Message>()> make;
    std::vector<std::string> all;  // the records of ValidateAll, in order; Validate gives the first
  };
  // The first row expects two records, not three: 0 satisfies the bound of max_login_failures but
  // not the two bounds of 60. With -1 in the second row all three fail, and the record for
  // max_login_failures comes first.
  const std::vector<Case> cases = {
      {"lockout off, all numbers 0", [] { return std::make_unique<sp::SetAccountLockoutPolicyRequest>(); },
       {wait, reset}},
      {"lockout on, all numbers negative",
       [] {
         auto m = std::make_unique<sp::SetAccountLockoutPolicyRequest>();
         m->set_enabled(true);
         m->set_max_login_failures(-1);
         m->set_max_failures_wait_seconds(-1);
         m->set_failure_reset_seconds(-1);
         return m;
       },
       {failures, wait, reset}},
      {"session timeout 600", [] {
         auto m = std::make_unique<sp::SetSessionTimeoutRequest>();
         m->set_timeout_seconds(600);
         return m;
       },
       {"invalid SetSessionTimeoutRequest.TimeoutSeconds: value must be greater than or equal to 3600"}},
      {"user limit off with number 0", [] { return std::make_unique<sp::SetUserSessionLimitRequest>(); },
       {"invalid SetUserSessionLimitRequest.Number: value must be greater than 0"}},
      {"system limit off with number 0", [] { return std::make_unique<sp::SetSystemSessionLimitRequest>(); },
       {"invalid SetSystemSessionLimitRequest.Number: value must be greater than 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = c.make();
    const std::string name = m->GetDescriptor()->name();
    auto all = validate::ValidateAll(m.get());
    // The error may be read once the result is known to have failed. A failed ASSERT leaves the
    // whole test, so later rows do not run.
    ASSERT_FALSE(all);
    std::string joined;
    // Puts "; " before each record but the first, so a list of one has no separator: {wait, reset}
    // becomes wait + "; " + reset.
    for (const auto& t : c.all) joined += (joined.empty() ? "" : "; ") + t;
    EXPECT_EQ(all.error().text(), joined);
    // ValidateAll wraps its records in a MultiError even when there is just one, as in the session
    // timeout row.
    const auto* multi = all.error().payload<validate::MultiError>();
    ASSERT_NE(multi, nullptr);
    EXPECT_EQ(multi->ErrorName(), name + "MultiError");
    // Has to be an ASSERT: the loop below indexes both lists up to c.all.size().
    ASSERT_EQ(multi->AllErrors().size(), c.all.size());
    for (size_t i = 0; i < c.all.size(); ++i) {
      const auto* rec = multi->AllErrors()[i].payload<validate::ValidationError>();
      ASSERT_NE(rec, nullptr);
      EXPECT_EQ(rec->Error(), c.all[i]);
      // A number rule fails by itself, with no underlying error. The records in PasswordRuleLists,
      // by contrast, carry the element's error as their cause.
      EXPECT_EQ(rec->Cause(), nullptr);
      EXPECT_FALSE(rec->Key());
    }
    // Runs on the same message as above. The payload here is the ValidationError itself, with no
    // list around it, and its text is the first record of the other mode.
    auto first = validate::Validate(m.get());
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().text(), c.all.front());
    const auto* rec = first.error().payload<validate::ValidationError>();
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->ErrorName(), name + "ValidationError");
  }
}

// The password rules: each element validated in the caller's mode, a failing
// element reported under its index with the element's own text as cause.
TEST(SecurityPolicyValidation, PasswordRuleLists) {
  const std::string value = "invalid PasswordPolicyInfo.Value: value length must be at least 1 runes";
  // Builds the record without its "invalid <message>." prefix, because the same row is checked on
  // a request and on a response; the loop below adds the name. item(1) starts with "Items[1]:
  // embedded message failed validation" and ends with the element's own text.
  auto item = [&](int i) {
    return "Items[" + std::to_string(i) + "]: embedded message failed validation | caused by: " + value;
  };
  // The type is a plain int so that a row can hold a number the enum does not declare, such as 42.
  struct Case {
    std::string name;
    std::vector<std::pair<int, std::string>> items;  // type, value
    std::vector<std::string> all;                    // "Items[i]: ..." records of ValidateAll
  };
  // The length rule counts characters and ignores what they are: a single space passes, and so
  // does one character of three bytes. The index is the element's position in the list, not a
  // count of failures, so the third element is reported as Items[2] even though the second one
  // passed.
  const std::vector<Case> cases = {
      {"no rules", {}, {}},
      {"valid rules, an undeclared type among them", {{0, "8"}, {42, "x"}, {8, "90"}}, {}},
      {"one space and one non-ASCII character", {{4, " "}, {5, "\xe5\x90\x8d"}}, {}},
      {"second value empty", {{0, "8"}, {1, ""}}, {item(1)}},
      {"first and third empty, a valid one between", {{0, ""}, {4, "1"}, {6, ""}}, {item(0), item(2)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sp::SetPasswordPolicyRequest set;
    sp::GetPasswordPolicyResponse get;
    for (const auto& [type, v] : c.items) {
      // Both add_items() calls run once per rule, so the request and the response end up with the
      // same elements in the same order. The messages keep ownership of the elements.
      for (auto* info : {set.add_items(), get.add_items()}) {
        // No rule sits on the type, so the cast value 42 reaches the field and validation still
        // passes.
        info->set_type(static_cast<sp::PasswordPolicyType>(type));
        info->set_value(v);
      }
    }
    // The list type is spelled out because &set and &get have different pointer types, from which
    // a bare braced list could not be deduced.
    for (const Message* m : std::initializer_list<const Message*>{&set, &get}) {
      SCOPED_TRACE(m->GetDescriptor()->name());
      // Both stay empty for a row without failures, which is what Text returns for a success.
      std::string all, first;
      for (const auto& rec : c.all) {
        const std::string text = "invalid " + m->GetDescriptor()->name() + "." + rec;
        all += (all.empty() ? "" : "; ") + text;
        // Keeps the first record alone for Validate. With elements 0 and 2 empty, `all` holds both
        // records and `first` the one for Items[0].
        if (first.empty()) first = text;
      }
      EXPECT_EQ(Text(validate::ValidateAll(m)), all);
      EXPECT_EQ(Text(validate::Validate(m)), first);
    }
  }

  // The record of a failing element: its index in the field, the element's
  // own failure list as cause.
  sp::SetPasswordPolicyRequest req;
  // A valid element goes first so that the failing one has index 1; an index stuck at 0 would show
  // up below.
  req.add_items()->set_value("8");
  req.add_items();
  auto all = validate::ValidateAll(&req);
  ASSERT_FALSE(all);
  const auto* multi = all.error().payload<validate::MultiError>();
  ASSERT_NE(multi, nullptr);
  ASSERT_EQ(multi->AllErrors().size(), 1u);
  const auto* rec = multi->AllErrors()[0].payload<validate::ValidationError>();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Field(), "Items[1]");
  EXPECT_EQ(rec->Reason(), "embedded message failed validation");
  ASSERT_NE(rec->Cause(), nullptr);
  EXPECT_EQ(rec->Cause()->text(), value);
  // The mode carries down into the element: under ValidateAll the cause is itself a MultiError,
  // under Validate further down it is a ValidationError.
  ASSERT_NE(rec->Cause()->payload<validate::MultiError>(), nullptr);
  EXPECT_EQ(rec->Cause()->payload<validate::MultiError>()->ErrorName(), "PasswordPolicyInfoMultiError");

  // The same request in the stop-at-first mode. Each pointer is asserted before the next step
  // follows it, from the outer record to its cause to the cause's payload.
  auto one = validate::Validate(&req);
  ASSERT_FALSE(one);
  const auto* first = one.error().payload<validate::ValidationError>();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(first->Cause(), nullptr);
  ASSERT_NE(first->Cause()->payload<validate::ValidationError>(), nullptr);
  EXPECT_EQ(first->Cause()->payload<validate::ValidationError>()->ErrorName(), "PasswordPolicyInfoValidationError");
}

// Every message as it comes, empty: the four number requests and a password
// rule fail, everything else passes; the three requests without rules pass
// whatever they hold.
TEST(SecurityPolicyValidation, EmptyMessagesAndRequestsWithoutRules) {
  // Keyed by message name; a message without an entry is expected to pass.
  // SetPasswordPolicyRequest has none, because an empty list has no element that could fail.
  const std::map<std::string, std::string> failing = {
      {"PasswordPolicyInfo", "invalid PasswordPolicyInfo.Value: value length must be at least 1 runes"},
      {"SetAccountLockoutPolicyRequest",
       "invalid SetAccountLockoutPolicyRequest.MaxFailuresWaitSeconds: value must be greater than or equal to 60; "
       "invalid SetAccountLockoutPolicyRequest.FailureResetSeconds: value must be greater than or equal to 60"},
      {"SetSessionTimeoutRequest",
       "invalid SetSessionTimeoutRequest.TimeoutSeconds: value must be greater than or equal to 3600"},
      {"SetUserSessionLimitRequest", "invalid SetUserSessionLimitRequest.Number: value must be greater than 0"},
      {"SetSystemSessionLimitRequest", "invalid SetSystemSessionLimitRequest.Number: value must be greater than 0"},
  };
  const auto* file = sp::SetMFARequest::descriptor()->file();
  // A message added to the .proto stops the test here until the count is raised, which is the
  // moment to decide whether it belongs in the map above.
  ASSERT_EQ(file->message_type_count(), 33);
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    SCOPED_TRACE(d->name());
    auto m = New(d->name());
    auto it = failing.find(d->name());
    EXPECT_EQ(Text(validate::ValidateAll(m.get())), it == failing.end() ? "" : it->second);
  }

  // start and end are strings without rules, so text that is no number and an empty end both pass
  // validation.
  sp::SetTimeSessionLimitRequest window;
  window.set_enabled(true);
  window.set_start("not a number");
  window.set_end("");
  sp::SetLogoutPolicyRequest logout;
  logout.set_enabled(true);
  sp::SetMFARequest mfa;
  mfa.set_enabled(true);
  sp::GetAccountLockoutPolicyResponse lockout;  // answers carry no rules
  // The same field name at -5 would fail in SetAccountLockoutPolicyRequest. A rule belongs to the
  // field of one message, not to the name.
  lockout.set_max_login_failures(-5);
  for (const Message* m : std::initializer_list<const Message*>{&window, &logout, &mfa, &lockout}) {
    SCOPED_TRACE(m->GetDescriptor()->name());
    EXPECT_EQ(Text(validate::ValidateAll(m)), "");
    EXPECT_EQ(Text(validate::Validate(m)), "");
  }
}

}  // namespace
}  // namespace orvane::securitypolicy_validation_test
