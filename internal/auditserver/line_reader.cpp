#include "internal/auditserver/line_reader.h"

namespace orvane::auditserver {

Result<void> LineReader::TooLong() {
  if (on_too_long_) {
    ++number_;
    pending_.clear();
    on_too_long_(number_);
    return Ok();
  }
  return Fail("line " + std::to_string(number_ + 1) + " is longer than " + std::to_string(max_) + " bytes");
}

Result<void> LineReader::Emit(std::string_view line) {
  ++number_;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return on_line_(line, number_);
}

Result<void> LineReader::Feed(std::string_view chunk) {
  while (!chunk.empty()) {
    size_t lf = chunk.find('\n');
    if (skipping_) {
      // The rest of a line already passed over: up to its line feed.
      if (lf == std::string_view::npos) return Ok();
      skipping_ = false;
      chunk.remove_prefix(lf + 1);
      continue;
    }
    if (lf == std::string_view::npos) {
      // The line feed must still fit: a line may hold max_ - 1 bytes before it.
      if (pending_.size() + chunk.size() >= max_) {
        if (auto r = TooLong(); !r) return r;
        skipping_ = true;
        return Ok();
      }
      pending_.append(chunk);
      return Ok();
    }
    if (pending_.size() + lf + 1 > max_) {
      if (auto r = TooLong(); !r) return r;
      chunk.remove_prefix(lf + 1);
      continue;
    }
    Result<void> r;
    if (pending_.empty()) {
      r = Emit(chunk.substr(0, lf));
    } else {
      pending_.append(chunk.substr(0, lf));
      r = Emit(pending_);
      pending_.clear();
    }
    if (!r) return r;
    chunk.remove_prefix(lf + 1);
  }
  return Ok();
}

Result<void> LineReader::Finish() {
  // A last line over the limit was counted when it passed the limit.
  if (skipping_) {
    skipping_ = false;
    return Ok();
  }
  if (pending_.empty()) return Ok();
  std::string last = std::move(pending_);
  pending_.clear();
  return Emit(last);
}

Result<void> ReadLines(std::string_view text, const LineReader::OnLine& on_line, size_t max_line_bytes,
                       const LineReader::OnTooLong& on_too_long) {
  LineReader reader(on_line, max_line_bytes, on_too_long);
  if (auto r = reader.Feed(text); !r) return r;
  return reader.Finish();
}

}  // namespace orvane::auditserver
