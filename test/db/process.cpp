/*
 * Spawns the helper binary with its standard error sent to a fresh temporary file and turns its
 * end into one number. StartHelper returns a Child holding the pid and the file's path; Wait takes
 * the pid, StderrOf reads the file, and the destructor unlinks it, so the text must be read while
 * the Child lives.
 */
#include "test/db/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "test/support/test_databases.h"

extern char** environ;

namespace orvane::dbtest {

Child::~Child() {
  if (!stderr_path.empty()) unlink(stderr_path.c_str());
}

Child StartHelper(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  Child c;
  char tmpl[] = "/tmp/orvane-helper-XXXXXX";
  int fd = mkstemp(tmpl);
  c.stderr_path = tmpl;
  std::string bin = testsupport::BinDir() + "/db_test_helper";
  std::vector<std::string> argv_s{bin};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_s, which must not grow or change after this.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (char** e = environ; *e != nullptr; ++e) env_s.emplace_back(*e);
  env_s.insert(env_s.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, STDERR_FILENO);
  if (posix_spawn(&c.pid, bin.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(fd);
  return c;
}

int Wait(const Child& c) {
  // A failed spawn leaves -1 here, and waitpid(-1) would wait for any child of this process.
  if (c.pid <= 0) return -1;
  int status = 0;
  if (waitpid(c.pid, &status, 0) < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by signal 9 gives 137.
  return 128 + WTERMSIG(status);
}

std::string StderrOf(const Child& c) {
  std::ifstream in(c.stderr_path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace orvane::dbtest
