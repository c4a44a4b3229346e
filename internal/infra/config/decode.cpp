/*
 * Loads YAML text into a node tree with yaml-cpp and copies it, key by key, into typed
 * configuration records. Parse starts a Decoder on the root mapping; Section calls the Members
 * overload of the record, whose Field calls look up one key each and hand the value to a Decode
 * overload, which for a nested record leads back into Section. Two stacks follow this recursion:
 * path_ names the place for messages, read_ holds the keys that were asked for. The first error
 * decides the result, while unknown keys are only collected.
 */
#include "internal/infra/config/decode.h"

#include <yaml-cpp/yaml.h>

#include <set>
#include <string>
#include <vector>

#include "pkg/base/gofmt.h"

namespace orvane::config::decode {
namespace {

// Walks a parsed document and records the first error it meets. Decoding goes
// on after an error only to keep the code simple; the record is then dropped.
// Members(node, record) decodes every key of one record; its overloads
// below list each record's keys. The keys of a record's mapping that none
// of its fields read are collected as unknown (a misspelt or retired
// setting), dotted from the document's root.
class Decoder {
 public:
  const std::optional<Error>& error() const { return error_; }
  const std::vector<std::string>& unknown() const { return unknown_; }

  // Decodes one record's mapping and notes the keys it does not read.
  template <class T>
  void Section(const YAML::Node& map, T& out) {
    // A nested record enters Section again from within Members, so each record gets its own set
    // here. With one shared set, a "port" read by a nested record would hide a stray "port" in its
    // parent.
    read_.emplace_back();
    Members(map, out);
    // The set is moved out before the pop destroys its place on the stack. From here on the stack
    // again ends with the parent's set.
    const std::set<std::string> read = std::move(read_.back());
    read_.pop_back();
    // This runs after Members, so the unknown keys of nested records are listed before those of
    // the record that holds them.
    for (const auto& kv : map) {
      // A key that is itself a list or a mapping has no text to compare or print, so it is passed
      // over without being listed.
      if (!kv.first.IsScalar() || read.contains(kv.first.Scalar())) continue;
      unknown_.push_back(gofmt::Sprintf("%s (line %d)", Dotted(kv.first.Scalar()), kv.first.Mark().line + 1));
    }
  }

  // Decodes the value under `key` of `map` into `out`, when present and not null.
  template <class T>
  void Field(const YAML::Node& map, const char* key, T& out) {
    // Noted before the early return below, so that a key present with a null value does not end up
    // among the unknown ones.
    Known(key);
    // The map is const, so looking up a missing key gives an undefined node and adds nothing to
    // the tree that Section iterates afterwards.
    const YAML::Node child = map[key];
    if (!child.IsDefined() || child.IsNull()) return;
    // Only the pointer is stored, so the key must outlive the call; the Members overloads pass
    // string literals. Should yaml-cpp throw inside Decode, the pop is skipped, but Parse then
    // discards the whole decoder.
    path_.push_back(key);
    Decode(child, out);
    path_.pop_back();
  }

  // A key of the current record that is read elsewhere or on purpose not at all.
  void Known(const char* key) {
    if (!read_.empty()) read_.back().insert(key);
  }

  // The current record's path, and `last` below it when given.
  std::string Dotted(std::string_view last = {}) const {
    std::string key;
    for (const auto& p : path_) {
      if (!key.empty()) key += '.';
      key += p;
    }
    // The dot is left out at the root: "levle" there stays "levle", while under log it becomes
    // "log.levle".
    if (!last.empty()) key += (key.empty() ? "" : ".") + std::string(last);
    return key;
  }

  // Keeps the first error and ignores later ones. It returns nothing, which lets the Decode
  // overloads leave with "return Fail(...)".
  void Fail(const YAML::Node& node, std::string_view want) {
    if (error_) return;
    const std::string key = Dotted();
    std::string text = gofmt::Sprintf("yaml: line %d: %s: expected %s", node.Mark().line + 1, key, want);
    if (node.IsMap()) text += ", found a mapping";
    if (node.IsSequence()) text += ", found a sequence";
    error_ = Error(std::move(text));
  }

