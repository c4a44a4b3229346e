/*
 * Starts a child with fork and execve, waits for it, and returns its exit status and output. Both
 * output streams go to temporary files instead of pipes, so the child can write a lot without
 * blocking while the parent only waits; the files are read and deleted once it has ended.
 */
#include "test/cmd/run_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace orvane::test {
namespace {

std::string ReadAndRemove(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  ::unlink(path.c_str());
  return s.str();
}

}  // namespace

ProcessResult RunProcess(const std::string& path, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, const std::string& cwd) {
  char out_name[] = "/tmp/orvane-run-out-XXXXXX";
  char err_name[] = "/tmp/orvane-run-err-XXXXXX";
  const int out_fd = ::mkstemp(out_name);
  const int err_fd = ::mkstemp(err_name);

  // Argument 0 is the path itself. The pointer arrays refer into these strings, which must not
  // change or go away before execve.
  std::vector<std::string> argv_s{path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  ProcessResult r;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    // Failures in the child appear as exit statuses: 126 for the directory, 127 for the start.
    // _exit skips the exit handlers inherited from the test program.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  // A child killed by a signal keeps the initial -1.
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
  ::close(out_fd);
  ::close(err_fd);
  r.out = ReadAndRemove(out_name);
  r.err = ReadAndRemove(err_name);
  return r;
}

}  // namespace orvane::test
