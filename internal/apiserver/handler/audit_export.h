// Audit exports as files: CSV text or an XLSX workbook of a header row and
// one row per record, every value a text cell.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace orvane::apiserver::handler {

// Receives the cells of one line, one call per cell, in the header's order.
using AuditCellSink = std::function<void(std::string_view)>;

// The lines of an export. Each line is read from its record only when it is
// written, so the records' texts go into the file without a copy of them
// being made first.
class AuditExportLines {
 public:
  virtual ~AuditExportLines() = default;
  virtual size_t size() const = 0;
  // Gives each cell of line `i` to `cell`; a cell need only live for the call.
  virtual void Cells(size_t i, const AuditCellSink& cell) const = 0;
};

// One CSV cell: always quoted, quotes doubled, and a value that a
// spreadsheet would take for a formula (starting with =, +, -, @, a tab or
// a carriage return, and longer than that one character) gets a leading
// apostrophe, so that opening the export never runs what a client put into
// a record.
std::string AuditCsvCell(std::string_view value);

// The UTF-8 byte-order mark, the header row, then "\n" and each line; no
// line end after the last.
std::string AuditCsv(std::span<const std::string_view> header, const AuditExportLines& lines);

// A workbook with one sheet "Sheet1": the header row (1 cm high), then one
// row per line. Written through a private temporary file, removed before
// returning. A value longer than a cell takes (32767 bytes) is cut at a
// character boundary.
Result<std::string> AuditXlsx(std::span<const std::string_view> header, const AuditExportLines& lines);

}  // namespace orvane::apiserver::handler
