/*
 * Exercises translatable errors from id to text. ErrType values become message ids, the ids are
 * looked up in a bundle, and the error's template values fill the text found. Tests of the real
 * wording share one bundle read from the repository's locale files, while the fallback tests build
 * small bundles of their own to control which language lacks an id. The last test follows errors
 * through ParseI18nError, with and without a table of converters keyed by payload type.
 */
#include "internal/infra/errs/i18n_error.h"

#include <gtest/gtest.h>

namespace orvane::errs {
namespace i18n_error_test {
namespace {

// Dereferences the parse result unchecked, so pass only well-formed tags such as "en" or "zh".
language::Tag Lang(const char* s) { return *language::Parse(s); }

// The repository's translation files, loaded once from the working
// directory (tests run from the repository root).
const i18n::Bundle& Locales() {
  // The static pointer keeps the bundle alive for the rest of the run, which the returned
  // reference relies on. A locale file that cannot be loaded is skipped, so a wrong working
  // directory gives a bundle without texts, not a null one.
  static const auto bundle = i18n::LoadLocales(".");
  return *bundle;
}

TEST(ErrType, NamesAndOutOfRangeValues) {
  EXPECT_EQ(String(ErrType::PasswordFormatErr), "PasswordFormatErr");
  EXPECT_EQ(String(ErrType::GroupExistsErr), "GroupExistsErr");
  EXPECT_EQ(String(ErrType::PhoneAlreadyExistsErr), "PhoneAlreadyExistsErr");
  // Pins the numbers as well as the names: an id inserted anywhere before this one shifts it from
  // 29 and fails here.
  EXPECT_EQ(static_cast<int>(ErrType::PhoneAlreadyExistsErr), 29);
  EXPECT_EQ(static_cast<int>(ErrType::AuditDeleteLockErr), 15);
  EXPECT_EQ(String(ErrType::ReachMaxPhoneVerificationSmsCountErr), "ReachMaxPhoneVerificationSmsCountErr");
  // Valid ids run from 0 to 30, so 31 is the first value past the end and prints as "ErrType(31)".
  EXPECT_EQ(String(static_cast<ErrType>(kErrTypeCount)), "ErrType(" + std::to_string(kErrTypeCount) + ")");
  EXPECT_EQ(String(static_cast<ErrType>(-1)), "ErrType(-1)");
  EXPECT_EQ(gofmt::Sprintf("%v/%s", ErrType::LdapAuthErr, static_cast<ErrType>(99)), "LdapAuthErr/ErrType(99)");
}

TEST(ErrType, EveryIdHasATextInBothLocaleFiles) {
  // Stops here when a locale file did not load, instead of failing once per id in the loop.
  ASSERT_EQ(Locales().LanguageTags().size(), 2u);
  for (int v = 0; v < kErrTypeCount; ++v) {
    std::string id = String(static_cast<ErrType>(v));
    EXPECT_NE(Locales().Message(Lang("en"), id), nullptr) << id;
    EXPECT_NE(Locales().Message(Lang("zh"), id), nullptr) << id;
  }
}

TEST(I18nError, ErrorTextIsTheEnglishMessageOrTheCodeForm) {
  I18nError e{rpc::Code::kInvalidArgument, {}, {}, ErrType::PasswordFormatErr, {{"Field", "Password"}, {"Reason", "too short"}}};
  EXPECT_EQ(e.Error(Locales()), "The Password is invalid: too short");
  EXPECT_EQ(e.MessageId(), "PasswordFormatErr");
  ASSERT_NE(e.Values(), nullptr);

  I18nError missing_value{rpc::Code::kInvalidArgument, {}, {}, ErrType::PasswordFormatErr, {}};
  // Absent values do not count as a failure: the text is still used, with a marker in each gap,
  // and the code form stays out of it.
  EXPECT_EQ(missing_value.Error(Locales()), "The <no value> is invalid: <no value>");
  EXPECT_EQ(missing_value.Values(), nullptr);

  I18nError out_of_range{rpc::Code::kNotFound, "msg", {}, static_cast<ErrType>(kErrTypeCount), {}};
  // The id becomes "ErrType(31)", which has no text, so the code form takes over with the error's
  // own message.
  EXPECT_EQ(out_of_range.Error(Locales()), "Code: NotFound, Message: msg");

  i18n::Bundle empty(Lang("en"));
  // This bundle knows English but holds no texts. The error's `message` is empty too, so the
  // result ends right after "Message: ".
  EXPECT_EQ(e.Error(empty), "Code: InvalidArgument, Message: ");
}

TEST(I18nError, ConstructorsCarryThePayload) {
  Error plain = NewI18n(ErrType::GroupExistsErr, rpc::Code::kInvalidArgument);
  const I18nError* p = plain.As<I18nError>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->type, ErrType::GroupExistsErr);
  EXPECT_EQ(p->code, rpc::Code::kInvalidArgument);
  EXPECT_TRUE(p->message.empty());
  EXPECT_TRUE(p->details.empty());
  EXPECT_EQ(p->Values(), nullptr);

