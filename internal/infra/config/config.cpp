#include "internal/infra/config/config.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>

#include "internal/infra/config/decode.h"
#include "internal/infra/config/file_path.h"
#include "internal/infra/log/log.h"
#include "pkg/base/gofmt.h"

namespace orvane::config {
namespace {

// The system's error text for an errno value: the C library's text with a
// lower-case first letter ("no such file or directory").
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// The file's text; absent when the file does not exist (which is not an error
// here: the record then stays empty and the fixturePath check fails).
Result<std::optional<std::string>> ReadFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(gofmt::Sprintf("stat %s: %s", path, ErrnoText(errno)));
  }
  if (S_ISDIR(st.st_mode)) return Fail(gofmt::Sprintf("read %s: is a directory", path));
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(gofmt::Sprintf("open %s: %s", path, ErrnoText(errno ? errno : EACCES)));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Fail(gofmt::Sprintf("read %s: %s", path, ErrnoText(errno ? errno : EIO)));
  return std::optional<std::string>(text.str());
}

template <class T, class Parser>
Result<T> Load(const std::string& configPath, Parser parse) {
  auto text = ReadFile(configPath);
  if (!text) return Fail(gofmt::Sprintf("failed to load config(%s): %v", configPath, text.error()));
  if (!*text) return T{};
  std::vector<std::string> unknown;
  auto record = parse(**text, &unknown);
  if (!record) return Fail(gofmt::Sprintf("failed to load config(%s): %v", configPath, record.error()));
  // A misspelt or retired key leaves its setting at the default: said once
  // per key, by name only (its value may be a secret), and the start goes on.
  for (const auto& key : unknown) log::Warnf("config(%s): unknown key %s is ignored", configPath, key);
  return record;
}

// A variable bound to an integer key: applied when set and not empty, parsed
// the way a YAML integer of the file is.
Result<void> BindInteger(const char* name, const char* key, int64_t& out) {
  auto value = Env(name);
  if (!value || value->empty()) return Ok();
  auto parsed = decode::ParseInteger(*value);
  if (!parsed) return Fail(gofmt::Sprintf("%s: cannot parse the value of %s as an integer", key, name));
  out = *parsed;
  return Ok();
}

void BindText(const char* name, std::string& out) {
  if (auto value = Env(name); value && !value->empty()) out = *value;
}

// A variable bound to a bool key: false for "", "0", "f" and "false" in any
// case, true for everything else.
void BindBool(const char* name, bool& out) {
  auto value = Env(name);
  if (!value || value->empty()) return;
  std::string lower = *value;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  out = !(lower == "0" || lower == "f" || lower == "false");
}

// A variable that replaces its key whenever it is set, even to "".
void LookupOrWarn(const char* name, std::string& out, std::string_view warning) {
  if (auto value = Env(name)) {
    out = *value;
  } else {
    log::Warn(warning);
  }
}

// The face-verification settings built from the environment alone.
AliConfig AliFromEnv() {
  AliConfig ali;
  auto text = [](const char* name) {
    auto v = Env(name);
    if (!v) log::Warnf("env %s not found", name);
    return v.value_or("");
  };
  ali.appID = text("ALIPAY_APPID");
  ali.appPrivateKey = text("ALIPAY_APP_PRIVATE_KEY");
  ali.alipayPublicKey = text("ALIPAY_PUBLIC_KEY");
  ali.isProduction = text("ALIPAY_IS_PRODUCTION") == "true";
  ali.notifyHost = text("ALIPAY_NOTIFY_HOST");
  return ali;
}

