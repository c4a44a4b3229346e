// Which request-validation errors the error translation renders in the
// caller's language: only the current user's e-mail violations (collected)
// and password violation (single), each as its own message id.
#include "internal/apiserver/handler/errs_mapping.h"

#include <gtest/gtest.h>

#include "api/protogen/v1alpha1/currentuser/currentuser.pb.h"
#include "pkg/validate/validate.h"

namespace orvane::apiserver::handler {
namespace {

namespace cu = ::v1alpha1::currentuser;

TEST(ErrsMapping, ConvertsOnlyTheCurrentUsersEmailAndPasswordViolations) {
  i18n::InitBundle(".");
  cu::UpdateEmailRequest email;
  email.set_email("not-an-address");
  cu::UpdatePasswordRequest password;
  cu::UpdatePhoneRequest phone;
  struct Case {
    const char* name;
    Result<void> err;
    std::optional<errs::ErrType> type;
    std::string english;
  } cases[] = {
      {"e-mail, all violations", validate::ValidateAll(&email), errs::ErrType::EmailFormatErr,
       "The email address is invalid"},
      // The single-violation form of the e-mail request has no row.
      {"e-mail, first violation", validate::Validate(&email), std::nullopt, ""},
      {"password, first violation", validate::Validate(&password), errs::ErrType::PasswordFormatErr,
       "The Password is invalid: value length must be at least 1 runes"},
      {"password, all violations", validate::ValidateAll(&password), std::nullopt, ""},
      {"another request", validate::ValidateAll(&phone), std::nullopt, ""},
      {"a status error", Fail(rpc::StatusError(rpc::Code::kInvalidArgument, "invalid")), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.err);
    auto parsed = errs::ParseI18nError(c.err.error(), ErrsMappingTable());
    ASSERT_EQ(parsed.has_value(), c.type.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->type, *c.type);
    EXPECT_EQ(parsed->code, rpc::Code::kInvalidArgument);
    auto text = errs::Translate(*parsed, "en");
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_EQ(*text, c.english);
  }
}

}  // namespace
}  // namespace orvane::apiserver::handler
