/*
 * Turns a directory of start-up files into values the handlers can store. ScanFixtureImages yields
 * bare names; the caller joins them to the directory with FixtureJoin and hands the path to
 * ImageFileToDataURL, which reads the bytes through ReadFixtureFile and then asks
 * MimeTypeByExtension for a type, falling back to SniffMimeType. YAML text takes a separate path:
 * the caller parses it, and FixtureText fetches single members through FixtureField. Nothing is
 * cached, so each call reads the disk or its arguments afresh.
 */
#include "internal/apiserver/handler/login_page_fixture.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "internal/infra/utils/smtp_password_cipher.h"

namespace orvane::apiserver::handler {
namespace {

namespace fs = std::filesystem;

// The size test must come first: std::equal takes its length from `a` alone and would otherwise
// read past a shorter `b`. The casts keep bytes above 0x7F from reaching std::tolower as negative
// values, which it does not accept.
bool FixtureEqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

struct SniffRule {
  std::string_view pattern;
  std::string_view mask;  // empty: all bits
  std::string_view type;
};

// Image, audio and video signatures of the WHATWG MIME Sniffing standard.
const SniffRule kSniffRules[] = {
    {std::string_view("\x00\x00\x01\x00", 4), {}, "image/x-icon"},
    {std::string_view("\x00\x00\x02\x00", 4), {}, "image/x-icon"},
    {"BM", {}, "image/bmp"},
    {"GIF87a", {}, "image/gif"},
    {"GIF89a", {}, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP", std::string_view("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF", 14),
     "image/webp"},
    {"\x89PNG\r\n\x1A\n", {}, "image/png"},
    {"\xFF\xD8\xFF", {}, "image/jpeg"},
    {"\x1A\x45\xDF\xA3", {}, "video/webm"},
    {".snd", {}, "audio/basic"},
    {"FORM\x00\x00\x00\x00" "AIFF", std::string_view("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12),
     "audio/aiff"},
    {"ID3", {}, "audio/mpeg"},
    {"OggS\x00", std::string_view("\xFF\xFF\xFF\xFF\xFF", 5), "application/ogg"},
    {"MThd\x00\x00\x00\x06", {}, "audio/midi"},
    {"RIFF\x00\x00\x00\x00" "AVI ", std::string_view("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12),
     "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE", std::string_view("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12),
     "audio/wave"},
    {"%PDF-", {}, "application/pdf"},
};

// Only the input is masked, not the pattern, so where a mask byte is 0x00 the pattern byte must be
// 0 as well. A mask must be at least as long as its pattern, since both are read with the same
// index.
bool SniffMatches(std::string_view bytes, const SniffRule& rule) {
  if (bytes.size() < rule.pattern.size()) return false;
  for (size_t i = 0; i < rule.pattern.size(); ++i) {
    const unsigned char m = rule.mask.empty() ? 0xFF : static_cast<unsigned char>(rule.mask[i]);
    if ((static_cast<unsigned char>(bytes[i]) & m) != static_cast<unsigned char>(rule.pattern[i])) return false;
  }
  return true;
}

// An MP4 file: a box of type "ftyp" with a brand beginning "mp4".
bool SniffMp4(std::string_view b) {
  // Twelve bytes cover the box length (4), the box type (4) and the major brand (4), so the fixed
  // offsets below stay in range.
  if (b.size() < 12) return false;
  // The length is big-endian: 00 00 00 18 gives 24.
  const uint32_t box = (static_cast<unsigned char>(b[0]) << 24) | (static_cast<unsigned char>(b[1]) << 16) |
                       (static_cast<unsigned char>(b[2]) << 8) | static_cast<unsigned char>(b[3]);
  // Refusing a box longer than the input is what keeps the brand loop below inside `b`.
  if (box > b.size() || box % 4 != 0 || b.substr(4, 4) != "ftyp") return false;
  if (b.substr(8, 3) == "mp4") return true;
  // Compatible brands follow in steps of four from offset 16; bytes 12 to 15 hold the minor
  // version and are skipped. A box of 24 bytes is tested at 16 and 20, and the loop ends at 24
  // because 27 exceeds the box.
  for (size_t i = 16; i + 3 <= box; i += 4) {
    if (b.substr(i, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

// An absolute `name` replaces `dir` altogether, as the path operator defines it; the cleaning is
// purely textual and does not touch the disk.
std::string FixtureJoin(const std::string& dir, std::string_view name) {
  return (fs::path(dir) / fs::path(name)).lexically_normal().string();
}

Result<FixtureImageNames> ScanFixtureImages(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Fail("open " + dir + ": " + ec.message());
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Fail("readdir " + dir + ": " + ec.message());
    names.push_back(it->path().filename().string());
  }
  // Directory iteration has no defined order, so the sort is what makes the choice repeatable:
  // with icon.png and icon.svg present, icon.svg comes last and wins.
  std::sort(names.begin(), names.end());
  FixtureImageNames out;
  for (const auto& n : names) {
    // The prefixes are compared with regard to case, and the kind of entry is not checked: a
    // directory named "icon.d" would be picked here and refused later by ReadFixtureFile.
    if (n.starts_with("icon.")) {
      out.icon = n;
    } else if (n.starts_with("favicon.")) {
      out.favicon = n;
    } else if (n.starts_with("background.")) {
      out.background = n;
    }
  }
  fs::path last = fs::path(dir).lexically_normal();
  // For "x/login_page/" the filename is empty, so without this step the background would not be
  // required.
  if (last.filename().empty()) last = last.parent_path();  // a trailing separator
  const bool needsBackground = last.filename() == "login_page";
  // Outside "login_page" a missing background is no error, and the caller gets an empty name for
  // it.
  if (out.icon.empty() || out.favicon.empty() || (needsBackground && out.background.empty())) {
    return Fail("read files name failed from dir");
  }
  return out;
}

std::string MimeTypeByExtension(std::string_view fileName) {
  // Only the last path element counts, so a dot in a directory name ("a.d/noext") gives no
  // extension.
  const std::string base = fs::path(fileName).filename().string();
  const auto dot = base.rfind('.');
  if (dot == std::string::npos) return "";
  // The dot stays in `ext`, matching the table keys: "b.JPG" becomes ".jpg", while a name ending
  // in a dot gives "." and finds no entry.
  std::string ext = base.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  static const std::pair<std::string_view, std::string_view> kTable[] = {
      {".avif", "image/avif"},
      {".gif", "image/gif"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".css", "text/css; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
      {".xml", "text/xml; charset=utf-8"},
  };
  for (const auto& [e, type] : kTable) {
    if (e == ext) return std::string(type);
  }
  return "";
}

std::string SniffMimeType(std::string_view bytes) {
  for (const auto& rule : kSniffRules) {
    if (SniffMatches(bytes, rule)) return std::string(rule.type);
  }
  // MP4 is tested apart from the table because its brand can stand at several offsets, which a
  // fixed pattern cannot express.
  if (SniffMp4(bytes)) return "video/mp4";
  return "application/octet-stream";
}

Result<std::string> ReadFixtureFile(const std::string& path) {
  std::error_code ec;
  // Opening a directory as a stream can succeed on Linux, so it is refused before the open.
  if (fs::is_directory(path, ec)) return Fail("read " + path + ": is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("open " + path + ": " + std::strerror(errno));
  std::ostringstream buf;
  // An empty file sets the fail bit on `buf`, not on `in`, and so returns an empty string as a
  // success.
  buf << in.rdbuf();
  if (in.bad()) return Fail("read " + path + ": " + std::strerror(errno));
  return buf.str();
}

Result<std::string> ImageFileToDataURL(const std::string& path) {
  // Reading comes before typing, so a missing file is an error even when its extension is known.
  auto bytes = ReadFixtureFile(path);
  if (!bytes) return std::unexpected(bytes.error());
  std::string type = MimeTypeByExtension(path);
  if (type.empty()) type = SniffMimeType(*bytes);
  return "data:" + type + ";base64," + utils::Base64StdEncode(*bytes);
}

YAML::Node FixtureField(const YAML::Node& map, std::string_view field) {
  if (!map.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
  YAML::Node folded(YAML::NodeType::Undefined);
  for (const auto& kv : map) {
    if (!kv.first.IsScalar()) continue;
    const std::string key = kv.first.Scalar();
    if (key == field) return kv.second;
    // Only the first case-insensitive match is kept, and the loop goes on in case an exact key
    // follows. For "TabName", {tabname: A, TabName: B} gives B, and {tabname: A, TABNAME: C} gives
    // A.
    if (!folded.IsDefined() && FixtureEqualFold(key, field)) folded = kv.second;
  }
  return folded;
}

Result<void> FixtureText(const YAML::Node& map, std::string_view field, std::string& out) {
  YAML::Node n = FixtureField(map, field);
  // An absent or null member leaves `out` as the caller set it.
  if (!n.IsDefined() || n.IsNull()) return {};
  if (!n.IsScalar()) return Fail("json: cannot unmarshal into field " + std::string(field) + " of type string");
  // Any scalar is taken as its written text, so a member given as 12 becomes "12".
  out = n.Scalar();
  return {};
}

}  // namespace orvane::apiserver::handler
