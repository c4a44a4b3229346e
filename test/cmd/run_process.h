// Runs an executable to its end with a given environment and collects its
// standard output, standard error and exit status.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace orvane::test {

struct ProcessResult {
  int exit_status = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

// `env` is the whole environment of the child (nothing is inherited).
ProcessResult RunProcess(const std::string& path, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, const std::string& cwd = "");

}  // namespace orvane::test
