// The feature-gate API schema: its one route, the field numbers and JSON
// names clients rely on, and the numbers of the gates on the wire.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <string>
#include <vector>

#include "api/protogen/v1alpha1/featuregate/featuregate.pb.h"
#include "google/api/annotations.pb.h"

namespace orvane::featuregate_schema_test {
namespace {

namespace fg = v1alpha1::feature_gate;
using google::protobuf::DescriptorPool;

// Compares the generated descriptors of the feature-gate API with literals, so that a schema
// change clients could notice fails here. One test goes from the service in the generated pool to
// its single method and that method's HTTP rule; the other reads the message fields and the gate
// enum. Nothing is sent or served, and the two tests share no state.
TEST(FeatureGateSchema, OneGetRouteWithoutBody) {
  const auto* sd = DescriptorPool::generated_pool()->FindServiceByName("v1alpha1.feature_gate.FeatureGate");
  ASSERT_NE(sd, nullptr);
  // Must hold before method(0) is read below.
  ASSERT_EQ(sd->method_count(), 1);
  const auto* m = sd->method(0);
  EXPECT_EQ(m->full_name(), "v1alpha1.feature_gate.FeatureGate.ListFeatureGates");
  EXPECT_EQ(m->input_type(), fg::ListFeatureGatesRequest::descriptor());
  EXPECT_EQ(m->output_type(), fg::ListFeatureGatesResponse::descriptor());
  const auto& rule = m->options().GetExtension(google::api::http);
  // The verb is a oneof, and get() returns an empty string when another verb is set, so the case
  // is checked first.
  EXPECT_EQ(rule.pattern_case(), google::api::HttpRule::kGet);
  EXPECT_EQ(rule.get(), "/apis/orvane.io/v1alpha1/feature-gate");
  EXPECT_EQ(rule.body(), "");
  EXPECT_EQ(rule.additional_bindings_size(), 0);
}

TEST(FeatureGateSchema, FieldsAndGateNumbers) {
  // Renders each field as number:jsonName in declaration order, for example "3:enabled", so
  // renumbering, renaming and reordering all show up as a text difference.
  auto fields = [](const google::protobuf::Descriptor* d) {
    std::vector<std::string> out;
    for (int i = 0; i < d->field_count(); ++i) {
      out.push_back(std::to_string(d->field(i)->number()) + ":" + d->field(i)->json_name());
    }
    return out;
  };
  EXPECT_EQ(fields(fg::FeatureGateInfo::descriptor()), (std::vector<std::string>{"1:id", "2:description", "3:enabled"}));
  EXPECT_EQ(fields(fg::ListFeatureGatesResponse::descriptor()), (std::vector<std::string>{"1:items"}));
  EXPECT_TRUE(fg::ListFeatureGatesResponse::descriptor()->field(0)->is_repeated());
  EXPECT_EQ(fg::ListFeatureGatesRequest::descriptor()->field_count(), 0);

  const auto* e = fg::FeatureGateID_descriptor();
  // The loop below indexes exactly three values, in declaration order.
  ASSERT_EQ(e->value_count(), 3);
  const std::pair<const char*, int> want[] = {{"CreateUserInWorkspace", 0}, {"IsCSP", 1}, {"UserCertify", 2}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(e->value(i)->name(), want[i].first);
    EXPECT_EQ(e->value(i)->number(), want[i].second);
  }
}

}  // namespace
}  // namespace orvane::featuregate_schema_test
