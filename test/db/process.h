// Starting the test helper as a real process and waiting for it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace orvane::dbtest {

// A started helper; its standard-error file is removed with it.
struct Child {
  pid_t pid = -1;
  std::string stderr_path;

  Child() = default;
  Child(Child&& o) noexcept : pid(o.pid), stderr_path(std::move(o.stderr_path)) { o.stderr_path.clear(); }
  Child& operator=(Child&&) = delete;
  ~Child();
};

// Starts <bin dir>/db_test_helper with `args`, adding `env` (NAME=value) to
// this process's environment; its standard error goes to a temporary file.
Child StartHelper(const std::vector<std::string>& args, const std::vector<std::string>& env);
// Waits for the child; its exit status (or 128 + signal).
int Wait(const Child& c);
// What the child wrote to standard error.
std::string StderrOf(const Child& c);

}  // namespace orvane::dbtest
