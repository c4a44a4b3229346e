#include "internal/auditserver/platform_batch.h"

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "api/auditsdk/v1alpha1/types/audit_fit.h"
#include "internal/auditserver/event_rows.h"
#include "internal/auditserver/line_reader.h"
#include "pkg/jsondepth/jsondepth.h"

namespace orvane::auditserver {
namespace platform_batch_detail {

// Lines below this are read on the calling thread alone; above it, one
// slice of at least this many lines per thread, on at most kMaxSlices.
constexpr size_t kLinesPerSlice = 256;
constexpr size_t kMaxSlices = 4;

std::string_view TrimmedLine(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A line of the batch (its number is its index + 1): its text, or none for
// a line over the limit.
struct BatchLine {
  std::string_view text;
  bool too_long = false;
};

void Refuse(PlatformBatch& out, size_t number, std::string reason) {
  ++out.refused_count;
  if (out.refused.size() < kMaxRefusedLinesListed) out.refused.push_back({number, std::move(reason)});
}

// Reads lines [from, to) into `out`.
void ReadSlice(const std::vector<BatchLine>& lines, size_t from, size_t to, PlatformBatch& out) {
  size_t i = from;
  try {
    for (; i < to; ++i) {
      const BatchLine& line = lines[i];
      const size_t number = i + 1;
      if (line.too_long) {
        Refuse(out, number, "line " + std::to_string(number) + " is longer than " + std::to_string(kMaxLineBytes) +
                                " bytes");
        continue;
      }
      auto event = ParseEventLine(line.text);
      if (!event) {
        Refuse(out, number, "line " + std::to_string(number) + ": " + event.error().text());
        continue;
      }
      // The client library fits its events before sending; a sender that
      // did not gets the same cuts here, marked the same way. The key is
      // taken from the id and the line as they came, so events that differ
      // only past a cut stay apart.
      const std::string sent_id = event->AuditID;
      auditsdk::v1alpha1::types::FitAudit(*event);
      out.rows.push_back(PlatformRow(*event, line.text, sent_id));
    }
  } catch (const std::exception& e) {
    // Out of memory, most likely: what is left of the slice is refused, the
    // server goes on.
    for (; i < to; ++i) Refuse(out, i + 1, std::string("cannot read the line: ") + e.what());
  }
}

}  // namespace platform_batch_detail

Result<auditsdk::v1alpha1::types::Audit> ParseEventLine(std::string_view line) {
  using platform_batch_detail::TrimmedLine;
  if (TrimmedLine(line) == "null") return Fail("an audit event cannot be null");
  if (TrimmedLine(line).empty()) return Fail("unexpected end of JSON input");
  // The reader copes with any depth, but what it skips is not kept anyway
  // and nothing downstream should meet such a text.
  if (auto deep = jsondepth::Check(line); !deep) return Fail(deep.error());
  return auditsdk::v1alpha1::types::UnmarshalAudit(line);
}

PlatformBatch PlatformBatchRows(std::string_view text) {
  using namespace platform_batch_detail;
  // The lines point into `text`; a last line without a line feed comes from
  // the reader's own buffer and is kept here.
  std::vector<BatchLine> lines;
  std::string last_kept;
  (void)ReadLines(
      text,
      [&](std::string_view line, size_t) -> Result<void> {
        const bool inside = line.data() >= text.data() && line.data() + line.size() <= text.data() + text.size();
        if (!inside) {
          last_kept.assign(line);
          line = last_kept;
        }
        lines.push_back({line, false});
        return Ok();
      },
      kMaxLineBytes, [&](size_t) { lines.push_back({{}, true}); });

  const size_t slices = std::clamp<size_t>(lines.size() / kLinesPerSlice, 1, kMaxSlices);
  std::vector<PlatformBatch> parts(slices);
  {
    std::vector<std::jthread> helpers;
    auto bounds = [&](size_t k) { return lines.size() * k / slices; };
    for (size_t k = 1; k < slices; ++k) {
      try {
        helpers.emplace_back([&, k] { ReadSlice(lines, bounds(k), bounds(k + 1), parts[k]); });
      } catch (const std::system_error&) {
        // No thread to be had: this slice is read here instead.
        ReadSlice(lines, bounds(k), bounds(k + 1), parts[k]);
      }
    }
    ReadSlice(lines, 0, bounds(1), parts[0]);
  }
  if (slices == 1) {
    NumberIdenticalCopies(parts[0].rows);
    return std::move(parts[0]);
  }
  PlatformBatch out;
  size_t rows = 0;
  for (const auto& p : parts) rows += p.rows.size();
  out.rows.reserve(rows);
  for (auto& p : parts) {
    std::move(p.rows.begin(), p.rows.end(), std::back_inserter(out.rows));
    out.refused_count += p.refused_count;
    for (auto& r : p.refused) {
      if (out.refused.size() < kMaxRefusedLinesListed) out.refused.push_back(std::move(r));
    }
  }
  NumberIdenticalCopies(out.rows);
  return out;
}

}  // namespace orvane::auditserver
