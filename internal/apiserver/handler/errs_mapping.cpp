/*
 * Converts two kinds of request-validation error into translatable ones and derives the HTTP
 * status of a failed call. Each row of the table matches on the error's type and then on the name
 * of the request message, declining with nullopt when the name differs. HTTPStatusOfError consults
 * the same table before falling back to the error's own status code.
 */
#include "internal/apiserver/handler/errs_mapping.h"

#include "api/protogen/v1alpha1/currentuser/currentuser.pb.h"
#include "pkg/rpc/status.h"
#include "pkg/validate/validate.h"

namespace orvane::apiserver::handler {
namespace {

// Violations name their message by its short name; these two names belong
// to the current-user API only.
const std::string& PasswordRequestName() {
  // Taken from the protobuf descriptor, so renaming the message in the schema cannot leave a stale
  // literal here.
  static const std::string name = ::v1alpha1::currentuser::UpdatePasswordRequest::descriptor()->name();
  return name;
}
const std::string& EmailRequestName() {
  static const std::string name = ::v1alpha1::currentuser::UpdateEmailRequest::descriptor()->name();
  return name;
}

errs::ErrsMapping BuildErrsMapping() {
  errs::ErrsMapping m;
  m.Add<validate::ValidationError>([](const validate::ValidationError& v) -> std::optional<errs::I18nError> {
    // ValidateAll yields a MultiError, so it does not reach this row even for the password
    // request.
    if (v.message_name != PasswordRequestName()) return std::nullopt;
    errs::I18nError e;
    e.code = rpc::Code::kInvalidArgument;
    e.type = errs::ErrType::PasswordFormatErr;
    e.values = i18n::Values{{"Field", v.Field()}, {"Reason", v.Reason()}};
    return e;
  });
  m.Add<validate::MultiError>([](const validate::MultiError& v) -> std::optional<errs::I18nError> {
    if (v.message_name != EmailRequestName()) return std::nullopt;
    errs::I18nError e;
    e.code = rpc::Code::kInvalidArgument;
    e.type = errs::ErrType::EmailFormatErr;
    return e;
  });
  return m;
}

}  // namespace

const errs::ErrsMapping& ErrsMappingTable() {
  // A function-local static: initialisation runs once, even when the first calls are concurrent.
  static const errs::ErrsMapping table = BuildErrsMapping();
  return table;
}

int HTTPStatusOfError(const Error& err) {
  // The table goes first so that a converted violation counts with the row's kInvalidArgument.
  if (auto i18n = errs::ParseI18nError(err, ErrsMappingTable())) return rpc::HTTPStatusFromCode(i18n->code);
  return rpc::HTTPStatusFromCode(rpc::FromError(err).code);
}

}  // namespace orvane::apiserver::handler
