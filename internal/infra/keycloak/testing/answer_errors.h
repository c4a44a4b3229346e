// Fakes of identity-server callers give their failures as the text the
// admin client would produce ("404 Not Found: User not found"). The
// classifiers read the typed answer, not the text: AnswerError builds the
// error the client builds for that text, so a fake fails as the real
// client does.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

#include "internal/infra/keycloak/kelvoro/client.h"
#include "pkg/http/message.h"

namespace orvane::keycloak::testing {

// The admin client's error for `text` when it begins with a status line
// ("409 Conflict", then optionally ": " and the reason); any other text is
// a plain error of that text.
inline Error AnswerError(std::string_view text) {
  if (text.size() < 3 || !std::isdigit(static_cast<unsigned char>(text[0])) ||
      !std::isdigit(static_cast<unsigned char>(text[1])) || !std::isdigit(static_cast<unsigned char>(text[2]))) {
    return Error(std::string(text));
  }
  const int code = (text[0] - '0') * 100 + (text[1] - '0') * 10 + (text[2] - '0');
  const std::string line = std::to_string(code) + " " + std::string(http::ReasonPhrase(code));
  if (!text.starts_with(line)) return Error(std::string(text));
  std::string_view rest = text.substr(line.size());
  if (rest.empty()) return kelvoro::StatusError(code, "");
  if (!rest.starts_with(": ")) return Error(std::string(text));
  return kelvoro::StatusError(code, std::string(rest.substr(2)));
}

}  // namespace orvane::keycloak::testing
