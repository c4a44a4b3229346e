// Where encoded entries go: standard error, the rotating file, and the joined
// output that writes each entry to all of them under one lock.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"

namespace orvane::log {

class Output {
 public:
  virtual ~Output() = default;
  // Writes one whole entry.
  virtual Result<void> Write(std::string_view data) = 0;
  virtual Result<void> Sync() = 0;
};

// File descriptor 2, written with write(2) and so never buffered.
class StderrOutput final : public Output {
 public:
  // Fails when descriptor 2 is not open.
  static Result<std::shared_ptr<StderrOutput>> Open();
  Result<void> Write(std::string_view data) override;
  Result<void> Sync() override { return Ok(); }
};

// Writes every entry to each output in turn, one entry at a time, so that
// entries of concurrent writers never interleave. An output's write failure
// is reported on standard error and does not stop the other outputs.
class JoinedOutput final : public Output {
 public:
  explicit JoinedOutput(std::vector<std::shared_ptr<Output>> outputs) : outputs_(std::move(outputs)) {}
  Result<void> Write(std::string_view data) override;
  Result<void> Sync() override;

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Output>> outputs_;
};

// Writes all of `data` to `fd`, retrying short writes and interrupts.
Result<void> WriteAll(int fd, std::string_view data);

}  // namespace orvane::log
