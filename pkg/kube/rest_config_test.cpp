/*
 * Checks how connection settings are built from kubeconfig text, kubeconfig files, a master URL
 * and mounted service-account files. The kubeconfig tests share one sample text, either parsed
 * directly or first written to a temporary directory, which also serves as the base for relative
 * paths. The in-cluster test changes process-wide environment variables, so it must not overlap
 * with other code that reads them. The last test covers the rate limiter and user agent filled in
 * on a copy of the settings.
 */
#include "pkg/kube/rest_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace orvane::kube::rest_config_test {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so the template must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/kubecfg-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& text) const {
    auto p = (fs::path(path_) / name).string();
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the path is returned.
    std::ofstream(p) << text;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The two contexts differ on purpose: dev has a relative CA file, an inline certificate and an
// absolute key path, while alt has inline CA data, no verification and a token file.
const char* kConfig = R"(apiVersion: v1
kind: Config
current-context: dev
clusters:
- name: dev-cluster
  cluster:
    server: https://10.0.0.1:6443
    certificate-authority: ca.crt
- name: other
  cluster:
    server: http://127.0.0.1:8001
    insecure-skip-tls-verify: true
    certificate-authority-data: aGVsbG8=
users:
- name: dev-user
  user:
    token: secret-token
    client-certificate-data: Y2VydA==
    client-key: /abs/key.pem
- name: file-user
  user:
    tokenFile: token.txt
contexts:
- name: dev
  context: {cluster: dev-cluster, user: dev-user}
- name: alt
  context: {cluster: other, user: file-user}
)";

TEST(KubeconfigTest, CurrentContextWithRelativeFilesAndInlineData) {
  TempDir dir;
  auto cfg = ParseKubeconfig(kConfig, dir.path());
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->host, "https://10.0.0.1:6443");
  // Relative paths are joined to the given directory, while the absolute key path below must come
  // through unchanged.
  EXPECT_EQ(cfg->tls.ca_file, dir.path() + "/ca.crt");
  EXPECT_EQ(cfg->bearer_token, "secret-token");
  // Inline data arrives already decoded from base64.
  EXPECT_EQ(cfg->tls.cert_data, "cert");
  EXPECT_EQ(cfg->tls.key_file, "/abs/key.pem");
  EXPECT_FALSE(cfg->tls.insecure);
}

TEST(KubeconfigTest, NamedContextAndErrors) {
  TempDir dir;
  auto alt = ParseKubeconfig(kConfig, dir.path(), "alt");
  ASSERT_TRUE(alt);
  EXPECT_EQ(alt->host, "http://127.0.0.1:8001");
  EXPECT_TRUE(alt->tls.insecure);
  EXPECT_EQ(alt->tls.ca_data, "hello");
  EXPECT_EQ(alt->bearer_token_file, dir.path() + "/token.txt");

  auto missing = ParseKubeconfig(kConfig, dir.path(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), R"(context "nope" does not exist)");
  EXPECT_FALSE(ParseKubeconfig("clusters: [", dir.path()));
  EXPECT_FALSE(ParseKubeconfig("", dir.path()));
}

TEST(KubeconfigTest, FilesListFirstWinsAndMasterOverride) {
  TempDir dir;
  auto first = dir.Write("a.yaml", kConfig);
  auto second = dir.Write("b.yaml", R"(current-context: other-ctx
clusters: [{name: dev-cluster, cluster: {server: "https://ignored"}}]
contexts: [{name: other-ctx, context: {cluster: dev-cluster}}]
)");
  auto cfg = LoadKubeconfig(first + ":" + second);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->host, "https://10.0.0.1:6443");

  auto flags = BuildConfigFromFlags("http://127.0.0.1:9999", first);
  ASSERT_TRUE(flags);
  EXPECT_EQ(flags->host, "http://127.0.0.1:9999");
  // The master URL replaces only the server here; the credentials still come from the kubeconfig.
  EXPECT_EQ(flags->bearer_token, "secret-token");
  auto master_only = BuildConfigFromFlags("http://127.0.0.1:9", "");
  ASSERT_TRUE(master_only);
  EXPECT_EQ(master_only->host, "http://127.0.0.1:9");
  EXPECT_FALSE(LoadKubeconfig(dir.path() + "/absent.yaml"));
}

TEST(InClusterConfigTest, ServiceAccountFiles) {
  TempDir dir;
  dir.Write("token", "abc\n");
  dir.Write("ca.crt", "PEM");
  unsetenv("KUBERNETES_SERVICE_HOST");
  EXPECT_FALSE(InClusterConfig(dir.path()));
  setenv("KUBERNETES_SERVICE_HOST", "10.96.0.1", 1);
  setenv("KUBERNETES_SERVICE_PORT", "443", 1);
  auto cfg = InClusterConfig(dir.path());
  // The variables are cleared before the assertions, because a failing ASSERT_TRUE leaves the test
  // at once and would leak them into later tests.
  unsetenv("KUBERNETES_SERVICE_HOST");
  unsetenv("KUBERNETES_SERVICE_PORT");
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->host, "https://10.96.0.1:443");
  // The newline that ends the token file is stripped.
  EXPECT_EQ(cfg->bearer_token, "abc");
  EXPECT_EQ(cfg->bearer_token_file, dir.path() + "/token");
  EXPECT_EQ(cfg->tls.ca_file, dir.path() + "/ca.crt");
}

TEST(SharedRateLimiterTest, BucketRules) {
  RestConfig cfg;
  cfg.qps = 5;
  cfg.burst = 0;
  auto bad = WithSharedRateLimiter(cfg);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "burst is required to be greater than 0 when RateLimiter is not set and QPS is set to greater than 0");
  // With a limiter supplied, the same qps of 5 and burst of 0 are accepted, and the very same
  // limiter is handed on.
  cfg.rate_limiter = NewTokenBucketRateLimiter(1, 1);
  auto given = WithSharedRateLimiter(cfg);
  ASSERT_TRUE(given);
  EXPECT_EQ(given->rate_limiter, cfg.rate_limiter);
  RestConfig zero;
  auto none = WithSharedRateLimiter(zero);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->rate_limiter, nullptr);
  // The default user agent goes into the returned copy; the argument stays as it was.
  EXPECT_TRUE(zero.user_agent.empty());
  EXPECT_FALSE(none->user_agent.empty());
}

}  // namespace
}  // namespace orvane::kube::rest_config_test
