#include "internal/infra/errs/i18n_error.h"

#include <array>

#include "pkg/base/gofmt.h"

namespace orvane::errs {
namespace {

constexpr std::array<std::string_view, kErrTypeCount> kNames = {
    "PasswordFormatErr",
    "EmailFormatErr",
    "NsNoQuotaErr",
    "NsInsufficientQuotaErr",
    "LdapConnErr",
    "LdapAuthErr",
    "LdapConfErr",
    "LdapConfConnErr",
    "LdapExistErr",
    "LdapNotFoundErr",
    "AuditTimeRangeErr",
    "AuditExportErr",
    "NsNoKindQuotaErr",
    "GroupExistsErr",
    "EmailExistsErr",
    "AuditDeleteLockErr",
    "BindResourceGlobalRoleErr",
    "UnbindResourceGlobalRoleErr",
    "FolderAliasExistsErr",
    "FolderOrWorkspaceNotFoundErr",
    "FolderExistsErr",
    "FolderDepthMaximumErr",
    "ParentFolderDoesNotExistErr",
    "SessionLimitUserErr",
    "SessionLimitSystemErr",
    "BindClusterExistErr",
    "BindSharedClusterExistErr",
    "ReachMaxVerificationSmsCountErr",
    "WrongVerificationCodeErr",
    "PhoneAlreadyExistsErr",
    "ReachMaxPhoneVerificationSmsCountErr",
};

orvane::Error Wrap(I18nError e) {
  std::string text = e.Error();
  return orvane::Error::WithPayload(std::move(text), std::move(e));
}

}  // namespace

std::string String(ErrType t) {
  int v = static_cast<int>(t);
  if (v < 0 || v >= kErrTypeCount) return gofmt::Sprintf("ErrType(%d)", v);
  return std::string(kNames[static_cast<size_t>(v)]);
}

std::string I18nError::Error(const i18n::Bundle& bundle) const {
  if (auto text = bundle.LocalizeDefault(MessageId(), values)) return *text;
  return gofmt::Sprintf("Code: %s, Message: %s", rpc::CodeName(code), message);
}

orvane::Error NewI18n(ErrType type, rpc::Code code) { return Wrap(I18nError{code, {}, {}, type, {}}); }

orvane::Error NewI18nWithValue(ErrType type, rpc::Code code, i18n::Values values) {
  return Wrap(I18nError{code, {}, {}, type, std::move(values)});
}

std::optional<std::optional<I18nError>> ErrsMapping::Convert(const orvane::Error& err) const {
  for (const auto& row : rows_) {
    if (auto r = row(err)) return r;
  }
  return std::nullopt;
}

const ErrsMapping& ErrsMapping::Empty() {
  static const ErrsMapping empty;
  return empty;
}

std::optional<I18nError> ParseI18nError(const orvane::Error& err, const ErrsMapping& mapping) {
  if (const I18nError* e = err.payload<I18nError>()) return *e;
  if (auto converted = mapping.Convert(err)) return *converted;
  return std::nullopt;
}

Result<std::string> Translate(const I18nError& err, std::string_view accept_language, const i18n::Bundle& bundle) {
  return bundle.Localize(accept_language, err.MessageId(), err.values);
}

Result<std::string> Translate(const I18nError& err, std::string_view accept_language) {
  return Translate(err, accept_language, *i18n::Default());
}

}  // namespace orvane::errs