  // Takes the scalar as written, whatever it looks like: an unquoted 8080 or true becomes the text
  // "8080" or "true".
  void Decode(const YAML::Node& node, std::string& out) {
    if (!node.IsScalar()) return Fail(node, "a text");
    out = node.Scalar();
  }
  void Decode(const YAML::Node& node, bool& out) {
    // The converter also takes the words yes, no, on and off; 1 and 0 are refused.
    if (!node.IsScalar() || !YAML::convert<bool>::decode(node, out)) Fail(node, "a boolean");
  }
  void Decode(const YAML::Node& node, int64_t& out) {
    // The whole scalar must be a number that fits 64 bits, so "60s" and "1.5" fail. The prefix
    // picks the base: 0x10 gives 16, and 010 is read as octal 8.
    if (!node.IsScalar() || !YAML::convert<int64_t>::decode(node, out)) Fail(node, "an integer");
  }
  void Decode(const YAML::Node& node, std::vector<std::string>& out) {
    if (!node.IsSequence()) return Fail(node, "a sequence of texts");
    // A list in the file replaces what the member held instead of adding to it; an empty list
    // leaves it empty. A null item is an error here, unlike a null value in the mapping below.
    out.clear();
    for (const auto& item : node) {
      if (!item.IsScalar()) return Fail(item, "a text");
      out.push_back(item.Scalar());
    }
  }
  // The keys are data, not settings: they do not pass through Known and are not reported as
  // unknown. A key met twice keeps its later value.
  void Decode(const YAML::Node& node, std::map<std::string, std::string>& out) {
    if (!node.IsMap()) return Fail(node, "a mapping of texts");
    out.clear();
    for (const auto& kv : node) {
      if (!kv.first.IsScalar()) return Fail(kv.first, "a text key");
      // "name:" with nothing after it keeps the key, with an empty text, rather than failing or
      // dropping the entry.
      if (kv.second.IsNull()) {
        out[kv.first.Scalar()] = "";
        continue;
      }
      if (!kv.second.IsScalar()) return Fail(kv.second, "a text");
      out[kv.first.Scalar()] = kv.second.Scalar();
    }
  }
  // Field returns before calling this for a missing or null key, so an empty optional means "not
  // given", while a given value, even 0 or false, is held.
  template <class T>
  void Decode(const YAML::Node& node, std::optional<T>& out) {
    Decode(node, out.emplace());
  }
  // Sections: a mapping whose members are listed by Members().
  template <class T>
    requires std::is_class_v<T>
  void Decode(const YAML::Node& node, T& out) {
    // Strings, vectors and maps are classes too, but their non-template overloads above are
    // preferred, as is the one for optionals. A class that reaches this point needs a Members
    // overload, or the build fails.
    if (!node.IsMap()) return Fail(node, "a mapping");
    Section(node, out);
  }

