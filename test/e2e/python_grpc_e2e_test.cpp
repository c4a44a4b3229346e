// A second gRPC client beside the generated C++ stubs: Debian's Python gRPC
// (python3-grpcio, run as /usr/bin/python3) against the real API server's
// direct gRPC, every call with a deadline: a caller's token, binary
// metadata, compression, a cancelled call, messages at the receive limit
// and one byte over it, and one just over the public bound with a made-up
// bearer (test/e2e/python/grpc_unary_calls.py makes the calls).
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "pkg/rpc/grpc_server.h"
#include "test/e2e/system_fixture.h"

namespace orvane::e2e::python_grpc_e2e_test {
namespace {

class PythonGrpcE2E : public SystemFixture {};

TEST_F(PythonGrpcE2E, UnaryCallsWithDeadlinesBinaryMetadataAndLargeMessages) {
  StartSystem(/*controllerManager=*/false);
  ASSERT_FALSE(HasFatalFailure());
  const std::string id = CreateUser("py-e2e-ada");
  const std::string token = UserToken("py-e2e-ada");
  ASSERT_FALSE(token.empty());

  const std::string out = dir_.path() + "/python-grpc.log";
  Process python;
  ASSERT_TRUE(python.Start("/usr/bin/python3",
                           {SourceDir() + "/test/e2e/python/grpc_unary_calls.py", std::to_string(apiPort()), token,
                            std::to_string(rpc::kMaxMessageBytes), std::to_string(64 * 1024)},
                           out));
  const auto status = python.Wait(300s);
  ASSERT_TRUE(status) << python.Log();
  ASSERT_EQ(*status, 0) << "python3-grpcio missing? (scripts/install-deps.sh)\n" << python.Log();

  std::map<std::string, std::string> got;  // case: code and answer
  std::istringstream lines(python.Log());
  for (std::string line; std::getline(lines, line);) {
    const size_t space = line.find(' ');
    if (space != std::string::npos) got[line.substr(0, space)] = line.substr(space + 1);
  }
  const std::string me = "OK 1=" + id + ",2=py-e2e-ada";
  const std::map<std::string, std::string> want = {
      {"with-token", me},
      {"no-token", "INVALID_ARGUMENT metadata does not have authorization"},
      {"gzip", me},
      {"cancelled", "CANCELLED"},
      {"at-limit", "INVALID_ARGUMENT invalid locale: value must be in list [zh-CN en]"},
      {"over-limit", "RESOURCE_EXHAUSTED grpc: received message larger than max (104857601 vs. 104857600)"},
      {"made-up-bearer", "RESOURCE_EXHAUSTED grpc: received message larger than max (65537 vs. 65536)"},
      {"after", me},
  };
  for (const auto& [name, answer] : want) {
    auto it = got.find(name);
    ASSERT_NE(it, got.end()) << name << "\n" << python.Log();
    // The response's fields in order; the profile's other fields may follow.
    EXPECT_TRUE(it->second.starts_with(answer)) << name << ": " << it->second;
  }
}

}  // namespace
}  // namespace orvane::e2e::python_grpc_e2e_test
