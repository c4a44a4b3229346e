// Audit exports as files: CSV text or an XLSX workbook of a header row and
// one row per record, every value a text cell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pkg/base/result.h"

// libxlsxwriter's handles, declared here so that its header stays in the
// one file that writes workbooks.
struct lxw_workbook;
struct lxw_worksheet;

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

// Takes the next bytes of an export file; false stops the export (the
// client is gone).
using AuditByteSink = std::function<bool(std::string_view)>;

// The CSV form (see AuditCsv) written as it is made: the lines of each
// Add go to `sink` in pieces of about kFlushBytes, never the whole file at
// once. Nothing reaches the sink before the first piece is full or Finish.
class AuditCsvWriter {
 public:
  static constexpr size_t kFlushBytes = size_t{64} << 10;
  AuditCsvWriter(std::span<const std::string_view> header, AuditByteSink sink);
  // False once the sink refused.
  bool Add(const AuditExportLines& lines);
  // Hands over what is left; false once the sink refused.
  bool Finish();

 private:
  bool Flush();
  AuditByteSink sink_;
  std::string buffer_;
  bool failed_ = false;
};

// A workbook (see AuditXlsx) written row by row in the library's
// constant-memory mode into a temporary file of `dir` (mode 0600; the
// system's temporary directory when empty), which goes with the writer
// however the export ends.
class AuditXlsxWriter {
 public:
  static Result<std::unique_ptr<AuditXlsxWriter>> Create(std::span<const std::string_view> header,
                                                         const std::string& dir);
  ~AuditXlsxWriter();
  AuditXlsxWriter(const AuditXlsxWriter&) = delete;
  AuditXlsxWriter& operator=(const AuditXlsxWriter&) = delete;

  Result<void> Add(const AuditExportLines& lines);
  // Completes the file; then its size and its bytes are read.
  Result<void> Close();
  Result<size_t> Size() const;
  // The file in pieces of at most `piece` bytes; false from the sink stops
  // it with an error.
  Result<void> CopyTo(const AuditByteSink& sink, size_t piece = size_t{64} << 10) const;

 private:
  AuditXlsxWriter() = default;
  std::string path_;
  std::string tmpdir_;
  ::lxw_workbook* book_ = nullptr;
  ::lxw_worksheet* sheet_ = nullptr;
  uint32_t row_ = 0;
  std::string cell_;  // the NUL-terminated text the library takes, reused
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
// row per line. Written through a private temporary file (AuditXlsxWriter),
// removed before returning. A value longer than a cell takes (32767 bytes) is cut at a
// character boundary.
Result<std::string> AuditXlsx(std::span<const std::string_view> header, const AuditExportLines& lines);

}  // namespace orvane::apiserver::handler
