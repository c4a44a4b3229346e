#include "internal/auditserver/platform_batch.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "internal/auditserver/event_rows.h"
#include "internal/auditserver/line_reader.h"

namespace orvane::auditserver {
namespace {

// Lines below this are read on the calling thread alone; above it, one
// slice of at least this many lines per thread, on at most kMaxSlices.
constexpr size_t kLinesPerSlice = 256;
constexpr size_t kMaxSlices = 4;

std::string_view TrimmedLine(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The first bad line of a slice, by its index in the batch.
struct SliceFailure {
  size_t index = 0;
  std::string text;
};

// Reads lines [from, to) into rows[from, to); stops at the first bad line.
std::optional<SliceFailure> ReadSlice(const std::vector<std::string_view>& lines, size_t from, size_t to,
                                      std::vector<AuditRow>& rows) {
  try {
    for (size_t i = from; i < to; ++i) {
      auto event = ParseEventLine(lines[i]);
      if (!event) return SliceFailure{i, event.error().text()};
      rows[i] = PlatformRow(*event);
    }
  } catch (const std::exception& e) {
    // Out of memory, most likely: the batch fails, the server goes on.
    return SliceFailure{from, std::string("cannot read the batch: ") + e.what()};
  }
  return std::nullopt;
}

}  // namespace

Result<auditsdk::v1alpha1::types::Audit> ParseEventLine(std::string_view line) {
  if (TrimmedLine(line) == "null") return Fail("an audit event cannot be null");
  if (TrimmedLine(line).empty()) return Fail("unexpected end of JSON input");
  return auditsdk::v1alpha1::types::UnmarshalAudit(line);
}

Result<std::vector<AuditRow>> PlatformBatchRows(std::string_view text) {
  // The lines point into `text`, except a last line without a line feed,
  // which the reader hands over from its own buffer: that one is kept here.
  std::vector<std::string_view> lines;
  std::deque<std::string> kept;
  auto read = ReadLines(text, [&](std::string_view line, size_t) -> Result<void> {
    const bool inside = line.data() >= text.data() && line.data() + line.size() <= text.data() + text.size();
    lines.push_back(inside ? line : std::string_view(kept.emplace_back(line)));
    return Ok();
  });

  std::vector<AuditRow> rows(lines.size());
  const size_t slices = std::clamp<size_t>(lines.size() / kLinesPerSlice, 1, kMaxSlices);
  std::vector<std::optional<SliceFailure>> failures(slices);
  {
    std::vector<std::jthread> helpers;
    auto bounds = [&](size_t k) { return lines.size() * k / slices; };
    for (size_t k = 1; k < slices; ++k) {
      try {
        helpers.emplace_back([&, k] { failures[k] = ReadSlice(lines, bounds(k), bounds(k + 1), rows); });
      } catch (const std::system_error&) {
        // No thread to be had: this slice is read here instead.
        failures[k] = ReadSlice(lines, bounds(k), bounds(k + 1), rows);
      }
    }
    failures[0] = ReadSlice(lines, 0, bounds(1), rows);
  }
  // The earliest bad line wins, as it would reading line by line; a line
  // over the limit comes after every line read before it.
  for (const auto& f : failures) {
    if (f) return Fail("line " + std::to_string(f->index + 1) + ": " + f->text);
  }
  if (!read) return Fail(read.error());
  return rows;
}

}  // namespace orvane::auditserver
