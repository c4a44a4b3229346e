// Cuts a text or a stream into lines for the audit intakes: at each line
// feed, with a carriage return before it removed; a last line without a line
// feed counts, and so do empty lines in the middle. A line, its line feed
// included, may hold at most kMaxLineBytes: a longer one is an error that
// names it, so that a request is never cut short without a word, or, when
// the reader is given an OnTooLong, that one line is passed over (its bytes
// are never kept) and reading goes on after its line feed.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace orvane::auditserver {

inline constexpr size_t kMaxLineBytes = 65536;

class LineReader {
 public:
  // Called with each line (without its end) and its number from 1; an error
  // it returns ends the reading with that error.
  using OnLine = std::function<Result<void>(std::string_view line, size_t number)>;

  // Called with the number of a line over the limit instead of failing.
  using OnTooLong = std::function<void(size_t number)>;

  explicit LineReader(OnLine on_line, size_t max_line_bytes = kMaxLineBytes, OnTooLong on_too_long = nullptr)
      : on_line_(std::move(on_line)), max_(max_line_bytes), on_too_long_(std::move(on_too_long)) {}

  // The next piece of the stream.
  Result<void> Feed(std::string_view chunk);
  // The end of the stream: the last line, when it had no line feed.
  Result<void> Finish();

  size_t lines() const { return number_; }

 private:
  Result<void> Emit(std::string_view line);
  Result<void> TooLong();

  OnLine on_line_;
  size_t max_;
  OnTooLong on_too_long_;
  bool skipping_ = false;  // inside a line over the limit, up to its line feed
  std::string pending_;  // the start of a line whose end has not come yet
  size_t number_ = 0;
};

// The lines of a whole text.
Result<void> ReadLines(std::string_view text, const LineReader::OnLine& on_line, size_t max_line_bytes = kMaxLineBytes,
                       const LineReader::OnTooLong& on_too_long = nullptr);

}  // namespace orvane::auditserver
