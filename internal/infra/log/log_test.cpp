/*
 * Drives the logger through its public calls and compares the text that reaches standard error or
 * a log file with what is expected. The fixture starts a capture of standard error before a test
 * body runs; the body then installs a logger, writes entries and reads the captured text back. The
 * current logger belongs to the whole process, so the fixture installs a default one after each
 * test. The test of fatal entries stands outside the fixture, because its statement has to run in
 * a process of its own.
 */
#include "internal/infra/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "internal/infra/log/capture_stderr.h"
#include "pkg/klog/klog.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A value that counts how often it is formatted.
struct Counted {
  // The count lives outside the object because GoString is const and copies of the value must add
  // to the same total.
  std::atomic<int>* calls;
  std::string GoString() const {
    ++*calls;
    return "counted";
  }
};

// A final newline adds no empty element: "a\nb\n" gives two lines, so the size checks below count
// written lines exactly.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { capture_ = std::make_unique<log::testing::CaptureStderr>(); }
  // The capture is dropped first, then the settings a test chose are replaced, so that they do not
  // carry over into the next test.
  void TearDown() override {
    capture_.reset();
    ASSERT_TRUE(log::SetLoggerWithConfig(false, "", "", std::nullopt, 0, 0, 0, false));
  }
  std::string Written() const { return capture_->Text(); }
  // A failed ASSERT_TRUE returns from this helper only; the test that called it is marked as
  // failed but runs on.
  static void Use(bool debug, std::string_view level, std::string_view encoder) {
    ASSERT_TRUE(log::SetLoggerWithConfig(debug, level, encoder, std::nullopt, 0, 0, 0, false));
  }

  std::unique_ptr<log::testing::CaptureStderr> capture_;
};

// The zone is either Z or a sign and four digits without a colon, such as +0130.
const std::string kTime = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4}))";

TEST_F(LogTest, JsonLineHasMembersInOrderAndCallerIsTheCaller) {
  Use(false, "info", "json");
  // __LINE__ must stay on the line of the call, since the expected caller is built from it.
  log::Infow("user created", "id", 42, "name", "ann", "took", 1500ms); const unsigned line = __LINE__;
  // regex_match has to cover the whole text, so a member out of order, an extra member or a second
  // line fails. The 1500ms duration is expected as the bare number 1.5, in seconds.
  const std::regex want(R"(\{"level":"info","time":")" + kTime + R"(","caller":"log/log_test\.cpp:)" +
                        std::to_string(line) + R"(","msg":"user created","id":42,"name":"ann","took":1\.5\}\n)");
  EXPECT_TRUE(std::regex_match(Written(), want)) << Written();
}

TEST_F(LogTest, DevelopmentConsoleLineWithDurationText) {
  Use(true, "error", "json");  // debug mode: console layout and debug level, whatever the settings say
  log::Debugw("slow query", "took", 1500ms, "rows", 3); const unsigned line = __LINE__;
  // The console layout parts its columns with tabs and puts the fields last as one JSON object,
  // where the duration is now the text "1.5s".
  const std::regex want(kTime + "\tDEBUG\tlog/log_test\\.cpp:" + std::to_string(line) +
                        "\tslow query\t\\{\"took\": \"1\\.5s\", \"rows\": 3\\}\n");
  EXPECT_TRUE(std::regex_match(Written(), want)) << Written();
}

TEST_F(LogTest, LevelFilteringNeverFormatsDroppedEntries) {
  std::atomic<int> calls{0};
  Counted value{&calls};
  Use(false, "WARN", "");
  log::Debugf("%v", value);
  log::Infof("%v", value);
  // The structured form checks the level before it turns its values into fields, so this value is
  // not formatted either.
  log::Infow("m", "k", value);
  // The plain form wraps its first argument in FirstArg, which holds just an address and a
  // function pointer until the entry is known to be written.
  log::Info(value);
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(Written(), "");
  log::Warnf("%v", value);
  // Exactly one: the four dropped entries added nothing, and the written one formats its value a
  // single time.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_THAT(Written(), HasSubstr("\tWARN\t"));
  EXPECT_FALSE(log::Enabled(log::Level::kInfo));
  EXPECT_TRUE(log::Enabled(log::Level::kError));
}