Result<void> ValidateFixturePath(const std::string& fixturePath) {
  struct stat st {};
  if (::stat(fixturePath.c_str(), &st) != 0) {
    return Fail(gofmt::Sprintf("stat %s: %s", fixturePath, ErrnoText(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(gofmt::Sprintf("%s is not dir", file_path::Base(fixturePath)));
  return Ok();
}

struct RequiredSetting {
  const std::string& value;
  const char* key;
  const char* variable;
};

Result<void> Require(std::initializer_list<RequiredSetting> settings) {
  for (const auto& s : settings) {
    if (s.value.empty()) return Fail(gofmt::Sprintf("%s is not set: give it in %s or the file's %s", s.key, s.variable, s.key));
  }
  return Ok();
}

}  // namespace

Result<void> RequireApiServerSettings(const Config& c) {
  if (auto r = Require({{c.database.dsn, "database.dsn", "ORVANE_DATABASE_DSN"},
                        {c.keycloak.adminUsername, "keycloak.adminUsername", "ADMIN_USERNAME"},
                        {c.keycloak.adminPassword, "keycloak.adminPassword", "ADMIN_PASSWORD"}});
      !r) {
    return r;
  }
  // The audit database is opened only with the audit records on.
  if (c.auditEnabled) return Require({{c.auditDatabase.dsn, "auditDatabase.dsn", "AUDIT_DATABASE_DSN"}});
  return Ok();
}

Result<void> RequireControllerManagerSettings(const Config& c) {
  return Require({{c.database.dsn, "database.dsn", "ORVANE_DATABASE_DSN"}});
}

Result<void> RequireAuditServerSettings(const AuditConfig& c) {
  return Require({{c.auditDatabase.dsn, "auditDatabase.dsn", "AUDIT_DATABASE_DSN"}});
}

Result<void> Config::Validate() const { return ValidateFixturePath(fixturePath); }
Result<void> AuditConfig::Validate() const { return ValidateFixturePath(fixturePath); }

Result<Config> Init(const std::string& configPath, const std::string& sqlPath) {
  auto loaded = Load<Config>(configPath, decode::ParseConfig);
  if (!loaded) return loaded;
  Config c = std::move(*loaded);
  auto failed = [&](const Error& e) { return Fail(gofmt::Sprintf("failed to load config(%s): %v", configPath, e)); };

  if (c.apiServer) {
    if (auto r = BindInteger("APISERVER_PORT", "apiServer.port", c.apiServer->port); !r) return failed(r.error());
  }
  if (c.userCertify.alipay) {
    AliConfig& ali = *c.userCertify.alipay;
    BindText("ALIPAY_APPID", ali.appID);
    BindText("ALIPAY_APP_PRIVATE_KEY", ali.appPrivateKey);
    BindText("ALIPAY_PUBLIC_KEY", ali.alipayPublicKey);
    BindBool("ALIPAY_IS_PRODUCTION", ali.isProduction);
    BindText("ALIPAY_NOTIFY_HOST", ali.notifyHost);
  }
  BindText("ORVANE_CERTIFY_DATA_KEY", c.userCertify.dataKey);
  // The SMS provider's secret comes from a Secret in a cluster, not from the
  // ConfigMap that holds the rest of the provider's settings.
  if (c.smsConfig.aliyun) BindText("ORVANE_SMS_ACCESS_KEY_SECRET", c.smsConfig.aliyun->accessKeySecret);

  LookupOrWarn("ORVANE_DATABASE_DSN", c.database.dsn, "failed to find orvane dsn from env");
  LookupOrWarn("AUDIT_DATABASE_DSN", c.auditDatabase.dsn, "failed to find audit dsn from env");
  LookupOrWarn("ADMIN_USERNAME", c.keycloak.adminUsername, "failed to find adminUsername from env");
  LookupOrWarn("ADMIN_PASSWORD", c.keycloak.adminPassword, "failed to find adminPassword from env");

  if (c.database.migrate) c.database.sqlPath = file_path::Join(c.fixturePath, sqlPath);
  c.database.debug = c.debug;
  c.auditDatabase.debug = c.debug;
  if (c.userIsolationMode != "Folder") c.userIsolationMode = "Default";

  if (auto r = c.Validate(); !r) return Fail(gofmt::Sprintf("config invalid: %v", r.error()));

  if (c.userCertify.enabled && !c.userCertify.alipay) {
    log::Info("load ali config from env");
    c.userCertify.alipay = AliFromEnv();
  }
  return c;
}

Result<AuditConfig> InitAudit(const std::string& configPath, const std::string& sqlPath) {
  auto loaded = Load<AuditConfig>(configPath, decode::ParseAuditConfig);
  if (!loaded) return loaded;
  AuditConfig c = std::move(*loaded);

  if (c.auditServer) {
    if (auto r = BindInteger("AUDITSERVER_PORT", "auditServer.port", c.auditServer->port); !r) {
      return Fail(gofmt::Sprintf("failed to load config(%s): %v", configPath, r.error()));
    }
    if (const char* token = std::getenv("AUDITSERVER_TOKEN"); token != nullptr && *token != '\0') {
      c.auditServer->token = token;
    }
  }
  LookupOrWarn("AUDIT_DATABASE_DSN", c.auditDatabase.dsn, "failed to find audit dsn from env");
  if (c.auditDatabase.migrate) c.auditDatabase.sqlPath = file_path::Join(c.fixturePath, sqlPath);
  c.auditDatabase.debug = c.debug;

  if (auto r = c.Validate(); !r) return Fail(gofmt::Sprintf("config invalid: %v", r.error()));
  return c;
}

}  // namespace orvane::config
