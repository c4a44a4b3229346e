// The API server as an operator runs it, for the benchmark's authenticated
// rows: a fresh PostgreSQL database on the fixture server (start it first:
// `bash test/fixtures/databases.sh start`), the identity-server and
// Kubernetes stand-ins, and `orvane apiserver` from ORVANE_BIN_DIR (default
// build/bin; a Release tree's bin for meaningful figures). It signs the
// product administrator in through the product client, as the console
// does, and creates one workspace to read.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace orvane::bench {

class ApiSystem {
 public:
  ApiSystem();
  ~ApiSystem();  // stops the API server and the stand-ins
  ApiSystem(const ApiSystem&) = delete;
  ApiSystem& operator=(const ApiSystem&) = delete;

  // Starts everything; false (with the reason on stderr) when anything fails.
  bool Start();
  // http://127.0.0.1:<port>/apis/orvane.io/v1alpha1/<path>
  std::string Api(const std::string& path) const;
  // The administrator's access token.
  const std::string& token() const { return token_; }
  // The id of the workspace made by Start().
  int workspace_id() const { return workspace_id_; }
  // The API server's process, for its CPU time.
  pid_t pid() const;
  // The name of its database on the fixture PostgreSQL.
  std::string database_name() const;

  struct Fixture;

 private:
  std::unique_ptr<Fixture> fixture_;
  std::string token_;
  int workspace_id_ = 0;
};

}  // namespace orvane::bench
