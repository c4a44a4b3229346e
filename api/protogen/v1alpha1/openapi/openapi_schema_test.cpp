// The open-API schema as clients see it: two public GET routes without
// body, the key set's members and their JSON names (every member written,
// empty texts included), and the only field rules, on the token request
// that no method uses.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <string>
#include <vector>

#include "api/protogen/v1alpha1/openapi/openapi.pb.h"
#include "google/api/annotations.pb.h"
#include "pkg/validate/validate.h"
#include "test/support/schema_test_support.h"

namespace orvane::openapi_schema_test {
namespace {

namespace oa = v1alpha1::audit;
using testsupport::FieldSignature;
using testsupport::MessageJson;

// Turns a validation result into comparable text: empty on success, otherwise the error's message.
// error() is read only when the result holds one.
std::string Text(const Result<void>& r) { return r ? "" : r.error().text(); }

TEST(OpenapiSchema, TwoGetRoutesInOrderWithoutBody) {
  const auto* sd = testsupport::FindService("v1alpha1.audit.Openapi");
  ASSERT_NE(sd, nullptr);
  // Fatal, since the loop and the four type checks after it index methods 0 and 1 directly.
  ASSERT_EQ(sd->method_count(), 2);
  const std::pair<const char*, const char*> want[] = {{"Certs", "/apis/orvane.io/v1alpha1/certs"},
                                                      {"AuthToken", "/apis/orvane.io/v1alpha1/auth-token"}};
  for (int i = 0; i < 2; ++i) {
    const auto* m = sd->method(i);
    SCOPED_TRACE(m->name());
    EXPECT_EQ(m->name(), want[i].first);
    const auto& rule = m->options().GetExtension(google::api::http);
    EXPECT_EQ(testsupport::HttpVerb(rule), "GET");
    EXPECT_EQ(testsupport::HttpPath(rule), want[i].second);
    EXPECT_EQ(rule.body(), "");
    // With no additional bindings, the path checked above is the method's one and only HTTP route.
    EXPECT_EQ(rule.additional_bindings_size(), 0);
  }
  // Comparing pointers is enough: the generated code has a single descriptor object per message
  // type, so equal addresses mean the same message.
  EXPECT_EQ(sd->method(0)->input_type(), oa::CertsRequest::descriptor());
  EXPECT_EQ(sd->method(0)->output_type(), oa::CertsResponse::descriptor());
  EXPECT_EQ(sd->method(1)->input_type(), oa::AuthTokenRequest::descriptor());
  EXPECT_EQ(sd->method(1)->output_type(), oa::AuthTokenResponse::descriptor());
}

// A signature lists fields as name=number:type, parted by spaces, with [] before a repeated type;
// a message without fields gives an empty text. Renaming, renumbering or retyping a field
// therefore changes the string.
TEST(OpenapiSchema, FieldsAndTheirJsonForm) {
  EXPECT_EQ(FieldSignature(oa::CertsRequest::descriptor()), "");
  EXPECT_EQ(FieldSignature(oa::CertsResponse::descriptor()), "keys=1:[]Key");
  EXPECT_EQ(FieldSignature(oa::Key::descriptor()),
            "kid=1:string kty=2:string e=3:string n=4:string alg=5:string use=6:string");
  EXPECT_EQ(FieldSignature(oa::AuthTokenRequest::descriptor()), "");
  EXPECT_EQ(FieldSignature(oa::AuthTokenResponse::descriptor()), "message=1:string");
  EXPECT_EQ(FieldSignature(oa::GetTokenRequest::descriptor()), "ak=1:string sk=2:string cycle=3:int32");
  EXPECT_EQ(FieldSignature(oa::GetTokenResponse::descriptor()), "token=1:string");

  oa::CertsResponse certs;
  // The new key belongs to certs, so the pointer is good only while certs lives. alg and use are
  // left unset on purpose of the check below, which expects both as empty texts.
  auto* key = certs.add_keys();
  key->set_kid("k");
  key->set_kty("RSA");
  key->set_e("AQAB");
  key->set_n("xyz");
  EXPECT_EQ(MessageJson(certs), R"({"keys":[{"kid":"k","kty":"RSA","e":"AQAB","n":"xyz","alg":"","use":""}]})");
  // A key set without keys is written as an empty array, not as null and not left out, so clients
  // can loop over it without a test.
  EXPECT_EQ(MessageJson(oa::CertsResponse()), R"({"keys":[]})");
}

TEST(OpenapiSchema, OnlyTheUnusedTokenRequestCarriesRules) {
  // With both fields empty ValidateAll reports Ak and then Sk, while Validate gives Ak alone. In
  // the last row ak is one character of three bytes and passes, so both calls report Sk.
  const struct {
    const char* ak;
    const char* sk;
    const char* all;    // ValidateAll
    const char* first;  // Validate
  } cases[] = {
      {"a", "s", "", ""},
      {"", "s", "invalid GetTokenRequest.Ak: value length must be at least 1 runes",
       "invalid GetTokenRequest.Ak: value length must be at least 1 runes"},
      {"", "", "invalid GetTokenRequest.Ak: value length must be at least 1 runes; "
               "invalid GetTokenRequest.Sk: value length must be at least 1 runes",
       "invalid GetTokenRequest.Ak: value length must be at least 1 runes"},
      {"\xe5\x90\x8d", "", "invalid GetTokenRequest.Sk: value length must be at least 1 runes",
       "invalid GetTokenRequest.Sk: value length must be at least 1 runes"},
  };
  for (const auto& c : cases) {
    // The first operand is made a std::string because two C strings cannot be joined with +.
    SCOPED_TRACE(std::string(c.ak) + "/" + c.sk);
    oa::GetTokenRequest req;
    req.set_ak(c.ak);
    req.set_sk(c.sk);
    EXPECT_EQ(Text(validate::ValidateAll(&req)), c.all);
    EXPECT_EQ(Text(validate::Validate(&req)), c.first);
  }
  // Default instances have all their texts empty, so a minimum-length rule on a singular text
  // field of these messages would report an error here. GetTokenRequest is left out because its
  // default breaks both of its rules. The instances are static, so the pointers need no owner.
  for (const google::protobuf::Message* m :
       std::vector<const google::protobuf::Message*>{&oa::CertsRequest::default_instance(),
                                                     &oa::Key::default_instance(),
                                                     &oa::AuthTokenRequest::default_instance(),
                                                     &oa::AuthTokenResponse::default_instance(),
                                                     &oa::GetTokenResponse::default_instance()}) {
    // The message name is added to a failure, as the rows of this loop have no trace of their own.
    EXPECT_EQ(Text(validate::ValidateAll(m)), "") << m->GetDescriptor()->name();
  }
}

}  // namespace
}  // namespace orvane::openapi_schema_test
