// The platform configuration objects the system reads: "smtp" (the mail
// server of the identity server's product realm) and "system-message" (the
// console's banner), and the cache that answers them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::domain {

// The names of the two known objects.
inline constexpr char kOrvaneConfigSmtp[] = "smtp";
inline constexpr char kOrvaneConfigSystemMessage[] = "system-message";

// The spec of "smtp". `password` is in its stored form (never readable).
struct SmtpSetting {
  std::string host;
  int32_t port = 0;
  bool ssl = false;
  bool starttls = false;
  std::string from;
  std::string user;  // empty: no login
  std::string password;
  friend bool operator==(const SmtpSetting&, const SmtpSetting&) = default;
};

// The spec of "system-message"; the period texts are read by the message API.
struct SystemMessage {
  std::string message;
  std::string start;
  std::string end;
  friend bool operator==(const SystemMessage&, const SystemMessage&) = default;
};

// Every member is written. On reading, the spec must be a JSON object;
// members are matched by their exact name first, else without regard to
// letter case; missing (or null) members keep their zero value; a member of
// the wrong type (a port that is not a whole number in range, a flag that is
// not a boolean) fails with a text that names the member.
nlohmann::json SmtpSettingToJson(const SmtpSetting& s);
Result<SmtpSetting> ParseSmtpSetting(const nlohmann::json& spec);
Result<SystemMessage> ParseSystemMessage(const nlohmann::json& spec);

class IOrvaneConfigCacheRepository {
 public:
  virtual ~IOrvaneConfigCacheRepository() = default;

  // The setting of "smtp" as cached; an empty setting when the object is
  // missing or its spec does not parse. Never fails.
  virtual Result<SmtpSetting> GetSmtpConfig(const Context& ctx) = 0;
  // The banner of "system-message"; nothing when missing or unparsable.
  virtual std::optional<SystemMessage> GetSystemMessageConfig(const Context& ctx) = 0;
  // Stores `setting` (password already in its stored form) as the spec of
  // "smtp", creating the object when there is none.
  virtual Result<void> SetSmtpConfig(const Context& ctx, const SmtpSetting& setting) = 0;

  // The stored form of a plain password (empty stays empty); fails when no
  // password key is configured.
  virtual Result<std::string> EncodeSmtpPassword(std::string_view plain) const = 0;
  // The plain password of a stored form; fails when it is not base64.
  virtual Result<std::string> DecodeSmtpPassword(std::string_view stored) const = 0;
};

}  // namespace orvane::domain
