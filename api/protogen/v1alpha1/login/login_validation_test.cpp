// The login API declares no field rules: every message passes both
// validation modes whatever it holds, and the handler checks what it needs.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <memory>
#include <string>

#include "api/protogen/v1alpha1/login/login.pb.h"
#include "pkg/validate/validate.h"
#include "validate/validate.pb.h"

namespace orvane::login_validation_test {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Fills each login message with one odd text at a time and runs both validation functions over it,
// expecting no complaint. Messages and fields are found through the file descriptor and set by
// reflection, not by name. Text turns a result into its error text, or "" on success, so a failing
// comparison prints the violation.
std::string Text(const Result<void>& r) { return r ? "" : r.error().text(); }

TEST(LoginValidation, EveryMessagePassesEmptyOrFilledWithOddTexts) {
  const auto* file = v1alpha1::login::LoginPostRequest::descriptor()->file();
  ASSERT_EQ(file->message_type_count(), 12);
  // Empty, blank, very long, invalid UTF-8 and one three-byte character.
  const std::string odd[] = {"", " ", std::string(5000, 'x'), "\xff\xfe", "\xe5\x90\x8d"};
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    SCOPED_TRACE(d->name());
    for (int f = 0; f < d->field_count(); ++f) {
      EXPECT_FALSE(d->field(f)->options().HasExtension(::validate::rules)) << d->field(f)->name();
    }
    for (const std::string& value : odd) {
      // New hands over ownership, so the unique_ptr frees the message.
      std::unique_ptr<Message> m(google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
      for (int f = 0; f < d->field_count(); ++f) {
        // SetString on a field of another type aborts the program, so the type is asserted first.
        ASSERT_EQ(d->field(f)->cpp_type(), FieldDescriptor::CPPTYPE_STRING);
        m->GetReflection()->SetString(m.get(), d->field(f), value);
      }
      EXPECT_EQ(Text(validate::ValidateAll(m.get())), "");
      EXPECT_EQ(Text(validate::Validate(m.get())), "");
    }
  }
}

}  // namespace
}  // namespace orvane::login_validation_test