TEST_F(LogTest, LevelAndEncoderSettings) {
  struct Case {
    bool debug;
    const char* level;
    const char* encoder;
    // The expected results: whether the debug entry appears, whether the info entry appears, and
    // whether the layout is JSON.
    bool debug_written, info_written, json;
  };
  const Case cases[] = {
      {false, "", "", false, true, false},
      {false, "verbose", "json", false, true, true},  // no such level: info
      {false, "Debug", "json", true, true, true},
      {false, "error", "", false, false, false},
      {false, "info", "JSON", false, true, false},  // only "json" exactly selects JSON
      {true, "fatal", "json", true, true, false},
  };
  for (const Case& c : cases) {
    // A capture for each case keeps the entries of earlier cases out of the text being searched.
    log::testing::CaptureStderr capture;
    Use(c.debug, c.level, c.encoder);
    log::Debug("d");
    log::Info("i");
    const std::string text = capture.Text();
    SCOPED_TRACE(std::string(c.level) + "/" + c.encoder);
    // Accepts either layout: a "msg" member in JSON, or the message as the last column of a
    // console line.
    EXPECT_EQ(text.find("\"msg\":\"d\"") != std::string::npos || text.find("\td\n") != std::string::npos,
              c.debug_written) << text;
    EXPECT_EQ(text.find("\"msg\":\"i\"") != std::string::npos || text.find("\ti\n") != std::string::npos,
              c.info_written) << text;
    // Without a written entry there is no first character to tell the layout by, as in the "error"
    // case.
    if (c.info_written) {
      EXPECT_EQ(text.starts_with("{"), c.json) << text;
    }
  }
}

TEST_F(LogTest, ErrorPrintsItsArgumentsAsOneBracketedList) {
  Use(false, "debug", "json");
  log::Error("x");
  log::Warn("x");
  // Inside namespace orvane the inner Error names the error type, not the logging function; it
  // prints as its text, T.
  log::Error("shutdown error", "error", Error("T"));
  log::Info("a", 1, 2, "b");
  const auto lines = Lines(Written());
  ASSERT_EQ(lines.size(), 4u) << Written();
  EXPECT_THAT(lines[0], HasSubstr(R"("msg":"[x]")"));
  EXPECT_THAT(lines[1], HasSubstr(R"("msg":"x")"));
  EXPECT_THAT(lines[2], HasSubstr(R"("msg":"[shutdown error error T]")"));
  // A blank appears only between 1 and 2, the one pair of neighbours in which neither is a string.
  EXPECT_THAT(lines[3], HasSubstr(R"("msg":"a1 2b")"));
}

