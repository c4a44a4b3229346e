// The first audit API declares no field rules: no handler of it validates,
// and the generated checks (the report responses descend into their rows)
// pass whatever the messages hold.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "api/protogen/v1alpha1/audit/audit.pb.h"
#include "pkg/validate/validate.h"
#include "validate/validate.pb.h"

namespace orvane::audit_v1alpha1_validation_test {
namespace {

namespace au = v1alpha1::audit;
using google::protobuf::Descriptor;
using google::protobuf::Message;

std::string Text(const Result<void>& r) { return r ? "" : r.error().text(); }

TEST(AuditV1Validation, NoFieldCarriesARule) {
  const auto* file = au::ExternalAuditRequest::descriptor()->file();
  ASSERT_EQ(file->message_type_count(), 13);
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    for (int f = 0; f < d->field_count(); ++f) {
      EXPECT_FALSE(d->field(f)->options().HasExtension(::validate::rules)) << d->name() << "." << d->field(f)->name();
    }
  }
}

// Every message, empty and filled with the values a rule would be expected to
// catch (negative counts, undeclared enumeration numbers, non-numeric bounds),
// passes both checks.
TEST(AuditV1Validation, EveryMessagePassesWhateverItHolds) {
  std::vector<std::shared_ptr<Message>> cases;
  const auto* file = au::ExternalAuditRequest::descriptor()->file();
  for (int i = 0; i < file->message_type_count(); ++i) {
    cases.emplace_back(google::protobuf::MessageFactory::generated_factory()->GetPrototype(file->message_type(i))->New());
  }
  auto external = std::make_shared<au::ExternalAuditRequest>();
  external->set_externaltype(static_cast<au::ExternalType>(7));
  external->set_code(INT32_MIN);
  cases.push_back(external);
  auto window = std::make_shared<au::GetAuditUserReportRequest>();
  window->set_start("not a number");
  window->set_end("-1");
  cases.push_back(window);
  auto users = std::make_shared<au::GetAuditUserReportResponse>();
  users->add_items()->set_totalcount(-1);
  users->add_items();
  cases.push_back(users);
  auto resources = std::make_shared<au::GetAuditResourceReportResponse>();
  resources->add_items()->set_count(-1);
  cases.push_back(resources);
  auto retention = std::make_shared<au::GetAutoClearAuditTimeResponse>();
  retention->set_kube_days(-1);
  cases.push_back(retention);

  for (const auto& m : cases) {
    SCOPED_TRACE(m->GetDescriptor()->name() + " " + m->ShortDebugString());
    EXPECT_EQ(Text(validate::ValidateAll(m.get())), "");
    EXPECT_EQ(Text(validate::Validate(m.get())), "");
  }
}

}  // namespace
}  // namespace orvane::audit_v1alpha1_validation_test
