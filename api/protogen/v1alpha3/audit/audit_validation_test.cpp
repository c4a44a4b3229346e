// The field rules of the audit log API as the handler applies them: only the
// paging of the two list requests carries rules; the exact violation texts of
// Validate (first violation) and ValidateAll (every violation, in field
// order); every other message passes whatever it holds.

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

#include "api/protogen/v1alpha3/audit/audit.pb.h"
#include "pkg/validate/validate.h"
#include "validate/validate.pb.h"

namespace orvane::audit_v1alpha3_validation_test {
namespace {

namespace au = v1alpha3::audit;
using google::protobuf::Descriptor;
using google::protobuf::Message;

constexpr const char* kGte0 = "value must be greater than or equal to 0";
constexpr const char* kGte1 = "value must be greater than or equal to 1";

std::string Text(const Result<void>& r) { return r ? "" : r.error().text(); }

struct Want {
  std::string field;
  std::string reason;
};

struct Case {
  std::string name;
  std::shared_ptr<Message> message;
  std::vector<Want> want;  // in the order ValidateAll reports them; empty when valid
};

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
    const std::string msg = c.message->GetDescriptor()->name();
    auto all = validate::ValidateAll(c.message.get());
    auto first = validate::Validate(c.message.get());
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
    ASSERT_EQ(multi->AllErrors().size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      const auto* rec = multi->AllErrors()[i].payload<validate::ValidationError>();
      ASSERT_NE(rec, nullptr);
      EXPECT_EQ(rec->Field(), c.want[i].field);
      EXPECT_EQ(rec->Reason(), c.want[i].reason);
      EXPECT_EQ(rec->Cause(), nullptr);
      EXPECT_FALSE(rec->Key());
      EXPECT_EQ(rec->Error(), texts[i]);
    }
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().text(), texts.front());
    EXPECT_EQ(first.error().payload<validate::MultiError>(), nullptr);
    const auto* rec = first.error().payload<validate::ValidationError>();
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->ErrorName(), msg + "ValidationError");
    EXPECT_EQ(rec->Field(), c.want.front().field);
  }
}

TEST(AuditV3Validation, OnlyThePagingOfTheTwoListsCarriesRules) {
  const std::map<std::string, std::vector<std::string>> want = {
      {"ListAuditsRequest", {"page", "page_size"}},
      {"ListKubeAuditsRequest", {"page", "page_size"}},
  };
  const auto* file = au::ListAuditsRequest::descriptor()->file();
  std::map<std::string, std::vector<std::string>> got;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    for (int f = 0; f < d->field_count(); ++f) {
      if (d->field(f)->options().HasExtension(::validate::rules)) got[d->name()].push_back(d->field(f)->name());
    }
  }
  EXPECT_EQ(got, want);
}

// Every message as it comes, empty: a list request without a page size fails
// on it alone (page 0 passes); everything else passes.
TEST(AuditV3Validation, EmptyMessagesOfEveryType) {
  const auto* file = au::ListAuditsRequest::descriptor()->file();
  ASSERT_EQ(file->message_type_count(), 23);
  std::vector<Case> cases;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    std::shared_ptr<Message> m(google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
    const bool list = d->name() == "ListAuditsRequest" || d->name() == "ListKubeAuditsRequest";
    cases.push_back(Case{d->name(), m, list ? std::vector<Want>{{"PageSize", kGte1}} : std::vector<Want>{}});
  }
  RunTable(cases);
}

