// The orvane executable as a user runs it: commands, flags, and how a
// failure is reported.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "test/cmd/run_process.h"

namespace orvane::test::orvane_cli_test {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Gives each test the path of the executable and an empty scratch directory. The process id in the
// directory's name keeps test processes running side by side apart.
class OrvaneCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("ORVANE_BIN_DIR");
    // A fatal failure here also keeps the test body from running, so no test goes on without a
    // binary path.
    ASSERT_NE(bin, nullptr) << "ORVANE_BIN_DIR is not set";
    binary_ = std::string(bin) + "/orvane";
    dir_ = fs::temp_directory_path() / ("orvane-cli-" + std::to_string(::getpid()));
    // Clears what an earlier process with the same id may have left behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The four variables the loader warns about when unset, so that standard
  // error holds nothing but the report.
  static std::map<std::string, std::string> QuietEnv() {
    // RunProcess passes on nothing from the test's own environment, so these four are all the
    // child sees unless a test adds more.
    return {{"ORVANE_DATABASE_DSN", "dsn"}, {"AUDIT_DATABASE_DSN", "dsn"},
            {"ADMIN_USERNAME", "admin"},    {"ADMIN_PASSWORD", "pw"}};
  }
  // Writes a configuration file and returns its path. The stream is a temporary that closes at the
  // end of its statement, so the file is complete before a child reads it.
  std::string File(const std::string& name, const std::string& text) {
    const auto p = dir_ / name;
    std::ofstream(p) << text;
    return p.string();
  }
  // An empty cwd leaves the child in the test's own working directory.
  ProcessResult Run(const std::vector<std::string>& args, std::map<std::string, std::string> env = QuietEnv(),
                    const std::string& cwd = "") {
    return RunProcess(binary_, args, env, cwd);
  }

  std::string binary_;
  fs::path dir_;
};

TEST_F(OrvaneCliTest, NoCommandShowsHelpAndSucceeds) {
  auto r = Run({});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_THAT(r.out, HasSubstr("ORVANE"));
  EXPECT_THAT(r.out, HasSubstr("apiserver"));
  EXPECT_THAT(r.out, HasSubstr("controller-manager"));
  EXPECT_THAT(r.out, HasSubstr("auditserver"));
  // Position in the text stands for order: the commands must be listed as apiserver,
  // controller-manager, auditserver.
  EXPECT_LT(r.out.find("apiserver"), r.out.find("controller-manager"));
  EXPECT_LT(r.out.find("controller-manager"), r.out.find("auditserver"));
  EXPECT_EQ(r.err, "");

  auto version = Run({"--version"});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_THAT(version.out, HasSubstr("0.1.0"));
}

TEST_F(OrvaneCliTest, MissingConfigIsReportedWithoutLineEnd) {
  auto r = Run({"apiserver", "-c", "/nonexistent"});
  EXPECT_EQ(r.exit_status, 1);
  // An exact comparison, which shows three things at once: no warning came before the report, no
  // line end follows it, and the path given on the command line does not appear in it.
  EXPECT_EQ(r.err, "orvane: config init failed: config invalid: stat : no such file or directory");
  EXPECT_EQ(r.out, "");

  // Without the variables the loader's warnings come first, on the start-up logger.
  auto noisy = Run({"apiserver", "--config", "/nonexistent"}, {});
  EXPECT_EQ(noisy.exit_status, 1);
  EXPECT_THAT(noisy.err, HasSubstr("WARN"));
  EXPECT_THAT(noisy.err, HasSubstr("failed to find orvane dsn from env"));
  // The line break at the front shows that the report starts on a line of its own after the
  // warnings.
  EXPECT_THAT(noisy.err, EndsWith("\norvane: config init failed: config invalid: stat : no such file or directory"));

  auto audit = Run({"auditserver", "-c", "/nonexistent"});
  EXPECT_EQ(audit.exit_status, 1);
  EXPECT_EQ(audit.err, "orvane: config init failed: config invalid: stat : no such file or directory");
}