  Error valued = NewI18nWithValue(ErrType::NsNoQuotaErr, rpc::Code::kInvalidArgument, {{"NSName", "ns1"}});
  EXPECT_EQ(valued.As<I18nError>()->values.at("NSName"), "ns1");
}

TEST(I18nError, TranslatesByTheCallersLanguage) {
  I18nError e{rpc::Code::kInvalidArgument, {}, {}, ErrType::GroupExistsErr, {}};
  struct Case {
    const char* accept;
    const char* want;
  } cases[] = {
      {"en", "The group already exists"},
      {"zh", "用户组已存在"},
      {"zh-CN,zh;q=0.9", "用户组已存在"},
      {"zh-TW", "用户组已存在"},
      {"fr-FR", "The group already exists"},
      {"", "The group already exists"},
      {"en;q=garbage", "The group already exists"},
  };
  // zh-CN and zh-TW both reach the plain zh texts through language matching; fr-FR has no
  // counterpart in the bundle and gets the default language.
  for (const auto& c : cases) {
    auto r = Translate(e, c.accept, Locales());
    ASSERT_TRUE(r) << c.accept;
    EXPECT_EQ(*r, c.want) << c.accept;
  }

  // An id only the English file has: the English text for a Chinese caller.
  i18n::Bundle partial(Lang("en"));
  partial.AddMessages(Lang("en"), {{"GroupExistsErr", "exists"}});
  partial.AddMessages(Lang("zh"), {{"EmailExistsErr", "邮箱"}});
  EXPECT_EQ(*Translate(e, "zh-CN", partial), "exists");
  // No text in any language: the translation fails.
  I18nError none{rpc::Code::kInvalidArgument, {}, {}, ErrType::LdapConnErr, {}};
  EXPECT_FALSE(Translate(none, "zh-CN", partial));
  EXPECT_FALSE(Translate(I18nError{rpc::Code::kUnknown, {}, {}, static_cast<ErrType>(31), {}}, "en", Locales()));
}

// Its two members become the Field and Reason values of PasswordFormatErr in the converter below.
struct FakePasswordValidationError {
  std::string field, reason;
};
struct FakeOtherValidationError {};

TEST(ParseI18nError, FindsTheErrorItselfOrAMappedType) {
  Error direct = NewI18n(ErrType::EmailExistsErr, rpc::Code::kInvalidArgument);
  auto found = ParseI18nError(direct);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->type, ErrType::EmailExistsErr);

  EXPECT_FALSE(ParseI18nError(Error("wrapper", direct)));  // wrapped errors are not looked into
  EXPECT_FALSE(ParseI18nError(Error("plain")));

  ErrsMapping mapping;
  // The template argument is the row's key: the lambda runs only for an error whose own payload is
  // of this type.
  mapping.Add<FakePasswordValidationError>([](const FakePasswordValidationError& v) -> std::optional<I18nError> {
    return I18nError{rpc::Code::kInvalidArgument, {}, {}, ErrType::PasswordFormatErr,
                     {{"Field", v.field}, {"Reason", v.reason}}};
  });
  Error validation = Error::WithPayload("invalid", FakePasswordValidationError{"Password", "too short"});
  auto mapped = ParseI18nError(validation, mapping);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->type, ErrType::PasswordFormatErr);
  EXPECT_EQ(mapped->values.at("Reason"), "too short");
  EXPECT_FALSE(ParseI18nError(Error::WithPayload("other", FakeOtherValidationError{}), mapping));
  EXPECT_FALSE(ParseI18nError(validation));  // without the row
}

}  // namespace
}  // namespace i18n_error_test
}  // namespace orvane::errs
