// The export writers: CSV handed over in pieces that join to the whole file,
// and workbooks whose temporary file is private to the process and gone once
// the writer is, finished or not.
#include "internal/apiserver/handler/audit_export.h"
#include "internal/apiserver/handler/audit_export_slots.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace orvane::apiserver::handler::audit_export_test {
namespace {

namespace fs = std::filesystem;

// Lines of two cells: the line's number and a text of `width` bytes.
class NumberedLines final : public AuditExportLines {
 public:
  NumberedLines(size_t first, size_t count, size_t width) : first_(first), count_(count), text_(width, 'q') {}
  size_t size() const override { return count_; }
  void Cells(size_t i, const AuditCellSink& cell) const override {
    cell(std::to_string(first_ + i));
    cell(text_);
  }

 private:
  size_t first_, count_;
  std::string text_;
};

constexpr std::string_view kHeader[] = {"No", "Text"};

TEST(AuditExportWriters, CsvPiecesJoinToTheWholeFile) {
  std::vector<std::string> pieces;
  AuditCsvWriter writer(kHeader, [&](std::string_view piece) {
    pieces.emplace_back(piece);
    return true;
  });
  std::string expected = "\xEF\xBB\xBF\"No\",\"Text\"";
  for (size_t batch = 0; batch < 4; ++batch) {
    ASSERT_TRUE(writer.Add(NumberedLines(batch * 1000, 1000, 90)));
    for (size_t i = batch * 1000; i < batch * 1000 + 1000; ++i) {
      expected += "\n\"" + std::to_string(i) + "\",\"" + std::string(90, 'q') + "\"";
    }
  }
  ASSERT_TRUE(writer.Finish());
  std::string joined;
  for (const auto& p : pieces) {
    joined += p;
    EXPECT_LE(p.size(), AuditCsvWriter::kFlushBytes + 200);  // a piece and at most one line more
  }
  EXPECT_GT(pieces.size(), 4u);
  EXPECT_EQ(joined, expected);

  // A sink that refuses stops the writer at once.
  size_t calls = 0;
  AuditCsvWriter refused(kHeader, [&](std::string_view) {
    ++calls;
    return false;
  });
  EXPECT_FALSE(refused.Add(NumberedLines(0, 5000, 90)));
  EXPECT_FALSE(refused.Add(NumberedLines(0, 5000, 90)));
  EXPECT_FALSE(refused.Finish());
  EXPECT_EQ(calls, 1u);
}

// The files of `dir`.
std::vector<fs::path> Files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

TEST(AuditExportWriters, WorkbookFilesArePrivateAndRemovedHoweverTheExportEnds) {
  const fs::path dir = fs::temp_directory_path() / ("audit-export-writer-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (bool finish : {true, false}) {
    SCOPED_TRACE(finish ? "finished" : "abandoned");
    {
      auto w = AuditXlsxWriter::Create(kHeader, dir.string());
      ASSERT_TRUE(w) << w.error().text();
      ASSERT_TRUE((*w)->Add(NumberedLines(0, 2000, 40)));
      const auto files = Files(dir);
      ASSERT_EQ(files.size(), 1u);
      struct stat st{};
      ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      if (finish) {
        ASSERT_TRUE((*w)->Close());
        auto size = (*w)->Size();
        ASSERT_TRUE(size);
        std::string copied;
        ASSERT_TRUE((*w)->CopyTo([&](std::string_view piece) {
          copied.append(piece);
          return true;
        }, 4096));
        EXPECT_EQ(copied.size(), *size);
        EXPECT_EQ(copied.substr(0, 2), "PK");
        // A sink that refuses ends the copy with an error.
        EXPECT_FALSE((*w)->CopyTo([](std::string_view) { return false; }));
      }
    }
    EXPECT_TRUE(Files(dir).empty());
  }
  EXPECT_FALSE(AuditXlsxWriter::Create(kHeader, (dir / "missing").string()));
  fs::remove_all(dir);
}


// As many exports wait for a turn as may run: one more is refused at once,
// so waiting exports hold a bounded number of threads; each turn given back
// goes to one who waits.
TEST(AuditExportSlots, AsManyWaitAsMayRunAndTheRestAreRefusedAtOnce) {
  AuditExportSlots slots(2, std::chrono::seconds(30));
  std::optional<AuditExportSlots::Lease> first = slots.Acquire(), second = slots.Acquire();
  ASSERT_TRUE(first && second);
  std::vector<std::future<bool>> waiting;
  for (int i = 0; i < 2; ++i) {
    waiting.push_back(std::async(std::launch::async, [&] { return slots.Acquire().has_value(); }));
  }
  while (slots.waiting() < 2) std::this_thread::yield();
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_FALSE(slots.Acquire());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10)) << "refused without waiting";
  first.reset();
  second.reset();
  for (auto& w : waiting) EXPECT_TRUE(w.get());
  EXPECT_EQ(slots.waiting(), 0u);
}

}  // namespace
}  // namespace orvane::apiserver::handler::audit_export_test
