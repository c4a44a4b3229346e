// The installed-product list schema as its callers see it: the one method
// with its public GET route and the message shapes (field numbers and JSON
// names are what clients rely on).
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include "api/protogen/v1alpha1/qproduct/qproduct.grpc.pb.h"
#include "api/protogen/v1alpha1/qproduct/qproduct.pb.h"
#include "google/api/annotations.pb.h"

namespace orvane::qproduct_schema_test {
namespace {

namespace pb = v1alpha1::qproduct;
using google::protobuf::FieldDescriptor;

// Works on the linked descriptors alone, comparing fields by position; changing a number, a JSON
// name or the order of the fields fails the test.
TEST(QProductSchema, OneMethodWithItsRouteAndTheMessageShapes) {
  const auto* sd = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("v1alpha1.qproduct.QProducts");
  ASSERT_NE(sd, nullptr);
  // Fatal, since method(0) is read next.
  ASSERT_EQ(sd->method_count(), 1);
  const auto* m = sd->method(0);
  EXPECT_EQ(m->full_name(), "v1alpha1.qproduct.QProducts.ListQProducts");
  // Descriptor addresses are compared; a message type has one descriptor, so this is a check of
  // type identity.
  EXPECT_EQ(m->input_type(), pb::ListQProductsRequest::descriptor());
  EXPECT_EQ(m->output_type(), pb::ListQProductsResponse::descriptor());
  const auto& rule = m->options().GetExtension(google::api::http);
  // get() belongs to a oneof and returns an empty text when another verb is set, so this one check
  // covers both the verb and the path.
  EXPECT_EQ(rule.get(), "/apis/orvane.io/v1alpha1/qproducts");
  EXPECT_EQ(rule.body(), "");

  EXPECT_EQ(pb::ListQProductsRequest::descriptor()->field_count(), 0);
  const auto* resp = pb::ListQProductsResponse::descriptor();
  // Guards the field(0) calls below, which have no range check of their own to lean on.
  ASSERT_EQ(resp->field_count(), 1);
  EXPECT_EQ(resp->field(0)->json_name(), "data");
  EXPECT_EQ(resp->field(0)->number(), 1);
  EXPECT_TRUE(resp->field(0)->is_repeated());
  EXPECT_EQ(resp->field(0)->message_type(), pb::QProduct::descriptor());

  struct Field {
    int number;
    const char* name;
    const char* json;
  };
  const auto* q = pb::QProduct::descriptor();
  // Declaration order, which here equals number order: index 0 holds number 1. The JSON name of
  // ui_assets_url drops the underscores and raises the next letters, giving uiAssetsUrl.
  const Field fields[] = {{1, "id", "id"}, {2, "title", "title"}, {3, "url", "url"}, {4, "ui_assets_url", "uiAssetsUrl"}};
  // Fatal because the loop reads exactly four fields by index.
  ASSERT_EQ(q->field_count(), 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(q->field(i)->number(), fields[i].number);
    EXPECT_EQ(q->field(i)->name(), fields[i].name);
    EXPECT_EQ(q->field(i)->json_name(), fields[i].json);
    EXPECT_EQ(q->field(i)->type(), FieldDescriptor::TYPE_STRING) << fields[i].name;
  }
}

}  // namespace
}  // namespace orvane::qproduct_schema_test
