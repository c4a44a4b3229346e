// The field rules of the identity-provider API as the handler applies them:
// the seven required texts of CreateIDPRequest and UpdateIDPRequest with
// their exact texts in both modes, and the messages that always pass.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api/protogen/v1alpha1/idp/idp.pb.h"
#include "pkg/validate/validate.h"
#include "validate/validate.pb.h"

namespace orvane::idp_validation_test {
namespace {

namespace ip = v1alpha1::idp;
using google::protobuf::Descriptor;
using google::protobuf::Message;

constexpr const char* kMin1 = "value length must be at least 1 runes";

// The required fields in check order, with the field names of the texts.
const std::vector<std::pair<std::string, std::string>> kRequired = {
    {"display_name", "DisplayName"},          {"client_id", "ClientId"}, {"client_secret", "ClientSecret"},
    {"authorization_url", "AuthorizationUrl"}, {"user_info_url", "UserInfoUrl"}, {"token_url", "TokenUrl"},
    {"logout_url", "LogoutUrl"},
};

std::string Text(const Result<void>& r) { return r ? "" : r.error().text(); }

void SetText(Message& m, const std::string& field, const std::string& value) {
  m.GetReflection()->SetString(&m, m.GetDescriptor()->FindFieldByName(field), value);
}

// Every required field filled.
template <class M>
M Complete() {
  M m;
  for (const auto& [field, _] : kRequired) SetText(m, field, "https://x");
  return m;
}

TEST(IDPValidation, RulesSitOnTheSevenTextsOfTheTwoRequests) {
  const auto* file = ip::CreateIDPRequest::descriptor()->file();
  std::set<std::string> got, want;
  for (const char* message : {"CreateIDPRequest", "UpdateIDPRequest"}) {
    for (const auto& [field, _] : kRequired) want.insert(std::string(message) + "." + field);
  }
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    for (int f = 0; f < d->field_count(); ++f) {
      if (d->field(f)->options().HasExtension(::validate::rules)) got.insert(d->name() + "." + d->field(f)->name());
    }
  }
  EXPECT_EQ(got, want);
}

// An empty request (the body "" or "{}"): seven records in field order under
// ValidateAll, the first alone under Validate.
TEST(IDPValidation, EmptyRequestsInBothModes) {
  ip::CreateIDPRequest create;
  ip::UpdateIDPRequest update;
  for (Message* m : std::initializer_list<Message*>{&create, &update}) {
    const std::string name = m->GetDescriptor()->name();
    SCOPED_TRACE(name);
    std::string joined;
    for (const auto& [_, field] : kRequired) joined += (joined.empty() ? "" : "; ") + ("invalid " + name + "." + field + ": " + kMin1);

    auto all = validate::ValidateAll(m);
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().text(), joined);
    const auto* multi = all.error().payload<validate::MultiError>();
    ASSERT_NE(multi, nullptr);
    EXPECT_EQ(multi->ErrorName(), name + "MultiError");
    ASSERT_EQ(multi->AllErrors().size(), kRequired.size());
    for (size_t i = 0; i < kRequired.size(); ++i) {
      const auto* rec = multi->AllErrors()[i].payload<validate::ValidationError>();
      ASSERT_NE(rec, nullptr);
      EXPECT_EQ(rec->Field(), kRequired[i].second);
      EXPECT_EQ(rec->Reason(), kMin1);
      EXPECT_EQ(rec->Cause(), nullptr);
      EXPECT_FALSE(rec->Key());
      EXPECT_EQ(rec->ErrorName(), name + "ValidationError");
    }

    auto first = validate::Validate(m);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().text(), "invalid " + name + ".DisplayName: " + kMin1);
    EXPECT_EQ(first.error().payload<validate::MultiError>(), nullptr);
    ASSERT_NE(first.error().payload<validate::ValidationError>(), nullptr);
  }
}

// One required field at a time, the others filled: an empty text fails alone
// (no separator); one blank, one non-ASCII character or a stray byte passes.
TEST(IDPValidation, EachRequiredFieldAlone) {
  struct Value {
    std::string name;
    std::string text;
    bool ok;
  };
  const Value values[] = {
      {"empty", "", false}, {"one blank", " ", true}, {"one non-ASCII character", "\xe5\x90\x8d", true},
      {"one stray byte", "\xff", true}, {"a long text", std::string(10000, 'u'), true},
  };
  for (const auto& [field, go_name] : kRequired) {
    for (const Value& v : values) {
      SCOPED_TRACE(field + " " + v.name);
      ip::CreateIDPRequest create = Complete<ip::CreateIDPRequest>();
      ip::UpdateIDPRequest update = Complete<ip::UpdateIDPRequest>();
      for (Message* m : std::initializer_list<Message*>{&create, &update}) {
        SetText(*m, field, v.text);
        const std::string want = v.ok ? "" : "invalid " + m->GetDescriptor()->name() + "." + go_name + ": " + kMin1;
        EXPECT_EQ(Text(validate::ValidateAll(m)), want);
        EXPECT_EQ(Text(validate::Validate(m)), want);
      }
    }
  }
}

// Fields without a rule may be left out or hold any value, undeclared
// enumeration numbers included; answers never fail.
TEST(IDPValidation, MessagesThatPassWhateverTheyHold) {
  ip::CreateIDPRequest create = Complete<ip::CreateIDPRequest>();
  create.set_client_authentications(static_cast<ip::ClientAuthentications>(99));
  create.set_provider_id(static_cast<ip::ProviderType>(-1));
  create.set_alias("");
  ip::UpdateIDPRequest update = Complete<ip::UpdateIDPRequest>();
  update.set_enable_auto_link_flow(true);
  update.set_alias("wellknown-url");

  ip::GetIDPResponse get;
  get.mutable_idp_info();  // an empty provider: IDPInfo has no rules
  ip::ListIDPsResponse list;
  list.add_items();
  list.add_items()->set_client_authentications(static_cast<ip::ClientAuthentications>(8));

  std::vector<const Message*> cases = {&create, &update, &get, &list};
  // The other messages, empty.
  std::vector<std::unique_ptr<Message>> empties;
  const auto* file = ip::CreateIDPRequest::descriptor()->file();
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    if (d->name() == "CreateIDPRequest" || d->name() == "UpdateIDPRequest") continue;
    empties.emplace_back(google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
    cases.push_back(empties.back().get());
  }
  ASSERT_EQ(empties.size(), 13u);
  for (const Message* m : cases) {
    SCOPED_TRACE(m->GetDescriptor()->name());
    EXPECT_EQ(Text(validate::ValidateAll(m)), "");
    EXPECT_EQ(Text(validate::Validate(m)), "");
  }
  EXPECT_EQ(Text(validate::ValidateAll(static_cast<const ip::CreateIDPRequest*>(nullptr))), "");
}

}  // namespace
}  // namespace orvane::idp_validation_test