  // A new setting needs its Field line in the record's overload; without it the member keeps its
  // default and the key is listed as unknown. The order of the calls decides which error is
  // reported: with both level and compress wrong, it is level, wherever they stand in the file.
  void Members(const YAML::Node& n, LogConfig& c) {
    Field(n, "level", c.level);
    Field(n, "encoder", c.encoder);
    Field(n, "filePath", c.filePath);
    Field(n, "fileMaxSize", c.fileMaxSize);
    Field(n, "fileMaxBackups", c.fileMaxBackups);
    Field(n, "fileMaxAges", c.fileMaxAges);
    Field(n, "compress", c.compress);
  }
  void Members(const YAML::Node& n, DBConfig& c) {
    Field(n, "debug", c.debug);
    Field(n, "driver", c.driver);
    Field(n, "accessType", c.accessType);
    Field(n, "dsn", c.dsn);
    Field(n, "maxOpenConns", c.maxOpenConns);
    Field(n, "maxIdleConns", c.maxIdleConns);
    Field(n, "connMaxLifetimeSeconds", c.connMaxLifetimeSeconds);
    Field(n, "connMaxIdleSeconds", c.connMaxIdleSeconds);
    Field(n, "sqlPath", c.sqlPath);
    Field(n, "migrate", c.migrate);
  }
  void Members(const YAML::Node& n, OrvaneClient& c) {
    Field(n, "clientId", c.clientId);
    // Known only keeps the key off the unknown list; its value is not looked at, so even one of
    // the wrong kind raises no error.
    Known("clientSecret");  // never taken from the file: the identity server keeps it
  }
  void Members(const YAML::Node& n, OrvaneRealmRepresentation& c) {
    Field(n, "realm", c.realm);
    Field(n, "supportedLocales", c.supportedLocales);
    Field(n, "defaultLocale", c.defaultLocale);
    Field(n, "attributes", c.attributes);
    Field(n, "defaultRealmTheme", c.defaultRealmTheme);
  }
  void Members(const YAML::Node& n, KeycloakConfig& c) {
    Field(n, "url", c.url);
    Field(n, "adminUsername", c.adminUsername);
    Field(n, "adminPassword", c.adminPassword);
    Field(n, "orvaneClient", c.orvaneClient);
    Field(n, "orvaneRealmRepresentation", c.orvaneRealmRepresentation);
    Field(n, "requestTimeoutSeconds", c.requestTimeoutSeconds);
  }
  void Members(const YAML::Node& n, KubernetesConfig& c) {
    Field(n, "masterUrl", c.masterUrl);
    Field(n, "kubeConfig", c.kubeConfig);
  }
  void Members(const YAML::Node& n, LdapConfig& c) {
    Field(n, "enable", c.enable);
    Field(n, "priority", c.priority);
    Field(n, "changedSyncPeriod", c.changedSyncPeriod);
    Field(n, "cachePolicy", c.cachePolicy);
    Field(n, "batchSizeForSync", c.batchSizeForSync);
    Field(n, "importEnabled", c.importEnabled);
    Field(n, "syncRegistrations", c.syncRegistrations);
    Field(n, "authType", c.authType);
    Field(n, "searchScope", c.searchScope);
    Field(n, "validatePasswordPolicy", c.validatePasswordPolicy);
    Field(n, "trustEmail", c.trustEmail);
    Field(n, "useTrustStoreSpi", c.useTrustStoreSpi);
    Field(n, "connectionPooling", c.connectionPooling);
    Field(n, "pagination", c.pagination);
    Field(n, "allowKerberosAuthentication", c.allowKerberosAuthentication);
    Field(n, "debug", c.debug);
    Field(n, "useKerberosForPasswordAuthentication", c.useKerberosForPasswordAuthentication);
    Field(n, "readTimeout", c.readTimeout);
    Field(n, "connectionTimeout", c.connectionTimeout);
    Field(n, "editMode", c.editMode);
    Field(n, "usernameLDAPAttributeLdap", c.usernameLDAPAttributeLdap);
    Field(n, "rdnLDAPAttributeLdap", c.rdnLDAPAttributeLdap);
    Field(n, "uuidLdapAttributeLdap", c.uuidLdapAttributeLdap);
    Field(n, "usernameLDAPAttributeAD", c.usernameLDAPAttributeAD);
    Field(n, "rdnLDAPAttributeAD", c.rdnLDAPAttributeAD);
    Field(n, "uuidLdapAttributeAD", c.uuidLdapAttributeAD);
  }
  void Members(const YAML::Node& n, AliConfig& c) {
    Field(n, "appID", c.appID);
    Field(n, "appPrivateKey", c.appPrivateKey);
    Field(n, "alipayPublicKey", c.alipayPublicKey);
    Field(n, "isProduction", c.isProduction);
    Field(n, "notifyHost", c.notifyHost);
    Field(n, "gatewayUrl", c.gatewayUrl);
    Field(n, "timeoutSeconds", c.timeoutSeconds);
  }
  void Members(const YAML::Node& n, ClientLimits& c) {
    Field(n, "publicBodyBytes", c.publicBodyBytes);
    Field(n, "maxConnections", c.maxConnections);
    Field(n, "maxConnectionsPerClient", c.maxConnectionsPerClient);
    Field(n, "protocolTimeoutMs", c.protocolTimeoutMs);
    Field(n, "headerTimeoutMs", c.headerTimeoutMs);
    Field(n, "minBodyBytesPerSecond", c.minBodyBytesPerSecond);
    Field(n, "grpcMaxConcurrentStreams", c.grpcMaxConcurrentStreams);
    Field(n, "trustedProxies", c.trustedProxies);
    Field(n, "grpcMaxResetStreamsPerSecond", c.grpcMaxResetStreamsPerSecond);
    Field(n, "grpcFrameWatch", c.grpcFrameWatch);
  }
  void Members(const YAML::Node& n, APIServerConfig& c) {
    Field(n, "port", c.port);
    // Both server records have a limits key, and only the path tells them apart in messages:
    // apiServer.limits.port or auditServer.limits.port would name a stray key in one or the other.
    Field(n, "limits", c.limits);
  }
  void Members(const YAML::Node& n, AuditServerConfig& c) {
    Field(n, "port", c.port);
    Field(n, "limits", c.limits);
    Field(n, "token", c.token);
    Field(n, "kubeMaxBytes", c.kubeMaxBytes);
    Field(n, "kubeMaxEvents", c.kubeMaxEvents);
  }
  void Members(const YAML::Node& n, OIDCProvider& c) {
    Field(n, "master", c.master);
    Field(n, "orvane", c.orvane);
  }
  void Members(const YAML::Node& n, IngressLabel& c) {
    Field(n, "app", c.app);
    Field(n, "istio", c.istio);
  }
  void Members(const YAML::Node& n, Istio& c) {
    // The key in the file is a reserved word in C++, hence the underscore on the member alone.
    Field(n, "namespace", c.namespace_);
    Field(n, "ingressLabel", c.ingressLabel);
  }
  void Members(const YAML::Node& n, Tracing& c) { Field(n, "enabled", c.enabled); }
  void Members(const YAML::Node& n, Metrics& c) {
    Field(n, "enabled", c.enabled);
    Field(n, "path", c.path);
    Field(n, "port", c.port);
  }
  void Members(const YAML::Node& n, Telemetry& c) {
    Field(n, "tracing", c.tracing);
    Field(n, "metrics", c.metrics);
  }
  void Members(const YAML::Node& n, Webhook& c) {
    Field(n, "day", c.day);
    Field(n, "allowedHosts", c.allowedHosts);
    Field(n, "queuePerWebhook", c.queuePerWebhook);
    Field(n, "sendersPerWebhook", c.sendersPerWebhook);
    Field(n, "sendersPerClient", c.sendersPerClient);
    Field(n, "slowAfterMs", c.slowAfterMs);
    Field(n, "slowSenders", c.slowSenders);
  }
  void Members(const YAML::Node& n, Appearance& c) { Field(n, "maxThemeBytes", c.maxThemeBytes); }
  void Members(const YAML::Node& n, UserCertify& c) {
    Field(n, "enabled", c.enabled);
    Field(n, "alipay", c.alipay);
    Field(n, "dataKey", c.dataKey);
  }
  void Members(const YAML::Node& n, AliyunConfig& c) {
    Field(n, "endpoint", c.endpoint);
    Field(n, "accessKeyId", c.accessKeyId);
    Field(n, "accessKeySecret", c.accessKeySecret);
    Field(n, "signName", c.signName);
  }
  void Members(const YAML::Node& n, SMSConfig& c) {
    Field(n, "aliyun", c.aliyun);
    Field(n, "maxDailyVerificationCount", c.maxDailyVerificationCount);
    Field(n, "maxDailyVerificationCountPerPhone", c.maxDailyVerificationCountPerPhone);
  }
  void Members(const YAML::Node& n, AutoClean& c) {
    Field(n, "kube", c.kube);
    Field(n, "orvane", c.orvane);
  }
  void Members(const YAML::Node& n, AuditExports& c) {
    Field(n, "maxConcurrentExports", c.maxConcurrentExports);
    Field(n, "exportWaitSeconds", c.exportWaitSeconds);
    Field(n, "exportTempDir", c.exportTempDir);
  }
  void Members(const YAML::Node& n, RecordFilingUrl& c) {
    Field(n, "icp", c.icp);
    Field(n, "police", c.police);
  }
  // The root record of ParseConfig: its keys appear in messages without a prefix. Sections that
  // only AuditConfig reads, such as auditServer and autoClean, are listed as unknown here.
  void Members(const YAML::Node& n, Config& c) {
    Field(n, "debug", c.debug);
    Field(n, "log", c.log);
    Field(n, "apiServer", c.apiServer);
    Field(n, "fixturePath", c.fixturePath);
    Field(n, "auditEnabled", c.auditEnabled);
    Field(n, "database", c.database);
    Field(n, "auditDatabase", c.auditDatabase);
    Field(n, "keycloak", c.keycloak);
    Field(n, "oidcProvider", c.oidcProvider);
    Field(n, "kubeConfig", c.kubeConfig);
    Field(n, "ldap", c.ldap);
    Field(n, "istio", c.istio);
    Field(n, "recordFilingUrl", c.recordFilingUrl);
    Field(n, "telemetry", c.telemetry);
    Field(n, "webhook", c.webhook);
    Field(n, "appearance", c.appearance);
    Field(n, "audit", c.audit);
    Field(n, "userIsolationMode", c.userIsolationMode);
    Field(n, "featureGates", c.featureGates);
    Field(n, "navigatorVisibleDependency", c.navigatorVisibleDependency);
    Field(n, "requireSSL", c.requireSSL);
    Field(n, "userCertify", c.userCertify);
    Field(n, "smsConfig", c.smsConfig);
  }
  // The root record of ParseAuditConfig. A file shared with the other parser gets its apiServer or
  // ldap section listed as unknown, not refused.
  void Members(const YAML::Node& n, AuditConfig& c) {
    Field(n, "debug", c.debug);
    Field(n, "log", c.log);
    Field(n, "fixturePath", c.fixturePath);
    Field(n, "auditServer", c.auditServer);
    Field(n, "auditDatabase", c.auditDatabase);
    Field(n, "autoClean", c.autoClean);
    Field(n, "kubeConfig", c.kubeConfig);
    Field(n, "telemetry", c.telemetry);
  }

