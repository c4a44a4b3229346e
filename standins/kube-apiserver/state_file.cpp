#include "standins/kube-apiserver/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "pkg/base/gofmt.h"

namespace orvane::standins::kubeapiserver {

using nlohmann::json;

Result<std::optional<json>> LoadState(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    if (errno == ENOENT) return std::optional<json>{};
    return Fail(gofmt::Sprintf("read state file %s: %s", path, std::strerror(errno)));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  json state = json::parse(ss.str(), nullptr, false);
  if (state.is_discarded()) return Fail(gofmt::Sprintf("state file %s is not valid JSON", path));
  return std::optional<json>(std::move(state));
}

Result<void> SaveState(const std::string& path, std::string_view text) {
  // The state may hold Secret objects: the file is readable by its owner only.
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(gofmt::Sprintf("write state file %s: %s", tmp, std::strerror(errno)));
  ::fchmod(fd, 0600);  // an older file of the same name may have had other bits
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      return Fail(gofmt::Sprintf("write state file %s: %s", tmp, std::strerror(err)));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    return Fail(gofmt::Sprintf("write state file %s: %s", tmp, std::strerror(errno)));
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    return Fail(gofmt::Sprintf("rename state file to %s: %s", path, std::strerror(errno)));
  }
  return Ok();
}

StateSaver::StateSaver(std::string path, std::chrono::milliseconds delay, std::function<std::string()> snapshot)
    : path_(std::move(path)), delay_(delay), snapshot_(std::move(snapshot)) {
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

StateSaver::~StateSaver() { Flush(); }

void StateSaver::MarkDirty() {
  {
    std::lock_guard lock(mu_);
    dirty_ = true;
  }
  cv_.notify_all();
}

void StateSaver::Flush() {
  if (thread_.joinable()) {
    thread_.request_stop();
    cv_.notify_all();
    thread_.join();
  }
  SaveNow();
}

void StateSaver::Run(std::stop_token stop) {
  std::chrono::steady_clock::duration last_save{0};
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, stop, [&] { return dirty_; })) return;
    }
    // Let a burst of changes settle into one write. A write costs time in
    // the size of the whole store, so the pause grows with it: saving takes
    // at most a fifth of this thread's time however large the store, and
    // a steady stream of changes costs no more per change as the store grows.
    const auto pause = std::max<std::chrono::steady_clock::duration>(delay_, kPauseFactor * last_save);
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, stop, pause, [] { return false; });
    lock.unlock();
    const auto began = std::chrono::steady_clock::now();
    SaveNow();
    last_save = std::chrono::steady_clock::now() - began;
  }
}

void StateSaver::SaveNow() {
  {
    std::lock_guard lock(mu_);
    if (!dirty_) return;
    dirty_ = false;
  }
  if (auto r = SaveState(path_, snapshot_()); !r) std::cerr << "kube-apiserver-standin: " << r.error().text() << "\n";
}

}  // namespace orvane::standins::kubeapiserver
