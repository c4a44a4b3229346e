// Keeps the store in a file across restarts: loaded at start, written
// atomically (temporary file, then rename) shortly after every change and
// once more at stop.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "pkg/base/result.h"

namespace orvane::standins::kubeapiserver {

// nullopt when the file does not exist yet.
Result<std::optional<nlohmann::json>> LoadState(const std::string& path);
Result<void> SaveState(const std::string& path, std::string_view text);

// Writes the text `snapshot()` returns to the file at most once per `delay` while changes come
// in, from its own thread, so that a burst of changes costs one write; never on a request's path.
// After a write that took t the next waits at least kPauseFactor * t.
class StateSaver {
 public:
  static constexpr int kPauseFactor = 4;

  StateSaver(std::string path, std::chrono::milliseconds delay, std::function<std::string()> snapshot);
  ~StateSaver();  // Flush()
  void MarkDirty();
  // Stops the thread and writes the state one last time if anything changed.
  void Flush();

 private:
  void Run(std::stop_token stop);
  void SaveNow();

  const std::string path_;
  const std::chrono::milliseconds delay_;
  const std::function<std::string()> snapshot_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool dirty_ = false;
  std::jthread thread_;
};

}  // namespace orvane::standins::kubeapiserver
