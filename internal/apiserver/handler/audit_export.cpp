#include "internal/apiserver/handler/audit_export.h"

#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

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

AuditCsvWriter::AuditCsvWriter(std::span<const std::string_view> header, AuditByteSink sink)
    : sink_(std::move(sink)) {
  buffer_.reserve(kFlushBytes + (kFlushBytes >> 2));
  buffer_ = "\xEF\xBB\xBF";
  for (size_t i = 0; i < header.size(); ++i) {
    if (i > 0) buffer_ += ',';
    AppendCsvCell(buffer_, header[i]);
  }
}

bool AuditCsvWriter::Flush() {
  if (!failed_ && !buffer_.empty()) failed_ = !sink_(buffer_);
  buffer_.clear();
  return !failed_;
}

bool AuditCsvWriter::Add(const AuditExportLines& lines) {
  bool first = true;
  const AuditCellSink cell = [&](std::string_view value) {
    if (!first) buffer_ += ',';
    first = false;
    AppendCsvCell(buffer_, value);
  };
  for (size_t i = 0; i < lines.size() && !failed_; ++i) {
    buffer_ += '\n';
    first = true;
    lines.Cells(i, cell);
    if (buffer_.size() >= kFlushBytes) Flush();
  }
  return !failed_;
}

bool AuditCsvWriter::Finish() { return Flush(); }

std::string AuditCsv(std::span<const std::string_view> header, const AuditExportLines& lines) {
  std::string out;
  AuditCsvWriter writer(header, [&](std::string_view bytes) {
    out.append(bytes);
    return true;
  });
  writer.Add(lines);
  writer.Finish();
  return out;
}

Result<std::unique_ptr<AuditXlsxWriter>> AuditXlsxWriter::Create(std::span<const std::string_view> header,
                                                                 const std::string& dir) {
  std::filesystem::path base = dir;
  if (base.empty()) {
    std::error_code ec;
    base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
  }
  std::string pattern = (base / "orvane-audit-export-XXXXXX").string();
  // mkstemp makes the file 0600: the export is the caller's alone.
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return Fail("export audit write error: cannot create a temporary file");
  ::close(fd);
  std::unique_ptr<AuditXlsxWriter> w(new AuditXlsxWriter());
  w->path_ = pattern;

  // Constant memory: rows go to the file as they are written, and texts are
  // kept in the sheet itself rather than in a shared-string table. The
  // library's own scratch files go to the same directory.
  // The library may keep the directory's text until the workbook is closed.
  w->tmpdir_ = base.string();
  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;
  options.tmpdir = w->tmpdir_.data();
  w->book_ = workbook_new_opt(w->path_.c_str(), &options);
  if (w->book_ == nullptr) return Fail("export audit write error: cannot create the workbook");
  w->sheet_ = workbook_add_worksheet(w->book_, "Sheet1");
  if (w->sheet_ == nullptr) return Fail("create sheet error");
  lxw_error failed = worksheet_set_row(w->sheet_, 0, kXlsxHeaderRowPoints, nullptr);
  for (size_t c = 0; c < header.size() && failed == LXW_NO_ERROR; ++c) {
    w->cell_.assign(CutUtf8(header[c], kXlsxCellBytes));
    failed = worksheet_write_string(w->sheet_, 0, static_cast<lxw_col_t>(c), w->cell_.c_str(), nullptr);
  }
  if (failed != LXW_NO_ERROR) return Fail(std::string("export audit write error: ") + lxw_strerror(failed));
  return w;
}

AuditXlsxWriter::~AuditXlsxWriter() {
  // An export given up before Close: closing is the library's one way to
  // release a workbook with the scratch files of its sheet.
  if (book_ != nullptr) workbook_close(book_);
  std::error_code ignored;  // a file that cannot be removed is no reason to fail the export
  if (!path_.empty()) std::filesystem::remove(path_, ignored);
}

Result<void> AuditXlsxWriter::Add(const AuditExportLines& lines) {
  if (book_ == nullptr) return Fail("export audit write error: the workbook is closed");
  lxw_error failed = LXW_NO_ERROR;
  lxw_col_t col = 0;
  const AuditCellSink cell = [&](std::string_view value) {
    if (failed != LXW_NO_ERROR) return;
    cell_.assign(CutUtf8(value, kXlsxCellBytes));
    failed = worksheet_write_string(sheet_, row_, col++, cell_.c_str(), nullptr);
  };
  for (size_t r = 0; r < lines.size() && failed == LXW_NO_ERROR; ++r) {
    ++row_;
    col = 0;
    lines.Cells(r, cell);
  }
  if (failed != LXW_NO_ERROR) return Fail(std::string("export audit write error: ") + lxw_strerror(failed));
  return Ok();
}

Result<void> AuditXlsxWriter::Close() {
  if (book_ == nullptr) return Fail("export audit write error: the workbook is closed");
  const lxw_error closed = workbook_close(book_);
  book_ = nullptr;
  if (closed != LXW_NO_ERROR) return Fail(std::string("export audit write error: ") + lxw_strerror(closed));
  return Ok();
}

Result<size_t> AuditXlsxWriter::Size() const {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path_, ec);
  if (ec) return Fail("export audit write error: cannot read the workbook back");
  return static_cast<size_t>(size);
}

Result<void> AuditXlsxWriter::CopyTo(const AuditByteSink& sink, size_t piece) const {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return Fail("export audit write error: cannot read the workbook back");
  std::string buffer(std::max<size_t>(piece, 1), '\0');
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto n = static_cast<size_t>(in.gcount());
    if (n == 0) break;
    if (!sink(std::string_view(buffer.data(), n))) return Fail("export audit stopped: the client is gone");
  }
  if (in.bad()) return Fail("export audit write error: cannot read the workbook back");
  return Ok();
}

Result<std::string> AuditXlsx(std::span<const std::string_view> header, const AuditExportLines& lines) {
  auto w = AuditXlsxWriter::Create(header, "");
  if (!w) return std::unexpected(w.error());
  if (auto ok = (*w)->Add(lines); !ok) return std::unexpected(ok.error());
  if (auto ok = (*w)->Close(); !ok) return std::unexpected(ok.error());
  std::string out;
  if (auto size = (*w)->Size()) out.reserve(*size);
  auto copied = (*w)->CopyTo([&](std::string_view bytes) {
    out.append(bytes);
    return true;
  });
  if (!copied) return std::unexpected(copied.error());
  return out;
}

}  // namespace orvane::apiserver::handler
