/*
 * Hands encoded log entries to standard error, or to several outputs in turn, with plain write(2)
 * calls. JoinedOutput holds its mutex until the last output has had the entry, and WriteAll
 * repeats the system call until no byte is left.
 */
#include "internal/infra/log/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "internal/infra/log/encoder.h"
#include "pkg/base/gofmt.h"

namespace orvane::log {

Result<void> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(gofmt::Sprintf("write: %s", std::strerror(errno)));
    }
    // After a short write, say 3 of 10 bytes, the loop goes on with the other 7.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Result<std::shared_ptr<StderrOutput>> StderrOutput::Open() {
  if (::fcntl(STDERR_FILENO, F_GETFD) < 0) {
    return Fail(gofmt::Sprintf("open /dev/stderr: %s", std::strerror(errno)));
  }
  return std::make_shared<StderrOutput>();
}

Result<void> StderrOutput::Write(std::string_view data) { return WriteAll(STDERR_FILENO, data); }

Result<void> JoinedOutput::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  Result<void> first = Ok();
  for (const auto& out : outputs_) {
    if (auto r = out->Write(data); !r) {
      // The logger's own error output: standard error, one line.
      std::string line = encoding::FormatTime(std::chrono::system_clock::now()) + " write error: " +
                         r.error().text() + "\n";
      (void)WriteAll(STDERR_FILENO, line);
      // The caller gets the first failure; later ones are still reported above.
      if (first) first = r;
    }
  }
  return first;
}

Result<void> JoinedOutput::Sync() {
  std::lock_guard lock(mu_);
  Result<void> first = Ok();
  for (const auto& out : outputs_) {
    // The remaining outputs are synced even after one fails.
    if (auto r = out->Sync(); !r && first) first = r;
  }
  return first;
}

}  // namespace orvane::log
