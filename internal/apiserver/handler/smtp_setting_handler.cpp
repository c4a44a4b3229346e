#include "internal/apiserver/handler/smtp_setting_handler.h"
#include "internal/apiserver/handler/request_check.h"
#include "internal/apiserver/handler/method_registration.h"
#include "internal/apiserver/handler/registration.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "pkg/rpc/status.h"
#include "pkg/validate/validate.h"

namespace orvane::apiserver::handler {
namespace {

using rpc::Code;

// Bounds beyond the schema's rules (which already bound the host and the
// addresses themselves; a display name comes on top).
constexpr size_t kMaxUserBytes = 256;
constexpr size_t kMaxPasswordBytes = 1024;
constexpr size_t kMaxMailboxBytes = 512;

constexpr char kUserOrPasswordEmpty[] = "username or password cannot be empty";
constexpr char kMaskWithoutSaved[] = "no SMTP password is saved: enter the password";
constexpr char kMaskElsewhere[] =
    "the saved SMTP password is used only with the saved host, port and user: enter the password to use another "
    "server or user";
constexpr char kLoginInClear[] =
    "SMTP credentials are sent only over TLS: turn on ssl or starttls (or use a loopback host)";

Error Internal(const Error& err) { return rpc::StatusError(Code::kInternal, err.text()); }

// The settings a request names, whichever message carries them.
struct Target {
  std::string_view message;  // "SetSmtpServerRequest" or "SmtpConnTestRequest"
  const std::string& host;
  int32_t port;
  bool ssl, starttls;
  const std::string& user;
  const std::string& password;
};

// Host names compare without regard to case and to one trailing dot, as the
// schema's host rule reads them.
std::string NormalHost(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  std::string out(host);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool HasLineOrNul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

// The address parser reads CR and LF as folding white space, so a sender such
// as "a@example.com\r\n" or a display name holding "\r\nBcc: ..." passes the
// schema's e-mail rule; in the From the identity server writes into every
// mail it would start a header of its own. Any control character is refused.
bool HasSmtpControlCharacter(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// Everything checked before the store is read: the schema's rules, lengths,
// characters
// that cannot travel in an SMTP login, user and password together.
Result<void> CheckRequest(const google::protobuf::Message& req, const Target& t,
                          const std::vector<std::pair<const char*, const std::string*>>& mailboxes) {
  if (auto v = validate::ValidateAll(&req); !v) return Fail(Invalid(v.error().text()));
  std::vector<std::string> failures;
  auto fail = [&](const char* field, const std::string& reason) {
    failures.push_back("invalid " + std::string(t.message) + "." + field + ": " + reason);
  };
  if (HasSmtpControlCharacter(t.host)) fail("Host", "value must not contain line breaks, NUL or other control characters");
  for (const auto& [field, value] : mailboxes) {
    if (HasSmtpControlCharacter(*value)) fail(field, "value must not contain line breaks, NUL or other control characters");
    if (value->size() > kMaxMailboxBytes) {
      fail(field, "value length must be at most " + std::to_string(kMaxMailboxBytes) + " bytes");
    }
  }
  if (t.user.size() > kMaxUserBytes) fail("User", "value length must be at most " + std::to_string(kMaxUserBytes) + " bytes");
  if (HasLineOrNul(t.user)) fail("User", "value must not contain line breaks or NUL");
  if (t.password.size() > kMaxPasswordBytes) {
    fail("Password", "value length must be at most " + std::to_string(kMaxPasswordBytes) + " bytes");
  }
  if (HasLineOrNul(t.password)) fail("Password", "value must not contain line breaks or NUL");
  if (!failures.empty()) {
    std::string text;
    for (const auto& f : failures) text += (text.empty() ? "" : "; ") + f;
    return Fail(Invalid(text));
  }
  if (t.user.empty() != t.password.empty()) return Fail(Invalid(kUserOrPasswordEmpty));
  if (!t.user.empty() && !t.ssl && !t.starttls && !domain::IsLoopbackMailHost(t.host)) {
    return Fail(Invalid(kLoginInClear));
  }
  return Ok();
}

// With the mask as its password, a request may use the saved password only
// for the server and user it was saved for.
Result<void> CheckMaskUse(const domain::SmtpSetting& saved, const Target& t) {
  if (saved.password.empty()) return Fail(Invalid(kMaskWithoutSaved));
  if (NormalHost(t.host) != NormalHost(saved.host) || t.port != saved.port || t.user != saved.user) {
    return Fail(Invalid(kMaskElsewhere));
  }
  return Ok();
}

}  // namespace

std::shared_ptr<SmtpSettingHandler> NewSmtpSettingHandler(std::shared_ptr<domain::ISmtpSettingService> service) {
  return std::make_shared<SmtpSettingHandler>(std::move(service));
}

Result<void> SmtpSettingHandler::RegisterToServer(const ServerOptions& opts) {
  if (!opts.Methods || opts.GatewayMux == nullptr) {
    return Fail("smtp setting handler: the method table and the gateway are needed");
  }
  auto self = shared_from_this();
  using H = SmtpSettingHandler;
  MethodBinder<H> bind(*opts.Methods, kSmtpSettingServiceName, self);
  for (auto r : {
           bind("SetSmtpServer", &H::SetSmtpServer),
           bind("GetSmtpServer", &H::GetSmtpServer),
           bind("SmtpServerConnTest", &H::SmtpServerConnTest),
       }) {
    if (!r) return r;
  }
  return opts.GatewayMux->RegisterFromEndpoint(kSmtpSettingServiceName, opts.GRPCAddr, opts.GRPCDialOpt);
}

Result<smtppb::SetSmtpServerResponse> SmtpSettingHandler::SetSmtpServer(const Context& ctx,
                                                                      const smtppb::SetSmtpServerRequest& req) {
  const Target t{"SetSmtpServerRequest", req.host(), req.port(), req.ssl(), req.starttls(), req.user(), req.password()};
  if (auto ok = CheckRequest(req, t, {{"From", &req.from()}}); !ok) return Fail(ok.error());

  std::string stored;
  if (req.password() == domain::kSmtpPasswordMask) {
    auto saved = SmtpSettingService->GetSmtpConfig(ctx);
    if (!saved) return Fail(Internal(saved.error()));
    if (auto ok = CheckMaskUse(*saved, t); !ok) return Fail(ok.error());
    stored = saved->password;  // kept in its stored form
  } else {
    auto encoded = SmtpSettingService->EncodeSmtpPassword(req.password());
    if (!encoded) return Fail(Internal(encoded.error()));
    stored = std::move(*encoded);
  }
  domain::SmtpSetting setting{req.host(), req.port(), req.ssl(), req.starttls(), req.from(), req.user(), stored};
  if (auto ok = SmtpSettingService->SetSmtpConfig(ctx, setting); !ok) return Fail(Internal(ok.error()));
  return smtppb::SetSmtpServerResponse();
}

Result<smtppb::GetSmtpServerResponse> SmtpSettingHandler::GetSmtpServer(const Context& ctx,
                                                                      const smtppb::GetSmtpServerRequest&) {
  auto saved = SmtpSettingService->GetSmtpConfig(ctx);
  if (!saved) return Fail(Internal(saved.error()));
  smtppb::GetSmtpServerResponse out;
  out.set_host(saved->host);
  out.set_port(saved->port);
  out.set_ssl(saved->ssl);
  out.set_starttls(saved->starttls);
  out.set_from(saved->from);
  out.set_user(saved->user);
  out.set_password(saved->password.empty() ? "" : std::string(domain::kSmtpPasswordMask));
  return out;
}

Result<smtppb::SmtpConnTestResponse> SmtpSettingHandler::SmtpServerConnTest(const Context& ctx,
                                                                          const smtppb::SmtpConnTestRequest& req) {
  const Target t{"SmtpConnTestRequest", req.host(), req.port(), req.ssl(), req.starttls(), req.user(), req.password()};
  if (auto ok = CheckRequest(req, t, {{"From", &req.from()}, {"To", &req.to()}}); !ok) return Fail(ok.error());

  auto saved = SmtpSettingService->GetSmtpConfig(ctx);
  if (!saved) return Fail(Internal(saved.error()));
  smtppb::SmtpConnTestRequest test = req;
  if (req.password() == domain::kSmtpPasswordMask) {
    if (auto ok = CheckMaskUse(*saved, t); !ok) return Fail(ok.error());
    auto plain = SmtpSettingService->DecodeSmtpPassword(saved->password);
    if (!plain) return Fail(Internal(plain.error()));
    test.set_password(std::move(*plain));
  }
  if (auto ok = SmtpSettingService->SmtpServerConnTest(ctx, test); !ok) return Fail(Internal(ok.error()));
  return smtppb::SmtpConnTestResponse();
}

std::shared_ptr<IHandler> MakeSmtpSettingHandler(std::shared_ptr<domain::ISmtpSettingService> smtp) {
  return NewSmtpSettingHandler(std::move(smtp));
}

}  // namespace orvane::apiserver::handler