 private:
  std::vector<const char*> path_;
  // The innermost record is last; the stack is empty outside Section, which is why Known checks it
  // first.
  std::vector<std::set<std::string>> read_;  // per record being decoded, the keys its fields read
  std::vector<std::string> unknown_;
  std::optional<Error> error_;
};

template <class T>
Result<T> Parse(std::string_view yaml_text, std::vector<std::string>* unknown) {
  YAML::Node root;
  try {
    // Syntax errors surface here as exceptions and are turned into a Result, so that callers need
    // not catch anything from yaml-cpp.
    root = YAML::Load(std::string(yaml_text));
  } catch (const YAML::Exception& e) {
    return Fail(gofmt::Sprintf("yaml: line %d, column %d: %s", e.mark.line + 1, e.mark.column + 1, e.msg));
  }
  T out;
  if (!root.IsDefined() || root.IsNull()) return out;  // an empty file
  // Section looks up keys and iterates pairs, so a list or a bare scalar at the top must be turned
  // away first.
  if (!root.IsMap()) {
    return Fail(gofmt::Sprintf("yaml: line %d: the document must be a mapping of keys", root.Mark().line + 1));
  }
  Decoder d;
  // Reading nodes can throw as well as loading them, hence the second handler.
  try {
    d.Section(root, out);
  } catch (const YAML::Exception& e) {
    return Fail(gofmt::Sprintf("yaml: line %d: %s", e.mark.line + 1, e.msg));
  }
  // Checked once, after the whole walk; the partly filled record is dropped with the error.
  if (d.error()) return Fail(*d.error());
  // Written only on success, replacing what the caller's list held. After an error or an empty
  // document the list is left as it was, so a reused one may still hold earlier entries.
  if (unknown) *unknown = d.unknown();
  return out;
}

}  // namespace

Result<Config> ParseConfig(std::string_view yaml_text, std::vector<std::string>* unknown) {
  return Parse<Config>(yaml_text, unknown);
}
Result<AuditConfig> ParseAuditConfig(std::string_view yaml_text, std::vector<std::string>* unknown) {
  return Parse<AuditConfig>(yaml_text, unknown);
}

// Goes through the same loader and converter as a file value, so "0x10" gives 16 and blanks around
// a number do not matter. Empty text loads as null, not as a scalar, and is refused like "abc".
Result<int64_t> ParseInteger(std::string_view text) {
  int64_t out = 0;
  try {
    const YAML::Node node = YAML::Load(std::string(text));
    if (node.IsScalar() && YAML::convert<int64_t>::decode(node, out)) return out;
  } catch (const YAML::Exception&) {
  }
  return Fail("not an integer");
}

}  // namespace orvane::config::decode
