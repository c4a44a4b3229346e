/*
 * Finds and builds the RestConfig a client connects with, from kubeconfig text or files, the
 * in-cluster environment or a plain server address. Kubeconfig sources go through Merge, which
 * collects named entries into one Kubeconfig, and then Build, which follows the chosen context to
 * its cluster and user. GetConfig and BuildConfigFromFlags choose between the sources.
 * WithSharedRateLimiter is a later step, to be run before clients are created if they are to share
 * one limiter.
 */
#include "pkg/kube/rest_config.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "pkg/base/gofmt.h"
#include "pkg/klog/klog.h"

namespace orvane::kube {

namespace {

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(gofmt::Sprintf("open %s: no such file or not readable", path));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each character adds 6 bits, and a byte goes out once bits reaches 0 or more. "TWE=" gives 19, 22
// and 4: after the second, 1238 >> 4 is 77 'M', after the third the low byte of 79236 >> 2 is 97
// 'a', and the last 2 bits are dropped. Padding, spaces and line breaks are skipped; other
// characters outside the alphabet fail.
Result<std::string> Base64Decode(const std::string& in) {
  static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -8;
  for (char c : in) {
    if (c == '=' || c == '\n' || c == '\r' || c == ' ') continue;
    auto pos = chars.find(c);
    if (pos == std::string::npos) return Fail("illegal base64 data in kubeconfig");
    val = (val << 6) + static_cast<int>(pos);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

// Relative paths count from the directory of the kubeconfig that names them, not the working
// directory: "pki/ca.crt" in "/etc/kube" becomes "/etc/kube/pki/ca.crt".
std::string Resolve(const std::string& path, const std::string& dir) {
  if (path.empty() || dir.empty() || path[0] == '/') return path;
  return (std::filesystem::path(dir) / path).string();
}

// A missing key, a null and a nested value all read as an empty string, so callers test only for
// empty.
std::string Scalar(const YAML::Node& n, const char* key) {
  if (!n || !n.IsMap()) return {};
  auto v = n[key];
  return v && v.IsScalar() ? v.as<std::string>() : std::string();
}

// Named entries (clusters, users, contexts) of several files: first wins.
struct Kubeconfig {
  std::string current_context;
  // The directory is stored with each entry because merged entries may come from different files,
  // and Build needs the right one to resolve relative paths.
  std::map<std::string, std::pair<YAML::Node, std::string>> clusters, users, contexts;  // node, dir
};

// Call it in order of precedence, as earlier files win for entries and for a non-empty
// current-context. Empty text adds nothing and is no error.
Result<void> Merge(Kubeconfig& kc, const std::string& text, const std::string& dir) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const std::exception& e) {
    return Fail(std::string("error loading kubeconfig: ") + e.what());
  }
  if (!root || root.IsNull()) return Ok();
  if (!root.IsMap()) return Fail("error loading kubeconfig: not a mapping");
  if (kc.current_context.empty()) kc.current_context = Scalar(root, "current-context");
  auto take = [&](const char* list, const char* inner, auto& table) {
    auto seq = root[list];
    if (!seq || !seq.IsSequence()) return;
    for (const auto& item : seq) {
      std::string name = Scalar(item, "name");
      // Entries without a name cannot be referred to and are skipped. A repeated name is ignored
      // whole; its fields are not mixed into the first entry.
      if (name.empty() || table.count(name)) continue;
      table[name] = {item[inner], dir};
    }
  };
  take("clusters", "cluster", kc.clusters);
  take("users", "user", kc.users);
  take("contexts", "context", kc.contexts);
  return Ok();
}

// An explicit context name beats current-context. The context and its cluster must exist and the
// cluster needs a server, but an unknown user is accepted and leaves the config without
// credentials.
Result<RestConfig> Build(const Kubeconfig& kc, const std::string& context_name) {
  std::string ctx_name = context_name.empty() ? kc.current_context : context_name;
  if (ctx_name.empty()) return Fail("invalid configuration: no configuration has been provided");
  auto c = kc.contexts.find(ctx_name);
  if (c == kc.contexts.end()) return Fail(gofmt::Sprintf("context %q does not exist", ctx_name));
  std::string cluster_name = Scalar(c->second.first, "cluster");
  std::string user_name = Scalar(c->second.first, "user");
  auto cl = kc.clusters.find(cluster_name);
  if (cl == kc.clusters.end()) {
    return Fail(gofmt::Sprintf("invalid configuration: context %q: cluster %q not found", ctx_name, cluster_name));
  }
  RestConfig cfg;
  const auto& [cnode, cdir] = cl->second;
  cfg.host = Scalar(cnode, "server");
  if (cfg.host.empty()) return Fail(gofmt::Sprintf("invalid configuration: cluster %q has no server", cluster_name));
  cfg.tls.server_name = Scalar(cnode, "tls-server-name");
  // Only the exact text "true" turns certificate checks off; other spellings leave them on.
  cfg.tls.insecure = Scalar(cnode, "insecure-skip-tls-verify") == "true";
  cfg.tls.ca_file = Resolve(Scalar(cnode, "certificate-authority"), cdir);
  if (auto d = Scalar(cnode, "certificate-authority-data"); !d.empty()) {
    auto pem = Base64Decode(d);
    if (!pem) return Fail(pem.error());
    cfg.tls.ca_data = *pem;
  }
  auto u = kc.users.find(user_name);
  if (u != kc.users.end()) {
    const auto& [unode, udir] = u->second;
    cfg.bearer_token = Scalar(unode, "token");
    cfg.bearer_token_file = Resolve(Scalar(unode, "tokenFile"), udir);
    cfg.username = Scalar(unode, "username");
    cfg.password = Scalar(unode, "password");
    cfg.tls.cert_file = Resolve(Scalar(unode, "client-certificate"), udir);
    cfg.tls.key_file = Resolve(Scalar(unode, "client-key"), udir);
    // The inline forms hold base64 text rather than paths, so they are decoded instead of
    // resolved. Bad data fails the whole build.
    for (auto [key, dst] : {std::pair{"client-certificate-data", &cfg.tls.cert_data},
                            std::pair{"client-key-data", &cfg.tls.key_data}}) {
      if (auto d = Scalar(unode, key); !d.empty()) {
        auto pem = Base64Decode(d);
        if (!pem) return Fail(pem.error());
        *dst = *pem;
      }
    }
  }
  return cfg;
}

// Unset and empty variables look the same to callers.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

std::string DefaultUserAgent() {
  std::string exe = "unknown";
  char buf[4096];
  // readlink adds no terminating zero, so the string is built from the returned length. On failure
  // the name stays "unknown".
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) exe = std::filesystem::path(std::string(buf, n)).filename().string();
  struct utsname un {};
  std::string arch = "unknown";
  if (uname(&un) == 0) {
    arch = un.machine;
    // Translates the kernel's machine names to the ones Go uses; others pass through unchanged.
    if (arch == "x86_64") arch = "amd64";
    if (arch == "aarch64") arch = "arm64";
  }
  return gofmt::Sprintf("%s/%s (%s/%s) kubernetes/%s", exe, "v0.0.0", "linux", arch, "$Format");
}

Result<RestConfig> ParseKubeconfig(const std::string& yaml, const std::string& dir, const std::string& context) {
  Kubeconfig kc;
  if (auto r = Merge(kc, yaml, dir); !r) return Fail(r.error());
  return Build(kc, context);
}

// Takes a colon-separated list and merges it left to right, so the first file has precedence.
// Empty items are skipped, but one unreadable file fails the whole load, as does a list that names
// no file.
Result<RestConfig> LoadKubeconfig(const std::string& paths, const std::string& context) {
  Kubeconfig kc;
  std::stringstream ss(paths);
  std::string path;
  bool any = false;
  while (std::getline(ss, path, ':')) {
    if (path.empty()) continue;
    auto text = ReadFile(path);
    if (!text) return Fail(gofmt::Sprintf("stat %s: no such file or directory", path));
    any = true;
    auto dir = std::filesystem::absolute(path).parent_path().string();
    if (auto r = Merge(kc, *text, dir); !r) return Fail(r.error());
  }
  if (!any) return Fail("invalid configuration: no configuration has been provided");
  return Build(kc, context);
}

// The token is read at once, so a missing one fails here. Its path is kept as well, which lets
// Transport pick up a replaced token later. A missing CA file is only logged.
Result<RestConfig> InClusterConfig(const std::string& account_dir) {
  std::string host = Env("KUBERNETES_SERVICE_HOST"), port = Env("KUBERNETES_SERVICE_PORT");
  if (host.empty() || port.empty()) {
    return Fail("unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined");
  }
  std::string token_file = account_dir + "/token";
  auto token = ReadFile(token_file);
  if (!token) return Fail(token.error());
  RestConfig cfg;
  bool v6 = host.find(':') != std::string::npos;
  cfg.host = "https://" + (v6 ? "[" + host + "]" : host) + ":" + port;
  cfg.bearer_token = *token;
  while (!cfg.bearer_token.empty() && (cfg.bearer_token.back() == '\n' || cfg.bearer_token.back() == '\r')) {
    cfg.bearer_token.pop_back();
  }
  cfg.bearer_token_file = token_file;
  std::string ca = account_dir + "/ca.crt";
  if (std::filesystem::exists(ca)) {
    cfg.tls.ca_file = ca;
  } else {
    klog::Error("Expected to load root CA config from " + ca + ", but got err: file does not exist");
  }
  return cfg;
}

// With neither value the in-cluster config is used, and its error is returned if that fails. An
// address alone gives a config without credentials. With both, the address replaces the
// kubeconfig's server while its credentials and TLS settings stay.
Result<RestConfig> BuildConfigFromFlags(const std::string& master_url, const std::string& kubeconfig_path) {
  if (master_url.empty() && kubeconfig_path.empty()) {
    klog::Info("Neither --kubeconfig nor --master was specified.  Using the inClusterConfig.  This might not work.");
    auto cfg = InClusterConfig();
    if (cfg) return cfg;
    klog::Info("error creating inClusterConfig, falling back to default config: " + cfg.error().text());
    return Fail(cfg.error());
  }
  if (kubeconfig_path.empty()) {
    RestConfig cfg;
    cfg.host = master_url;
    return cfg;
  }
  auto cfg = LoadKubeconfig(kubeconfig_path);
  if (!cfg) return cfg;
  if (!master_url.empty()) cfg->host = master_url;
  return cfg;
}

// Tries the flag, KUBECONFIG, the cluster environment and then the home directory. A named source
// that fails to load returns its error, whereas a failed in-cluster attempt moves on to the home
// file.
Result<RestConfig> GetConfig(const std::string& kubeconfig_flag) {
  if (!kubeconfig_flag.empty()) return LoadKubeconfig(kubeconfig_flag);
  if (auto env = Env("KUBECONFIG"); !env.empty()) return LoadKubeconfig(env);
  if (!Env("KUBERNETES_SERVICE_HOST").empty()) {
    auto cfg = InClusterConfig();
    if (cfg) return cfg;
  }
  if (auto home = Env("HOME"); !home.empty()) {
    auto path = home + "/.kube/config";
    if (std::filesystem::exists(path)) return LoadKubeconfig(path);
  }
  return Fail("could not locate a kubeconfig");
}

}  // namespace orvane::kube

namespace orvane::kube {
// Puts one bucket into the returned copy, so clients built from it draw on the same budget. An
// existing limiter is kept. With qps at 0 or below none is added, and RESTClient::New decides for
// each client.
Result<RestConfig> WithSharedRateLimiter(const RestConfig& cfg) {
  RestConfig copy = cfg;
  if (copy.user_agent.empty()) copy.user_agent = DefaultUserAgent();
  if (!copy.rate_limiter && copy.qps > 0) {
    if (copy.burst <= 0) {
      return Fail("burst is required to be greater than 0 when RateLimiter is not set and QPS is set to greater than 0");
    }
    copy.rate_limiter = NewTokenBucketRateLimiter(copy.qps, copy.burst);
  }
  return copy;
}
}  // namespace orvane::kube
