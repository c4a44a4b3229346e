// A log file rotated by size, with old files pruned by count and age and
// optionally gzip-compressed.
//
// The file is opened for appending on the first write (created together with
// its directory when missing). Before a write that would take it past the
// size limit it is renamed to a backup "<name>-<UTC time><ext>", for example
// app-2026-12-15T07-30-00.000.log, and a new file is started. After each
// rotation the backups beyond the newest max_backups and those older than
// max_age_days are deleted (0 keeps them), and with compress the remaining
// ones become "<backup>.gz".
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/infra/log/output.h"

namespace orvane::log {

class RotatingFile final : public Output {
 public:
  struct Options {
    std::string path;  // empty: <temp dir>/<program>-orvane.log
    int64_t max_size_mb = 0;  // 0 (or less): 100 megabytes
    int64_t max_backups = 0;
    int64_t max_age_days = 0;
    bool compress = false;
    // Byte limit overriding max_size_mb when not 0; lets tests rotate small files.
    int64_t max_size_bytes = 0;
  };

  explicit RotatingFile(Options options);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  Result<void> Write(std::string_view data) override;
  Result<void> Sync() override;

  const std::string& path() const { return path_; }

  // Formats and parses the time part of a backup name.
  static std::string BackupTime(std::chrono::system_clock::time_point t);
  static bool ParseBackupTime(std::string_view text, std::chrono::system_clock::time_point& out);

 private:
  Result<void> OpenExistingOrNew(size_t incoming);
  Result<void> OpenNew();
  Result<void> Rotate();
  // Deletes and compresses backups; failures are reported, not returned, so
  // that the entry being written is not lost because of an old file.
  void PruneBackups();

  Options options_;
  std::string path_;
  int64_t limit_ = 0;
  std::mutex mu_;
  int fd_ = -1;
  int64_t size_ = 0;
  // Time of the last backup; the next one is named at least 1 ms later, so
  // that names stay distinct and in order even when pruning frees old ones.
  std::chrono::system_clock::time_point last_backup_{};
};

}  // namespace orvane::log
