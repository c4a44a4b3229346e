// Runs /usr/bin/kubectl through a kubeconfig pointing at a freshly started
// kube-apiserver-standin process and checks what kubectl prints.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvane::kubectl_test {
namespace {

namespace fs = std::filesystem;

constexpr char kKubectl[] = "/usr/bin/kubectl";

class KubectlStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kKubectl)) GTEST_SKIP() << "kubectl is not installed";
    const char* bin_dir = std::getenv("ORVANE_BIN_DIR");
    ASSERT_NE(bin_dir, nullptr) << "ORVANE_BIN_DIR is not set";
    dir_ = fs::temp_directory_path() / ("kubectl-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    StartStandin(fs::path(bin_dir) / "kube-apiserver-standin");
    std::ofstream(dir_ / "kubeconfig") << "apiVersion: v1\nkind: Config\n"
                                       << "clusters:\n- name: standin\n  cluster:\n    server: http://" << address_ << "\n"
                                       << "users:\n- name: dev\n  user: {}\n"
                                       << "contexts:\n- name: standin\n  context: {cluster: standin, user: dev}\n"
                                       << "current-context: standin\n";
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void StartStandin(const fs::path& exe) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      if (definitions_only_) {
        // As a real cluster: orvane.io only from its definitions, and the
        // mesh's namespace there.
        ::execl(exe.c_str(), exe.c_str(), "--listen", "127.0.0.1:0", "--crd-group", "orvane.io", "--namespace",
                "istio-system", static_cast<char*>(nullptr));
      } else {
        ::execl(exe.c_str(), exe.c_str(), "--listen", "127.0.0.1:0", static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
    ::close(out[1]);
    // The first line is "listening on 127.0.0.1:PORT".
    std::string line;
    pollfd pfd{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&pfd, 1, 10000) > 0) {
      char buf[256];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    const std::string prefix = "listening on ";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << "stand-in said: " << line;
    address_ = line.substr(prefix.size(), line.find('\n') - prefix.size());
  }

  // Runs kubectl with the test's kubeconfig; returns its exit status and
  // puts stdout and stderr together into `output`.
  int Run(const std::string& args, std::string* output) {
    std::string cmd = "HOME=" + dir_.string() + " KUBECONFIG=" + (dir_ / "kubeconfig").string() +
                      " timeout 60 " + kKubectl + " --request-timeout=20s " + args + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return -1;
    output->clear();
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output->append(buf, n);
    int status = ::pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string Ok(const std::string& args) {
    std::string out;
    int rc = Run(args, &out);
    EXPECT_EQ(rc, 0) << "kubectl " << args << "\n" << out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }

  void WriteFile(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }

  fs::path dir_;
  bool definitions_only_ = false;  // set in a derived fixture's constructor
  pid_t pid_ = -1;
  std::string address_;
};

TEST_F(KubectlStandin, CreateGetListPatchDeleteAnOrvaneObject) {
  WriteFile("fa.yaml",
            "apiVersion: orvane.io/v1alpha1\nkind: FoldersAuthz\n"
            "metadata:\n  name: folders-authz\n  namespace: orvane-system\n  labels: {app: orvane}\n"
            "spec:\n  version: 1\n");
  const std::string file = (dir_ / "fa.yaml").string();
  // With validation on: kubectl finds the fieldValidation parameter in the
  // stand-in's OpenAPI v3 index and lets the server validate.
  EXPECT_EQ(Ok("create -f " + file), "foldersauthz.orvane.io/folders-authz created");

  EXPECT_EQ(Ok("get foldersauthzes -n orvane-system -o name"), "foldersauthz.orvane.io/folders-authz");
  EXPECT_EQ(Ok("get foldersauthz folders-authz -n orvane-system -o jsonpath={.spec.version}"), "1");
  // Listed across namespaces, with a label selector.
  EXPECT_EQ(Ok("get foldersauthzes.orvane.io -A -l app=orvane -o jsonpath={.items[*].metadata.namespace}"),
            "orvane-system");
  EXPECT_EQ(Ok("get foldersauthzes -A -l app=other -o name"), "");

  EXPECT_EQ(Ok("patch foldersauthz folders-authz -n orvane-system --type=merge -p {\\\"spec\\\":{\\\"version\\\":2}}"),
            "foldersauthz.orvane.io/folders-authz patched");
  EXPECT_EQ(Ok("patch foldersauthz folders-authz -n orvane-system --type=json "
               "-p [{\\\"op\\\":\\\"add\\\",\\\"path\\\":\\\"/spec/extra\\\",\\\"value\\\":\\\"x\\\"}]"),
            "foldersauthz.orvane.io/folders-authz patched");
  EXPECT_EQ(Ok("get foldersauthz folders-authz -n orvane-system -o jsonpath={.spec.version}/{.spec.extra}/{.metadata.generation}"),
            "2/x/3");

  // A patch that cannot apply is refused with the server's reason.
  std::string out;
  EXPECT_NE(Run("patch foldersauthz folders-authz -n orvane-system --type=json "
                "-p [{\\\"op\\\":\\\"replace\\\",\\\"path\\\":\\\"/spec/missing\\\",\\\"value\\\":1}]",
                &out),
            0);
  EXPECT_NE(out.find("is invalid"), std::string::npos) << out;

  EXPECT_EQ(Ok("delete foldersauthz folders-authz -n orvane-system"), "foldersauthz.orvane.io \"folders-authz\" deleted");
  EXPECT_NE(Run("get foldersauthz folders-authz -n orvane-system", &out), 0);
  EXPECT_NE(out.find("NotFound"), std::string::npos) << out;
}

TEST_F(KubectlStandin, ClusterScopedObjectsAndDuplicateCreate) {
  WriteFile("ws.yaml", "apiVersion: orvane.io/v1alpha1\nkind: Workspace\nmetadata:\n  name: \"42\"\nspec: {alias: w}\n");
  const std::string file = (dir_ / "ws.yaml").string();
  EXPECT_EQ(Ok("create --validate=false -f " + file), "workspace.orvane.io/42 created");
  std::string out;
  EXPECT_NE(Run("create --validate=false -f " + file, &out), 0);
  EXPECT_NE(out.find("AlreadyExists"), std::string::npos) << out;
  EXPECT_EQ(Ok("label workspace 42 team=a"), "workspace.orvane.io/42 labeled");
  EXPECT_EQ(Ok("get workspaces -l team=a -o name"), "workspace.orvane.io/42");
  WriteFile("ws.yaml", "apiVersion: orvane.io/v1alpha1\nkind: Workspace\nmetadata:\n  name: \"42\"\nspec: {alias: v}\n");
  // kubectl warns (on stderr) that the object was not created by apply.
  std::string applied = Ok("apply --validate=false -f " + file + " -o jsonpath={.spec.alias}");
  EXPECT_EQ(applied.substr(applied.rfind('\n') + 1), "v") << applied;
  EXPECT_EQ(Ok("delete -f " + file), "workspace.orvane.io \"42\" deleted");
  EXPECT_EQ(Ok("get workspaces -o name"), "");
}

// The installation's manifests against a server that serves orvane.io
// from the definitions only, as a cluster does.
class KubectlInstall : public KubectlStandin {
 protected:
  KubectlInstall() { definitions_only_ = true; }

  static std::string DeployDir() {
    // The tests run from the source tree (or ORVANE_SOURCE_DIR names it).
    const char* src = std::getenv("ORVANE_SOURCE_DIR");
    return (src && *src ? fs::path(src) : fs::current_path()).string() + "/deploy";
  }
};

// Why the README applies in two passes: in one, kubectl maps every object
// before the definitions it sends are served, so the orvane.io objects fail;
// the same command run again (the definitions now established) succeeds.
TEST_F(KubectlInstall, OnePassFailsBeforeTheDefinitionsAreServed) {
  const std::string deploy = DeployDir();
  ASSERT_TRUE(fs::is_directory(deploy)) << deploy;
  std::string out;
  EXPECT_NE(Run("apply -R -f " + deploy, &out), 0) << out;
  EXPECT_NE(out.find(R"(error validating ")" + deploy + R"(/orvane-permissions.json")"), std::string::npos) << out;
  Ok("wait --for condition=established --timeout=10s crd -l app.kubernetes.io/part-of=orvane");
  out = Ok("apply -R -f " + deploy);
  EXPECT_NE(out.find("qproductresourcepermissions.orvane.io/orvane created"), std::string::npos) << out;
}

// The installation's manifests as the README applies them: the definitions
// first, then everything below deploy/ (the Deployments, RBAC objects, mesh
// objects and Secrets accepted as objects), twice; then the kinds served as
// the definitions say.
TEST_F(KubectlInstall, InstallManifestsApplyAndDefineTheKinds) {
  const std::string deploy = DeployDir();
  ASSERT_TRUE(fs::is_directory(deploy)) << deploy;
  std::string out = Ok("apply -f " + deploy + "/crds");
  EXPECT_NE(out.find("customresourcedefinition.apiextensions.k8s.io/workspaces.orvane.io created"), std::string::npos) << out;
  EXPECT_EQ(Ok("wait --for condition=established --timeout=10s crd/workspaces.orvane.io"),
            "customresourcedefinition.apiextensions.k8s.io/workspaces.orvane.io condition met");
  Ok("wait --for condition=established --timeout=10s crd -l app.kubernetes.io/part-of=orvane");
  // As the README installs: the system's objects without the placeholder
  // Secrets and the examples.
  out = Ok("apply -R -f " + deploy + " -l 'app.kubernetes.io/part-of=orvane,!orvane.io/placeholder'");
  for (const char* made : {"deployment.apps/orvane-apiserver created", "service/orvane-auditserver created",
                           "clusterrole.rbac.authorization.k8s.io/orvane-controller-manager created",
                           "clusterrolebinding.rbac.authorization.k8s.io/orvane-auditserver created",
                           "role.rbac.authorization.k8s.io/orvane-apiserver created",
                           "rolebinding.rbac.authorization.k8s.io/orvane-controller-manager created",
                           "poddisruptionbudget.policy/orvane-apiserver created",
                           "gateway.networking.istio.io/orvane-gateway created",
                           "virtualservice.networking.istio.io/orvane-apiserver created",
                           "serviceaccount/orvane-apiserver created", "configmap/orvane-config created",
                           "configmap/orvane-settings created",
                           "qproductresourcepermissions.orvane.io/orvane created"}) {
    EXPECT_NE(out.find(made), std::string::npos) << made << "\n" << out;
  }
  EXPECT_EQ(out.find("secret/"), std::string::npos) << out;
  EXPECT_EQ(out.find("qproductresource.orvane.io/member-1"), std::string::npos) << out;
  // The controller manager's roles: one in orvane-system, one in the mesh namespace.
  EXPECT_EQ(Ok("get roles -A -o jsonpath={.items[*].metadata.namespace}"), "istio-system orvane-system orvane-system");
  // Everything, as on a test cluster (the definitions are served by now).
  out = Ok("apply -R -f " + deploy);
  EXPECT_NE(out.find("secret/orvane-signing-key created"), std::string::npos) << out;
  EXPECT_NE(out.find("secret/orvane-login-state created"), std::string::npos) << out;
  EXPECT_NE(out.find("qproductresource.orvane.io/member-1 created"), std::string::npos) << out;
  // Applied again: nothing fails (kubectl patches what it made).
  out = Ok("apply -R -f " + deploy);
  EXPECT_NE(out.find("deployment.apps/orvane-apiserver unchanged"), std::string::npos) << out;
  EXPECT_EQ(Ok("get deploy -n orvane-system -o name"),
            "deployment.apps/orvane-apiserver\ndeployment.apps/orvane-auditserver\ndeployment.apps/orvane-controller-manager");

  // Served as defined: scope and schema.
  EXPECT_EQ(Ok("get foldersauthzes -n orvane-system -o name"), "");
  WriteFile("bad.yaml", "apiVersion: orvane.io/v1alpha1\nkind: Workspace\nmetadata:\n  name: bad\nspec:\n  alias: 5\n");
  EXPECT_NE(Run("apply -f " + (dir_ / "bad.yaml").string(), &out), 0);
  EXPECT_NE(out.find(R"(The Workspace "bad" is invalid: spec.alias: Invalid value: "integer": spec.alias in body must be of type string: "integer")"),
            std::string::npos) << out;
  // A definition created twice.
  EXPECT_NE(Run("create -f " + deploy + "/crds/workspaces.orvane.io.yaml", &out), 0);
  EXPECT_NE(out.find(R"(customresourcedefinitions.apiextensions.k8s.io "workspaces.orvane.io" already exists)"),
            std::string::npos) << out;
  // A kind whose definition is gone is not found; the others stay.
  Ok("delete crd qproductversions.orvane.io");
  EXPECT_NE(Run("get qproductversions.v1alpha1.orvane.io", &out), 0);
  // (kubectl's cached discovery still names the kind; the server's answer is the real one's 404.)
  EXPECT_NE(out.find("Error from server (NotFound)"), std::string::npos) << out;
  EXPECT_NE(out.find("the server could not find the requested resource"), std::string::npos) << out;
  EXPECT_NE(Ok("get qproductresourcepermissionses -o name").find("qproductresourcepermissions.orvane.io/orvane"),
            std::string::npos);
}

}  // namespace
}  // namespace orvane::kubectl_test