// Three ways to fail the load: YAML with an unclosed brace, a list where a port number belongs,
// and a sound file whose port is overridden by a variable that is not a number.
TEST_F(OrvaneCliTest, BadConfigurationFailsTheLoad) {
  const std::string fixture = "fixturePath: " + dir_.string() + "\n";
  struct Case {
    std::string name, yaml;
    std::map<std::string, std::string> extra_env;
  };
  const Case cases[] = {
      {"malformed.yaml", fixture + "apiServer: {port: 8090\n", {}},
      {"wrong-type.yaml", fixture + "apiServer:\n  port: [1, 2]\n", {}},
      {"port-env.yaml", fixture + "apiServer:\n  port: 8090\n", {{"APISERVER_PORT", "eighty"}}},
  };
  for (const Case& c : cases) {
    const std::string path = File(c.name, c.yaml);
    auto env = QuietEnv();
    // insert does not replace existing keys, so an extra variable cannot override one from
    // QuietEnv. APISERVER_PORT is not among those and is added.
    env.insert(c.extra_env.begin(), c.extra_env.end());
    auto r = Run({"apiserver", "-c", path}, env);
    EXPECT_EQ(r.exit_status, 1) << c.name;
    // Pins the report up to the file's path and leaves the detail after it open, as that differs
    // from case to case.
    EXPECT_THAT(r.err, StartsWith("orvane: config init failed: failed to load config(" + path + "): ")) << c.name;
    EXPECT_THAT(r.err, Not(EndsWith("\n"))) << c.name;
  }
}

TEST_F(OrvaneCliTest, UnknownFlagOrCommandOrBadValueExitsOne) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"apiserver", "--bogus"},
      {"nosuchcommand"},
      {"controller-manager", "--zap-encoder", "xml"},
      {"controller-manager", "--leader-elect", "false"},  // a switch takes its value after "="
  };
  for (const auto& args : cases) {
    auto r = Run(args);
    // The last argument names the failing case, so no case may be an empty list.
    EXPECT_EQ(r.exit_status, 1) << args.back();
    EXPECT_THAT(r.err, HasSubstr("\norvane: ")) << args.back();  // the library's message, then the report
    EXPECT_THAT(r.err, Not(EndsWith("\n"))) << args.back();
  }
}

// The token message comes from a step after loading, so seeing it shows that the file was
// accepted. Neither the YAML nor QuietEnv supplies a token here.
TEST_F(OrvaneCliTest, AuditServerLoadsItsConfigurationAndRefusesToStartWithoutACallerToken) {
  const std::string audit = File("audit.yaml", "fixturePath: " + dir_.string() + "\nauditServer: {port: 8091}\n");
  auto r = Run({"auditserver", "-c", audit}, QuietEnv());
  EXPECT_NE(r.exit_status, 0);
  EXPECT_THAT(r.err, HasSubstr("the audit intakes need a caller token"));
}

// The run is still expected to fail, with a kubeconfig path that does not exist. What counts is
// how far it gets: no usage text means the flags were taken, and no "init config failed" means the
// configuration loaded.
TEST_F(OrvaneCliTest, ControllerManagerTakesItsFlagsAndGetsPastItsConfiguration) {
  const std::string config = File("config.yaml", "fixturePath: " + dir_.string() + "\n");
  auto r = Run({"controller-manager", "-c", config, "--leader-elect=false", "--kubeconfig", "/nonexistent/k",
                "--zap-devel=false", "--zap-log-level", "2", "--zap-time-encoding", "rfc3339"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_THAT(r.err, Not(HasSubstr("init config failed")));
  EXPECT_THAT(r.err, Not(HasSubstr("Usage")));
}

// Unlike the two servers, this command logs "init config failed" as a separate entry, and its
// closing report goes straight to "config invalid".
TEST_F(OrvaneCliTest, ControllerManagerLogsItsConfigFailure) {
  auto r = Run({"controller-manager", "-c", "/nonexistent"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_THAT(r.err, HasSubstr("init config failed"));
  EXPECT_THAT(r.err, EndsWith("\norvane: config invalid: stat : no such file or directory"));
}

TEST_F(OrvaneCliTest, SampleConfigurationsLoad) {
  // Tests run from the repository root.
  const char* env_source = std::getenv("ORVANE_SOURCE_DIR");
  // Passed as the child's working directory, so that the relative config paths below resolve. The
  // child changes directory before it starts the executable, so a relative ORVANE_BIN_DIR would be
  // looked up from here too.
  const std::string source = env_source ? env_source : fs::current_path().string();
  // The API server gets past its configuration and stops later, at the
  // database, which no test runs for it here.
  auto api = Run({"apiserver", "-c", "config/config.yaml"}, QuietEnv(), source);
  EXPECT_NE(api.exit_status, 0);
  EXPECT_THAT(api.err, Not(HasSubstr("config init failed")));
  // The audit server's sample has no caller token (a secret): it stops there.
  auto audit = Run({"auditserver", "-c", "config/audit-config.yaml"}, QuietEnv(), source);
  EXPECT_NE(audit.exit_status, 0);
  EXPECT_THAT(audit.err, Not(HasSubstr("config init failed")));
  EXPECT_THAT(audit.err, HasSubstr("the audit intakes need a caller token"));
}

}  // namespace
}  // namespace orvane::test::orvane_cli_test
