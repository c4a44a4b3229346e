/*
 * Walks the text once, copying code into a buffer and cutting it at each semicolon met outside
 * quotes, comments and dollar-quoted bodies. Such a construct is consumed whole in one step, so
 * its semicolons never reach the test that ends a statement. The line counter has to advance over
 * every newline consumed, since start_line is taken from it. A last flush emits a statement that
 * has no closing semicolon.
 */
#include "internal/infra/db/sql_split.h"

#include <cctype>

namespace orvane::db {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The "$tag$" opening a dollar-quoted body at `i`, or empty.
std::string_view DollarTag(std::string_view s, size_t i) {
  if (s[i] != '$') return {};
  // A tag follows identifier rules but may not start with a digit ($1 is a parameter).
  size_t j = i + 1;
  if (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) return {};
  while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
  if (j < s.size() && s[j] == '$') return s.substr(i, j - i + 1);
  return {};
}

}  // namespace

std::vector<SqlStatement> SplitStatements(std::string_view s, Dialect dialect) {
  std::vector<SqlStatement> out;
  const bool mysql = dialect == Dialect::kMysql;
  int line = 1;
  int start_line = 1;
  bool has_code = false;  // the current statement holds more than blanks and comments
  std::string text;

  // With "a;; b" the second call finds has_code false and emits nothing, so the result is "a" and
  // "b".
  auto flush = [&] {
    if (has_code) {
      size_t b = 0, e = text.size();
      while (b < e && IsBlank(text[b])) ++b;
      while (e > b && IsBlank(text[e - 1])) --e;
      out.push_back({text.substr(b, e - b), start_line});
    }
    text.clear();
    has_code = false;
  };

  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    // Comments are kept out of the statement text.
    bool dash_comment = c == '-' && i + 1 < s.size() && s[i + 1] == '-' &&
                        (!mysql || i + 2 >= s.size() || IsBlank(s[i + 2]));
    if (dash_comment || (mysql && c == '#')) {
      while (i < s.size() && s[i] != '\n') ++i;
      // The newline is left for the next round, which counts it and keeps the words on both sides
      // apart.
      continue;
    }
    if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      // MySQL's executable comments (/*! ... */) are code.
      bool executable = mysql && i + 2 < s.size() && s[i + 2] == '!';
      size_t end = s.find("*/", i + 2);
      size_t stop = end == std::string_view::npos ? s.size() : end + 2;
      for (size_t k = i; k < stop; ++k) line += s[k] == '\n';
      if (executable) {
        if (!has_code) start_line = line;
        text.append(s.substr(i, stop - i));
        has_code = true;
      } else {
        text.push_back(' ');
      }
      i = stop;
      continue;
    }
    // Has to come before the quote and dollar branches: they count their body's newlines and set
    // has_code, after which the opening line is lost.
    if (!has_code && !IsBlank(c) && c != ';') start_line = line;
    if (c == '\'' || c == '"' || (mysql && c == '`')) {
      // Quoted text: a doubled quote stays inside; MySQL strings also take
      // backslash escapes (PostgreSQL only in E'' strings).
      bool backslash = (mysql && c != '`') ||
                       (!mysql && c == '\'' && i > 0 && (s[i - 1] == 'E' || s[i - 1] == 'e'));
      size_t j = i + 1;
      while (j < s.size()) {
        // Steps over the escaped character too, so in MySQL's 'it\'s; ok' the quote after the
        // backslash does not end the string.
        if (backslash && s[j] == '\\' && j + 1 < s.size()) {
          j += 2;
          continue;
        }
        if (s[j] == c) {
          if (j + 1 < s.size() && s[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      size_t stop = j < s.size() ? j + 1 : s.size();
      for (size_t k = i; k < stop; ++k) line += s[k] == '\n';
      text.append(s.substr(i, stop - i));
      has_code = true;
      i = stop;
      continue;
    }
    if (!mysql && c == '$') {
      std::string_view tag = DollarTag(s, i);
      if (!tag.empty()) {
        // Looks for the very same tag, so a "$$" inside a "$fn$" body does not end it.
        size_t end = s.find(tag, i + tag.size());
        size_t stop = end == std::string_view::npos ? s.size() : end + tag.size();
        for (size_t k = i; k < stop; ++k) line += s[k] == '\n';
        text.append(s.substr(i, stop - i));
        has_code = true;
        i = stop;
        continue;
      }
    }
    if (c == ';') {
      flush();
      ++i;
      continue;
    }
    if (c == '\n') ++line;
    if (!IsBlank(c)) has_code = true;
    text.push_back(c);
    ++i;
  }
  flush();
  return out;
}

}  // namespace orvane::db
