/*
 * Exercises a size-rotated log file in a real directory: entries go in through the public
 * interface, then the live file and its backups are read back from disk. The fixture gives each
 * test a directory path of its own, and its helpers turn files and backup names into strings to
 * compare. Test entries are mostly 40 bytes long, so the byte limits of 40, 80 and 100 decide
 * exactly which write rotates. Results are read right after the writes, so pruning and compression
 * must be finished when a write returns.
 */
#include "internal/infra/log/rotating_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <fstream>
#include <sstream>

namespace orvane::log {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

class RotatingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run in parallel out of each other's files.
    // The directory is only named here, not created: a test that puts files in it before the first
    // write must create it.
    dir_ = fs::temp_directory_path() /
           ("orvane-rotate-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static std::string ReadGzip(const fs::path& p) {
    gzFile gz = gzopen(p.c_str(), "rb");
    std::string out;
    char buf[4096];
    for (int n; (n = gzread(gz, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    gzclose(gz);
    return out;
  }
  // Backup file names, sorted (oldest first, since the names hold the time).
  std::vector<std::string> Backups() const {
    std::vector<std::string> names;
    // The directory must exist by now, or the iterator throws. Whatever is not app.log is listed,
    // so stray files show up in the result too.
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string n = e.path().filename().string();
      if (n != "app.log") names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

std::string Entry(char c) { return std::string(39, c) + "\n"; }  // 40 bytes

TEST_F(RotatingFileTest, CreatesDirectoryAndRotatesBySize) {
  RotatingFile f({.path = (dir_ / "sub" / "app.log").string(), .max_size_bytes = 100});
  for (char c : {'a', 'b', 'c'}) ASSERT_TRUE(f.Write(Entry(c)));  // a, b fit; c would pass 100 bytes
  EXPECT_EQ(Read(dir_ / "sub" / "app.log"), Entry('c'));
  std::vector<std::string> backups;
  for (const auto& e : fs::directory_iterator(dir_ / "sub")) backups.push_back(e.path().filename().string());
  ASSERT_EQ(backups.size(), 2u);
  const std::string backup = backups[0] == "app.log" ? backups[1] : backups[0];
  // app-YYYY-MM-DDTHH-MM-SS.mmm.log
  EXPECT_TRUE(std::regex_match(backup, std::regex(R"(app-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log)"))) << backup;
  EXPECT_EQ(Read(dir_ / "sub" / backup), Entry('a') + Entry('b'));
  EXPECT_EQ(fs::status(dir_ / "sub" / "app.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(RotatingFileTest, KeepsOnlyTheNewestBackups) {
  // With a limit of 40 one entry fills the file exactly, so every write after the first rotates:
  // five writes make backups a to d, and pruning to two keeps c and d.
  RotatingFile f({.path = (dir_ / "app.log").string(), .max_backups = 2, .max_size_bytes = 40});
  for (char c : {'a', 'b', 'c', 'd', 'e'}) ASSERT_TRUE(f.Write(Entry(c)));
  const auto backups = Backups();
  ASSERT_EQ(backups.size(), 2u);
  EXPECT_EQ(Read(dir_ / backups[0]), Entry('c'));
  EXPECT_EQ(Read(dir_ / backups[1]), Entry('d'));
  EXPECT_EQ(Read(dir_ / "app.log"), Entry('e'));
}

TEST_F(RotatingFileTest, DeletesOldBackupsAndLeavesOtherFiles) {
  fs::create_directories(dir_);
  const auto old_time = std::chrono::system_clock::now() - std::chrono::hours(24 * 10);
  const std::string old_name = "app-" + RotatingFile::BackupTime(old_time) + ".log";
  std::ofstream(dir_ / old_name) << "old\n";
  std::ofstream(dir_ / "app-notes.log") << "not a backup\n";
  std::ofstream(dir_ / "other.txt") << "x\n";
  RotatingFile f({.path = (dir_ / "app.log").string(), .max_age_days = 3, .max_size_bytes = 40});
  ASSERT_TRUE(f.Write(Entry('a')));
  // Pruning follows a rotation, so it takes this second write to delete the old backup.
  // max_backups is 0, which leaves age as the only reason to delete.
  ASSERT_TRUE(f.Write(Entry('b')));
  const auto backups = Backups();
  ASSERT_EQ(backups.size(), 3u);  // the new backup, and the two files that are not backups
  EXPECT_TRUE(backups[0].starts_with("app-2")) << backups[0];
  EXPECT_EQ(backups[1], "app-notes.log");
  EXPECT_EQ(backups[2], "other.txt");
  EXPECT_EQ(std::count(backups.begin(), backups.end(), old_name), 0);
}

TEST_F(RotatingFileTest, CompressesBackups) {
  RotatingFile f({.path = (dir_ / "app.log").string(), .compress = true, .max_size_bytes = 40});
  for (char c : {'a', 'b', 'c'}) ASSERT_TRUE(f.Write(Entry(c)));
  const auto backups = Backups();
  ASSERT_EQ(backups.size(), 2u);
  for (const auto& b : backups) EXPECT_TRUE(b.ends_with(".log.gz")) << b;
  EXPECT_EQ(ReadGzip(dir_ / backups[0]), Entry('a'));
  EXPECT_EQ(ReadGzip(dir_ / backups[1]), Entry('b'));
}

TEST_F(RotatingFileTest, AppendsToAnExistingFileAndRotatesItWhenFull) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "app.log") << std::string(30, 'x');
  {
    RotatingFile f({.path = (dir_ / "app.log").string(), .max_size_bytes = 80});
    // 30 + 40 = 70 stays within 80, so the entry is appended. The block ends this object's life
    // before a second one opens the same file.
    ASSERT_TRUE(f.Write(Entry('a')));
  }
  EXPECT_EQ(Read(dir_ / "app.log"), std::string(30, 'x') + Entry('a'));
  EXPECT_TRUE(Backups().empty());
  RotatingFile g({.path = (dir_ / "app.log").string(), .max_size_bytes = 80});
  // The 70 bytes were there before this object existed, so it must take its starting size from the
  // file on disk.
  ASSERT_TRUE(g.Write(Entry('b')));  // 70 + 40 would pass the limit
  EXPECT_EQ(Read(dir_ / "app.log"), Entry('b'));
  EXPECT_EQ(Backups().size(), 1u);
}

TEST_F(RotatingFileTest, OversizedEntryIsWrittenAloneNotLost) {
  RotatingFile f({.path = (dir_ / "app.log").string(), .max_size_bytes = 40});
  ASSERT_TRUE(f.Write(Entry('a')));
  const std::string big(100, 'z');
  // 100 bytes exceed the limit of 40 even in an empty file, yet the entry must stay whole.
  ASSERT_TRUE(f.Write(big));
  EXPECT_EQ(Read(dir_ / "app.log"), big);
  ASSERT_EQ(Backups().size(), 1u);
}

TEST_F(RotatingFileTest, EmptyPathGoesToTheTempDirectory) {
  fs::create_directories(dir_);
  const char* old = std::getenv("TMPDIR");
  // Copied, since setenv may invalidate the pointer that getenv returned; afterwards old is only
  // tested for null.
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", dir_.c_str(), 1);
  // The path is settled in the constructor, so TMPDIR can be put back before the first write.
  RotatingFile f({});
  old ? ::setenv("TMPDIR", saved.c_str(), 1) : ::unsetenv("TMPDIR");
  EXPECT_EQ(f.path(), (dir_ / (std::string(program_invocation_short_name) + "-orvane.log")).string());
  ASSERT_TRUE(f.Write(Entry('a')));
  EXPECT_EQ(Read(f.path()), Entry('a'));
}

TEST(RotatingFileNames, BackupTimeRoundTrips) {
  // Whole seconds plus 7 ms: the name holds three decimals, so a finer time would not come back
  // equal. The 7 also shows the padding to 007.
  const auto t = std::chrono::system_clock::from_time_t(1797319805) + std::chrono::milliseconds(7);
  EXPECT_EQ(RotatingFile::BackupTime(t), "2026-12-15T07-30-05.007");
  std::chrono::system_clock::time_point back;
  ASSERT_TRUE(RotatingFile::ParseBackupTime("2026-12-15T07-30-05.007", back));
  EXPECT_EQ(back, t);
  EXPECT_FALSE(RotatingFile::ParseBackupTime("notes", back));
  EXPECT_FALSE(RotatingFile::ParseBackupTime("2026-12-15T07-30-05.007x", back));
}

}  // namespace
}  // namespace orvane::log