// The same paging table for both lists; the filters never take part.
TEST(AuditV3Validation, PagingOfBothLists) {
  struct Paging {
    const char* name;
    int page;
    int page_size;
    std::vector<Want> want;
  };
  const Paging paging[] = {
      {"page 0, size 10", 0, 10, {}},
      {"page 1, size 1", 1, 1, {}},
      {"largest values", INT32_MAX, INT32_MAX, {}},
      {"size 0", 0, 0, {{"PageSize", kGte1}}},
      {"size -1", 3, -1, {{"PageSize", kGte1}}},
      {"page -1", -1, 10, {{"Page", kGte0}}},
      {"page -1 and size 0: page first", -1, 0, {{"Page", kGte0}, {"PageSize", kGte1}}},
      {"smallest values", INT32_MIN, INT32_MIN, {{"Page", kGte0}, {"PageSize", kGte1}}},
  };
  std::vector<Case> cases;
  for (const Paging& p : paging) {
    cases.push_back(Make<au::ListAuditsRequest>(std::string("platform: ") + p.name, [&](auto& m) {
      m.set_page(p.page);
      m.set_page_size(p.page_size);
    }, p.want));
    cases.push_back(Make<au::ListKubeAuditsRequest>(std::string("kube: ") + p.name, [&](auto& m) {
      m.set_page(p.page);
      m.set_page_size(p.page_size);
    }, p.want));
  }
  // Undeclared enumeration numbers, odd windows and long texts are the
  // handler's and the store's business, not a rule's.
  cases.push_back(Make<au::ListAuditsRequest>("platform: odd filters, valid paging", [](auto& m) {
    m.set_status(static_cast<au::StatusType>(7));
    m.set_search_type(static_cast<au::SearchType>(-1));
    m.set_start("not a number");
    m.set_end("-5");
    m.set_qproduct(std::string(1000, 'q'));
    m.set_page_size(1);
  }));
  cases.push_back(Make<au::ListKubeAuditsRequest>("kube: odd filters, no page size", [](auto& m) {
    m.set_status(static_cast<au::StatusType>(9));
    m.set_audit_name(std::string(1000, 'a'));
  }, {{"PageSize", kGte1}}));
  RunTable(cases);
}

// The texts the handler answers, written out in full.
TEST(AuditV3Validation, ExactTextsInBothModes) {
  au::ListKubeAuditsRequest kube;
  kube.set_page(-1);
  EXPECT_EQ(Text(validate::ValidateAll(&kube)),
            "invalid ListKubeAuditsRequest.Page: value must be greater than or equal to 0; "
            "invalid ListKubeAuditsRequest.PageSize: value must be greater than or equal to 1");
  EXPECT_EQ(Text(validate::Validate(&kube)),
            "invalid ListKubeAuditsRequest.Page: value must be greater than or equal to 0");

  au::ListAuditsRequest list;
  list.set_page_size(0);
  EXPECT_EQ(Text(validate::ValidateAll(&list)),
            "invalid ListAuditsRequest.PageSize: value must be greater than or equal to 1");

  EXPECT_EQ(Text(validate::ValidateAll(static_cast<const au::ListAuditsRequest*>(nullptr))), "");
  EXPECT_EQ(Text(validate::Validate(static_cast<const au::ListKubeAuditsRequest*>(nullptr))), "");
}

// The list responses descend into their items and pagination, none of which
// has a rule; the other messages carry nothing to check.
TEST(AuditV3Validation, EverythingElsePassesWhateverItHolds) {
  std::vector<Case> cases = {
      Make<au::ListAuditsResponse>("platform list", [](auto& m) {
        m.add_items()->set_status(static_cast<au::StatusType>(5));
        m.add_items();
        m.mutable_pagination()->set_page(-1);
        m.mutable_pagination()->set_page_size(0);
      }),
      Make<au::ListKubeAuditsResponse>("kube list", [](auto& m) {
        m.add_items()->set_id("");
        m.mutable_pagination()->set_total(-1);
      }),
      Make<au::GetAuditDetailRequest>("detail without id", [](auto&) {}),
      Make<au::ExportAuditsRequest>("export: odd values", [](auto& m) {
        m.set_export_type(static_cast<au::ExportTypes>(3));
        m.set_status(static_cast<au::StatusType>(-2));
        m.set_start("x");
      }),
      Make<au::ExportKubeAuditsRequest>("kube export: empty window", [](auto&) {}),
      Make<au::ClearAuditsNowRequest>("clear: negative days", [](auto& m) { m.set_days(-1); }),
      Make<au::SetAutoClearKubeAuditSettingRequest>("setting: 0 days", [](auto& m) { m.set_days(0); }),
      Make<au::GetExportURIRequest>("export route: undeclared module", [](auto& m) {
        m.set_module(static_cast<au::Modules>(9));
      }),
  };
  RunTable(cases);
}

}  // namespace
}  // namespace orvane::audit_v1alpha3_validation_test
