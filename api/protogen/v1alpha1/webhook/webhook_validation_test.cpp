// The field rules of the webhook API as the handler applies them: which
// requests carry rules, the exact texts of Validate (first violation) and
// ValidateAll (every violation in field order, joined by "; "), and that
// lengths count code points.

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

#include "api/protogen/v1alpha1/webhook/webhook.pb.h"
#include "pkg/validate/validate.h"
#include "validate/validate.pb.h"

namespace orvane::webhook_validation_test {
namespace {

namespace wh = v1alpha1::webhook;
using google::protobuf::Descriptor;
using google::protobuf::Message;

// Runs messages through validate::Validate and validate::ValidateAll and compares the error texts
// and the structured records with a list of expected violations. The rows are Case values, and
// RunTable derives every full text from their field and reason pairs, so the tables state only
// what differs. The tests narrow down step by step: descriptors show which fields carry rules,
// then each message type is validated empty, then chosen values are tried per request. The two
// reason texts below are shared by both tables.
constexpr const char* kMin1 = "value length must be at least 1 runes";
constexpr const char* kGt0 = "value must be greater than 0";

// error() is read only on a failed result, so this can be streamed as failure detail whatever the
// outcome was.
std::string Text(const Result<void>& r) { return r ? "" : r.error().text(); }

struct Want {
  // The CamelCase form used in error texts, "ClientId" for the schema's client_id.
  std::string field;
  std::string reason;
};

struct Case {
  std::string name;
  // Held by the Message base so that one table can mix request types. The pointer is shared
  // because the brace-initialized vectors of Case copy their elements, which a unique_ptr would
  // not allow.
  std::shared_ptr<Message> message;
  std::vector<Want> want;  // in the order ValidateAll reports them; empty when valid
};

// type_identity_t keeps fill out of template deduction, so a lambda converts to std::function and
// M is the type named at the call, as in Make<Create>. An omitted want means that the message must
// be valid.
template <class M>
Case Make(std::string name, const std::type_identity_t<std::function<void(M&)>>& fill, std::vector<Want> want = {}) {
  auto m = std::make_shared<M>();
  // The callback runs here and is not kept, so callers may capture locals by reference.
  fill(*m);
  return Case{std::move(name), std::move(m), std::move(want)};
}

// Two wanted violations, Name and Url of CreateWebhookRequest, give the joined text "invalid
// CreateWebhookRequest.Name: ...; invalid CreateWebhookRequest.Url: ...". A failed ASSERT leaves
// this function, so the rows after it do not run.
void RunTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string msg = c.message->GetDescriptor()->name();
    auto all = validate::ValidateAll(c.message.get());
    auto first = validate::Validate(c.message.get());
    // A valid row must pass both functions. The continue also keeps texts.front() below from being
    // called on an empty vector.
    if (c.want.empty()) {
      EXPECT_TRUE(all) << Text(all);
      EXPECT_TRUE(first) << Text(first);
      continue;
    }
    std::vector<std::string> texts;
    std::string joined;
    for (const Want& w : c.want) {
      texts.push_back("invalid " + msg + "." + w.field + ": " + w.reason);
      joined += (joined.empty() ? "" : "; ") + texts.back();
    }
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().text(), joined);
    const auto* multi = all.error().payload<validate::MultiError>();
    ASSERT_NE(multi, nullptr);
    EXPECT_EQ(multi->ErrorName(), msg + "MultiError");
    // The sizes must agree before the loop indexes both lists with the same i.
    ASSERT_EQ(multi->AllErrors().size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      const auto* rec = multi->AllErrors()[i].payload<validate::ValidationError>();
      ASSERT_NE(rec, nullptr);
      EXPECT_EQ(rec->Field(), c.want[i].field);
      EXPECT_EQ(rec->Reason(), c.want[i].reason);
      // These violations sit directly on a field, so there is no nested cause, and the key flag
      // stays off.
      EXPECT_EQ(rec->Cause(), nullptr);
      EXPECT_FALSE(rec->Key());
    }
    ASSERT_FALSE(first);
    // Validate stops at the first violation, so its text is the first piece of the joined one and
    // its payload is a single record, not a MultiError.
    EXPECT_EQ(first.error().text(), texts.front());
    const auto* rec = first.error().payload<validate::ValidationError>();
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->ErrorName(), msg + "ValidationError");
  }
}

TEST(WebhookValidation, ExactlyTheseFieldsCarryRules) {
  const std::map<std::string, std::vector<std::string>> want = {
      {"CreateWebhookRequest", {"name", "client_id", "url"}},
      {"GetWebhookRequest", {"id", "client_id"}},
      {"ListWebhooksByClientIdRequest", {"client_id"}},
      {"GetWebhookRecordRequest", {"id", "client_id"}},
      {"ListWebhookRecordsByClientIdRequest", {"client_id"}},
  };
  const auto* file = wh::CreateWebhookRequest::descriptor()->file();
  std::map<std::string, std::vector<std::string>> got;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    for (int f = 0; f < d->field_count(); ++f) {
      // operator[] runs only on a hit, so messages without rules get no entry and a rule added to
      // or removed from any message makes the maps differ. Names are collected in field order,
      // which the vectors in want must follow.
      if (d->field(f)->options().HasExtension(::validate::rules)) got[d->name()].push_back(d->field(f)->name());
    }
  }
  EXPECT_EQ(got, want);
}

