/*
 * Runs kubectl through a shell for the tests and hands back its exit status with everything it
 * printed.
 */
#include "test/e2e/kubectl_run.h"

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

#include "test/e2e/process.h"

namespace orvane::e2e {

namespace {
constexpr char kKubectl[] = "/usr/bin/kubectl";
}

bool HaveKubectl() { return std::filesystem::exists(kKubectl); }

KubectlResult Kubectl(const std::string& kubeconfigPath, const std::string& args) {
  // HOME beside the kubeconfig: kubectl keeps its discovery cache there.
  const std::string home = std::filesystem::path(kubeconfigPath).parent_path().string();
  // The shell splits args into words; timeout ends a hung run after 60 seconds, giving status 124.
  const std::string cmd = "cd '" + SourceDir() + "' && HOME='" + home + "' KUBECONFIG='" + kubeconfigPath +
                          "' timeout 60 " + kKubectl + " --request-timeout=20s " + args + " 2>&1";
  KubectlResult out;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.output.append(buf, n);
  const int status = ::pclose(pipe);
  // An exit code of 1 gives 1; a shell ended by a signal gives -1, as a failed popen does.
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

}  // namespace orvane::e2e
