// Translatable errors: a gRPC status code, a message id (ErrType) and
// template values. The API frame renders them in the caller's language
// before the reply leaves. They travel as orvane::Error values carrying an
// I18nError payload.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/infra/i18n/bundle.h"
#include "pkg/base/gofmt.h"
#include "pkg/base/result.h"
#include "pkg/rpc/status.h"

namespace orvane::errs {

// Message ids; each name is the key of its text in the translation files.
enum class ErrType : int {
  PasswordFormatErr = 0,
  EmailFormatErr,
  NsNoQuotaErr,
  NsInsufficientQuotaErr,
  LdapConnErr,
  LdapAuthErr,
  LdapConfErr,
  LdapConfConnErr,
  LdapExistErr,
  LdapNotFoundErr,
  AuditTimeRangeErr,
  AuditExportErr,
  NsNoKindQuotaErr,
  GroupExistsErr,
  EmailExistsErr,
  AuditDeleteLockErr,
  BindResourceGlobalRoleErr,
  UnbindResourceGlobalRoleErr,
  FolderAliasExistsErr,
  FolderOrWorkspaceNotFoundErr,
  FolderExistsErr,
  FolderDepthMaximumErr,
  ParentFolderDoesNotExistErr,
  SessionLimitUserErr,
  SessionLimitSystemErr,
  BindClusterExistErr,
  BindSharedClusterExistErr,
  ReachMaxVerificationSmsCountErr,
  WrongVerificationCodeErr,
  PhoneAlreadyExistsErr,
  ReachMaxPhoneVerificationSmsCountErr,
};
inline constexpr int kErrTypeCount = 31;

// The value's name; "ErrType(N)" for a value outside the enumeration.
std::string String(ErrType t);
// %v and %s of an ErrType print its name.
inline gofmt::Arg ToArg(ErrType t) { return {gofmt::Arg::Kind::kOther, String(t), "errs.ErrType"}; }

struct I18nError {
  rpc::Code code = rpc::Code::kUnknown;  // JSON "code"
  std::string message;                                // JSON "message"
  std::string details;                                // JSON "details"
  ErrType type = ErrType::PasswordFormatErr;
  i18n::Values values;

  std::string MessageId() const { return String(type); }
  // Null when the error carries no values.
  const i18n::Values* Values() const { return values.empty() ? nullptr : &values; }
  // The English text of the id with the values filled in; when that fails,
  // "Code: %s, Message: %s" with the code's name and `message`.
  std::string Error(const i18n::Bundle& bundle) const;
  std::string Error() const { return Error(*i18n::Default()); }
};

orvane::Error NewI18n(ErrType type, rpc::Code code);
orvane::Error NewI18nWithValue(ErrType type, rpc::Code code, i18n::Values values);

// Converters from other error types (request-validation errors of the APIs)
// to translatable errors. A row is keyed by the payload type of the error
// itself (errors wrapping one are not looked into); the converter answers
// nothing when it does not convert that particular error. The API frame
// builds the table once at start and only reads it afterwards.
class ErrsMapping {
 public:
  template <class T>
  void Add(std::function<std::optional<I18nError>(const T&)> convert) {
    rows_.push_back([convert = std::move(convert)](const orvane::Error& err) -> std::optional<std::optional<I18nError>> {
      const T* p = err.payload<T>();
      if (p == nullptr) return std::nullopt;
      return convert(*p);
    });
  }

  // Nothing when no row has the error's type; else what the row made of it.
  std::optional<std::optional<I18nError>> Convert(const orvane::Error& err) const;

  static const ErrsMapping& Empty();

 private:
  std::vector<std::function<std::optional<std::optional<I18nError>>(const orvane::Error&)>> rows_;
};

// The error itself when it is translatable; else the converter of its type's
// row in `mapping`; else nothing.
std::optional<I18nError> ParseI18nError(const orvane::Error& err, const ErrsMapping& mapping = ErrsMapping::Empty());

// The text of `err` in the best match of `accept_language` (an Accept-Language
// value), falling back to English; fails when no text can be found or filled.
Result<std::string> Translate(const I18nError& err, std::string_view accept_language, const i18n::Bundle& bundle);
Result<std::string> Translate(const I18nError& err, std::string_view accept_language);

}  // namespace orvane::errs
