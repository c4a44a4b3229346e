// What both user APIs share of a certification: how a record is shown
// (masked name and number, the certification time as text, the subject's
// number), the input limits and the status errors of the certification
// methods.
#pragma once

#include <string>

#include "internal/domain/lookup_tables.h"
#include "internal/apiserver/handler/member_write_refusal.h"
#include "internal/domain/user_certify_service.h"
#include "pkg/rpc/status.h"

namespace orvane::apiserver::handler::certify_view {

inline Error InvalidArgument(const std::string& text) { return rpc::StatusError(rpc::Code::kInvalidArgument, text); }
inline Error Internal(const std::string& text) { return rpc::StatusError(rpc::Code::kInternal, text); }

// A failed certification write: refused when the account was disabled
// while the write waited for its turn, else the server's failure.
inline Error WriteFailure(const Error& err) {
  if (auto disabled = DisabledMemberRefusal(err)) return *disabled;
  return Internal(err.text());
}

// The status's own message when the error carries one (the token readers'
// errors do), else the error's text.
inline std::string ErrorMessage(const Error& err) {
  if (const auto* st = rpc::StatusOf(err)) return st->message;
  return err.text();
}

// The answer of a method that needs the certification service when the
// process was built without one.
inline Error Unavailable() { return Internal("real-name certification is not available"); }

// The certification time as date-time text; empty when there is none.
inline std::string CertifyTime(const std::optional<types::Time>& t) {
  if (!t || t->IsZero()) return "";
  return t->UTC().Format("2006-01-02 15:04:05.999999999 -0700 MST");
}

inline int SubjectNumber(const std::string& subject) {
  auto it = domain::CertifySubjectMap().find(subject);
  return it == domain::CertifySubjectMap().end() ? 0 : static_cast<int>(it->second);
}

inline std::string SubjectText(int number) {
  auto it = domain::CertifySubjectReverseMap().find(static_cast<domain::CertifySubjectCode>(number));
  return it == domain::CertifySubjectReverseMap().end() ? "" : it->second;
}

// Names and numbers beyond what the stores keep are refused up front.
inline Result<void> CheckLengths(const std::string& name, const std::string& number) {
  if (name.size() > domain::kMaxCertifyNameBytes) {
    return Fail(InvalidArgument("cert_name is longer than " + std::to_string(domain::kMaxCertifyNameBytes) + " bytes"));
  }
  if (number.size() > domain::kMaxCertifyIDCardBytes) {
    return Fail(InvalidArgument("cert_no is longer than " + std::to_string(domain::kMaxCertifyIDCardBytes) + " bytes"));
  }
  return Ok();
}

}  // namespace orvane::apiserver::handler::certify_view
