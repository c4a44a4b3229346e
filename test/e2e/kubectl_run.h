// kubectl as an operator runs it, against the end-to-end tests' Kubernetes
// stand-in: `kubectl <args>` with a kubeconfig naming `kubeUrl`, from the
// source tree, stdout and stderr together.
#pragma once

#include <string>

namespace orvane::e2e {

// False when no kubectl is installed (the tests then skip what needs it).
bool HaveKubectl();

struct KubectlResult {
  int status = -1;  // the exit status
  std::string output;
};

KubectlResult Kubectl(const std::string& kubeconfigPath, const std::string& args);

}  // namespace orvane::e2e