// Every message empty: the requests with rules report each rule an empty
// value breaks, in field order; the others (the update request among them)
// pass.
TEST(WebhookValidation, EmptyMessagesOfEveryType) {
  // A type that is absent here is expected to pass when empty. An unset id reads 0 and breaks the
  // greater-than rule; an unset text has length 0 and breaks the minimum of 1.
  const std::map<std::string, std::vector<Want>> fails = {
      {"CreateWebhookRequest", {{"Name", kMin1}, {"ClientId", kMin1}, {"Url", kMin1}}},
      {"GetWebhookRequest", {{"Id", kGt0}, {"ClientId", kMin1}}},
      {"ListWebhooksByClientIdRequest", {{"ClientId", kMin1}}},
      {"GetWebhookRecordRequest", {{"Id", kGt0}, {"ClientId", kMin1}}},
      {"ListWebhookRecordsByClientIdRequest", {{"ClientId", kMin1}}},
  };
  const auto* file = wh::CreateWebhookRequest::descriptor()->file();
  // A message type added to the schema fails here first, before it can pass unnoticed as a type
  // without rules.
  ASSERT_EQ(file->message_type_count(), 17);
  std::vector<Case> cases;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    // Builds an instance from the descriptor alone, without naming the class. New() hands over a
    // heap object, which the shared_ptr then owns.
    std::shared_ptr<Message> m(google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
    auto it = fails.find(d->name());
    cases.push_back(Case{d->name(), m, it == fails.end() ? std::vector<Want>{} : it->second});
  }
  RunTable(cases);
}

TEST(WebhookValidation, RulesOfEachRequest) {
  using Create = wh::CreateWebhookRequest;
  using Get = wh::GetWebhookRequest;
  using GetRecord = wh::GetWebhookRecordRequest;
  // The smallest valid create request. Rows start from it and change one thing, so a reported
  // violation can come only from that change.
  auto create = [](Create& m) {
    m.set_name("n");
    m.set_client_id("c");
    m.set_url("u");
  };
  std::vector<Case> cases = {
      Make<Create>("create: every text given", create),
      // One blank and one multi-byte character are one code point each.
      Make<Create>("create: a blank name", [&](auto& m) {
        create(m);
        m.set_name(" ");
      }),
      Make<Create>("create: a three-byte name", [&](auto& m) {
        create(m);
        m.set_name("\xe5\x90\x8d");
      }),
      // Enumerations are not checked here: the handler refuses unknown numbers.
      Make<Create>("create: unknown enumeration numbers", [&](auto& m) {
        create(m);
        m.set_action(static_cast<wh::Action>(9));
        m.set_method(static_cast<wh::Method>(-1));
        m.set_resource_type(static_cast<wh::ResourceType>(1));
      }),
      Make<Create>("create: only the client id missing", [&](auto& m) {
        create(m);
        m.clear_client_id();
      }, {{"ClientId", kMin1}}),
      Make<Create>("create: name and url missing", [](auto& m) { m.set_client_id("c"); },
                   {{"Name", kMin1}, {"Url", kMin1}}),

      Make<wh::UpdateWebhookRequest>("update: nothing given", [](auto&) {}),

      // A single read names a positive id and its client.
      Make<Get>("get: id and client", [](auto& m) {
        m.set_id(1);
        m.set_client_id("c");
      }),
      Make<Get>("get: zero id", [](auto& m) { m.set_client_id("c"); }, {{"Id", kGt0}}),
      Make<Get>("get: negative id", [](auto& m) {
        // The lowest int32 fails with the same single reason as 0. The highest, in the next row,
        // satisfies the id rule and leaves only the missing client.
        m.set_id(INT32_MIN);
        m.set_client_id("c");
      }, {{"Id", kGt0}}),
      Make<Get>("get: no client", [](auto& m) { m.set_id(INT32_MAX); }, {{"ClientId", kMin1}}),
      Make<GetRecord>("record: zero id and no client", [](auto&) {}, {{"Id", kGt0}, {"ClientId", kMin1}}),
      Make<GetRecord>("record: id and client", [](auto& m) {
        m.set_id(5);
        m.set_client_id("c");
      }),

      // Paging values are the store's business: any number passes.
      Make<wh::ListWebhooksByClientIdRequest>("list: client and odd paging", [](auto& m) {
        m.set_client_id("c");
        m.set_page(0);
        m.set_page_size(-1);
      }),
      Make<wh::ListWebhookRecordsByClientIdRequest>("records: a status outside the enumeration", [](auto& m) {
        m.set_client_id("c");
        m.set_status(static_cast<wh::Status>(5));
      }),
      Make<wh::ListWebhookRecordsByClientIdRequest>("records: no client", [](auto& m) { m.set_search("x"); },
                                                    {{"ClientId", kMin1}}),
  };
  RunTable(cases);
}

}  // namespace
}  // namespace orvane::webhook_validation_test