TEST_F(LogTest, StackTraceAtErrorButNotAtWarn) {
  Use(false, "", "json");
  log::Warnf("careful");
  log::Errorf("broken %d", 7); const unsigned error_line = __LINE__;
  const auto lines = Lines(Written());
  ASSERT_EQ(lines.size(), 2u) << Written();
  EXPECT_THAT(lines[0], Not(HasSubstr("stacktrace")));
  EXPECT_THAT(lines[1], HasSubstr(R"("msg":"broken 7","stacktrace":")"));
  // The trace starts at the caller, not inside the logger.
  EXPECT_THAT(lines[1],
              HasSubstr(R"(stacktrace":"orvane::(anonymous namespace)::LogTest_StackTraceAtErrorButNotAtWarn_Test::TestBody()\n\t)"));
  // JSON escapes the line breaks of the trace, so the text to find holds a backslash and an n, not
  // a real newline.
  EXPECT_THAT(lines[1], HasSubstr("log_test.cpp:" + std::to_string(error_line) + "\\n"));

  // In the console layout the trace takes real lines after the entry: a function name, then its
  // position indented by a tab. That makes at least three lines for a single entry.
  log::testing::CaptureStderr console;
  Use(true, "", "");
  log::Errorw("broken");
  const auto console_lines = Lines(console.Text());
  ASSERT_GE(console_lines.size(), 3u) << console.Text();
  EXPECT_THAT(console_lines[0], HasSubstr("\tERROR\t"));
  EXPECT_THAT(console_lines[1], HasSubstr("TestBody"));
  EXPECT_TRUE(console_lines[2].starts_with("\t"));
}

TEST_F(LogTest, FileOutputGetsTheSameLines) {
  // The process id keeps runs at the same time apart, and remove_all clears what an earlier run
  // may have left behind.
  const auto dir = std::filesystem::temp_directory_path() / ("orvane-log-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  // Neither directory level exists yet, so the logger has to create both.
  const auto file = dir / "nested" / "app.log";
  ASSERT_TRUE(log::SetLoggerWithConfig(false, "info", "json", file.string(), 1, 0, 0, false));
  log::Infow("to both", "k", "v");
  log::Sync();
  std::ifstream in(file);
  std::stringstream content;
  content << in.rdbuf();
  // Byte for byte the same, time included, on both outputs.
  EXPECT_EQ(content.str(), Written());
  EXPECT_THAT(content.str(), HasSubstr(R"("msg":"to both","k":"v")"));
  std::filesystem::remove_all(dir);
}

TEST_F(LogTest, FileThatCannotBeWrittenIsReportedAndStandardErrorStillGetsTheEntry) {
  // A path below a regular file: the directory cannot be made.
  const auto blocker = std::filesystem::temp_directory_path() / ("orvane-log-block-" + std::to_string(::getpid()));
  std::ofstream(blocker) << "x";
  // This succeeds although the path is unusable, because the file is opened by the first write and
  // not when the logger is built.
  ASSERT_TRUE(log::SetLoggerWithConfig(false, "", "", (blocker / "app.log").string(), 0, 0, 0, false));
  log::Info("still here");
  const auto lines = Lines(Written());
  // The entry comes first and the report second, so standard error is written before the file is
  // tried.
  ASSERT_EQ(lines.size(), 2u) << Written();
  EXPECT_THAT(lines[0], HasSubstr("\tstill here"));
  EXPECT_THAT(lines[1], HasSubstr("write error: mkdir " + blocker.string() + ": not a directory"));
  std::filesystem::remove(blocker);
}

TEST_F(LogTest, StartUpLoggerFollowsDebug) {
  {
    log::testing::ScopedEnv debug("DEBUG", "TRUE");
    log::InitFromEnvironment();
    log::Debug("visible");
  }
  {
    // Only "true" in some mix of cases turns development mode on, so "1" gives the production
    // logger and the debug entry below is dropped.
    log::testing::ScopedEnv debug("DEBUG", "1");
    log::InitFromEnvironment();
    log::Debug("hidden");
    log::Info("plain");
  }
  const auto lines = Lines(Written());
  ASSERT_EQ(lines.size(), 2u) << Written();
  EXPECT_THAT(lines[0], HasSubstr("\tDEBUG\t"));
  EXPECT_THAT(lines[0], HasSubstr("\tvisible"));
  EXPECT_THAT(lines[1], HasSubstr("\tINFO\t"));  // production console layout
  EXPECT_THAT(lines[1], HasSubstr("\tplain"));
}

TEST_F(LogTest, KubernetesClientMessagesByVerbosity) {
  Use(true, "", "");
  klog::Info("v0");
  // Verbosity 1 arrives as a debug entry, while verbosity 2 is dropped even with the logger at
  // debug level.
  klog::V(1, "v1");
  klog::V(2, "v2");
  // The line break is followed by text shaped like an entry header, which would pass for a
  // separate entry if the break were written as it is.
  klog::Error("bad\nE1216 forged line");
  const std::string text = Written();
  EXPECT_THAT(text, HasSubstr("\tINFO\t"));
  EXPECT_THAT(text, HasSubstr("\tv0\n"));
  EXPECT_THAT(text, HasSubstr("\tDEBUG\t"));
  EXPECT_THAT(text, HasSubstr("\tv1\n"));
  EXPECT_THAT(text, Not(HasSubstr("v2")));
  EXPECT_THAT(text, HasSubstr("\tERROR\t"));
  // A message of the libraries stays on its line.
  EXPECT_THAT(text, HasSubstr("\tbad\\nE1216 forged line\n"));
  EXPECT_THAT(text, Not(HasSubstr("\nE1216")));
  // The caller recorded is the code that wrote the message, not the sink.
  EXPECT_THAT(text, HasSubstr("log/log_test.cpp:"));
  EXPECT_THAT(text, Not(HasSubstr("log/log.cpp:")));
}

TEST_F(LogTest, ConcurrentWritersAndRebuildsNeverInterleave) {
  const auto dir = std::filesystem::temp_directory_path() / ("orvane-log-mt-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const auto file = (dir / "mt.log").string();
  // Size 0 means the limit of 100 megabytes, far more than 1200 short lines need, so no rotation
  // splits them over several files.
  ASSERT_TRUE(log::SetLoggerWithConfig(false, "info", "json", file, 0, 0, 0, false));
  {
    // The threads join when this vector goes out of scope, so the file is read only after the last
    // write.
    std::vector<std::jthread> writers;
    for (int w = 0; w < 4; ++w) {
      writers.emplace_back([w] {
        for (int n = 0; n < 300; ++n) log::Infow("line", "writer", w, "n", n, "pad", std::string(200, 'x'));
      });
    }
    // Each rebuild opens the same path anew while writers may still hold the previous logger, so
    // old and new descriptors append to one file together.
    for (int r = 0; r < 20; ++r) ASSERT_TRUE(log::SetLoggerWithConfig(false, "info", "json", file, 0, 0, 0, false));
  }
  std::ifstream in(file);
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    // Checking both ends of a line catches an entry that was cut as well as one that another entry
    // broke into.
    ASSERT_TRUE(line.starts_with(R"({"level":"info")") && line.ends_with(R"(xxx"})")) << line;
  }
  // 4 writers with 300 entries each: a lost entry lowers the count and a split one raises it.
  EXPECT_EQ(count, 1200);
  std::filesystem::remove_all(dir);
}

TEST(LogDeathTest, FatalWritesThenExitsWithStatusOne) {
  // EXPECT_EXIT runs the statement in a child process and matches the pattern against that child's
  // standard error, so the logger is set up inside the statement.
  EXPECT_EXIT(
      {
        (void)log::SetLoggerWithConfig(false, "", "json", std::nullopt, 0, 0, 0, false);
        log::Fatalw("giving up", "reason", "test");
      },
      ::testing::ExitedWithCode(1), R"("level":"fatal".*"msg":"giving up","reason":"test")");
}

}  // namespace
}  // namespace orvane
