#include "internal/apiserver/handler/audit_export.h"

#include <unistd.h>
#include <xlsxwriter.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace orvane::apiserver::handler {
namespace {

// The most bytes libxlsxwriter writes into one cell.
constexpr size_t kXlsxCellBytes = 32767;
// One centimetre in points, the height of the header row.
constexpr double kXlsxHeaderRowPoints = 28.3464567;

// `text` cut to at most `max` bytes without splitting a UTF-8 sequence.
std::string_view CutUtf8(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Removes the workbook's temporary file however the export ends.
struct TempFile {
  std::string path;
  ~TempFile() {
    std::error_code ignored;  // a file that cannot be removed is no reason to fail the export
    if (!path.empty()) std::filesystem::remove(path, ignored);
  }
};

// Appends the CSV form of one cell (see AuditCsvCell) to `out`.
void AppendCsvCell(std::string& out, std::string_view value) {
  out += '"';
  if (value.size() > 1 && std::string_view("=+-@\t\r").find(value.front()) != std::string_view::npos) out += '\'';
  for (size_t from = 0; from < value.size();) {
    // Runs without a quote go in whole; each quote is doubled.
    const size_t quote = value.find('"', from);
    if (quote == std::string_view::npos) {
      out.append(value.substr(from));
      break;
    }
    out.append(value.substr(from, quote + 1 - from));
    out += '"';
    from = quote + 1;
  }
  out += '"';
}

}  // namespace

std::string AuditCsvCell(std::string_view value) {
  std::string out;
  AppendCsvCell(out, value);
  return out;
}

std::string AuditCsv(std::span<const std::string_view> header, const AuditExportLines& lines) {
  std::string out = "\xEF\xBB\xBF";
  for (size_t i = 0; i < header.size(); ++i) {
    if (i > 0) out += ',';
    AppendCsvCell(out, header[i]);
  }
  bool first = true;
  const AuditCellSink cell = [&](std::string_view value) {
    if (!first) out += ',';
    first = false;
    AppendCsvCell(out, value);
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    out += '\n';
    first = true;
    lines.Cells(i, cell);
  }
  return out;
}

Result<std::string> AuditXlsx(std::span<const std::string_view> header, const AuditExportLines& lines) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string pattern = (dir / "orvane-audit-export-XXXXXX").string();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return Fail("export audit write error: cannot create a temporary file");
  ::close(fd);
  TempFile file{pattern};

  // Constant memory: rows go to the file as they are written, and texts are
  // kept in the sheet itself rather than in a shared-string table.
  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;
  options.tmpdir = nullptr;
  lxw_workbook* book = workbook_new_opt(file.path.c_str(), &options);
  if (book == nullptr) return Fail("export audit write error: cannot create the workbook");
  lxw_worksheet* sheet = workbook_add_worksheet(book, "Sheet1");
  if (sheet == nullptr) {
    workbook_close(book);
    return Fail("create sheet error");
  }
  lxw_error failed = worksheet_set_row(sheet, 0, kXlsxHeaderRowPoints, nullptr);
  // The library takes NUL-terminated texts: each cell passes through one
  // buffer, reused from cell to cell.
  std::string buffer;
  auto write = [&](lxw_row_t row, lxw_col_t col, std::string_view value) {
    if (failed != LXW_NO_ERROR) return;
    buffer.assign(CutUtf8(value, kXlsxCellBytes));
    failed = worksheet_write_string(sheet, row, col, buffer.c_str(), nullptr);
  };
  for (size_t c = 0; c < header.size(); ++c) write(0, static_cast<lxw_col_t>(c), header[c]);
  lxw_row_t row = 0;
  lxw_col_t col = 0;
  const AuditCellSink cell = [&](std::string_view value) { write(row, col++, value); };
  for (size_t r = 0; r < lines.size() && failed == LXW_NO_ERROR; ++r) {
    row = static_cast<lxw_row_t>(r + 1);
    col = 0;
    lines.Cells(r, cell);
  }
  const lxw_error closed = workbook_close(book);
  if (failed != LXW_NO_ERROR) return Fail(std::string("export audit write error: ") + lxw_strerror(failed));
  if (closed != LXW_NO_ERROR) return Fail(std::string("export audit write error: ") + lxw_strerror(closed));

  std::ifstream in(file.path, std::ios::binary);
  if (!in) return Fail("export audit write error: cannot read the workbook back");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace orvane::apiserver::handler
