// The translation bundle: message texts keyed by language and message id,
// with a default language that every lookup falls back to.
//
// Texts may refer to template values as {{.Name}}; a value the caller does
// not supply renders as "<no value>", so a text always renders the same way.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/language/tag.h"

namespace orvane::i18n {

// Template values: value name -> text.
using Values = std::map<std::string, std::string, std::less<>>;

class Bundle {
 public:
  explicit Bundle(language::Tag default_language);

  // Reads a TOML message file. The language is the last dot-separated part
  // of the file name before ".toml" ("active.zh.toml" is zh). Each key is a
  // message id; its value is the text, or a table whose "other" member is.
  Result<void> LoadMessageFile(const std::string& path);
  // Parses TOML message text for `lang` (`source` names it in errors).
  Result<void> AddMessageText(const language::Tag& lang, std::string_view toml, std::string_view source);
  void AddMessages(const language::Tag& lang, const std::map<std::string, std::string>& messages);

  // The default language first, then the others in the order they were added.
  const std::vector<language::Tag>& LanguageTags() const { return languages_; }
  const language::Tag& DefaultLanguage() const { return languages_.front(); }

  // The text of `id` in exactly this language, or null.
  const std::string* Message(const language::Tag& lang, std::string_view id) const;

  // Translates `id` for an Accept-Language text: the best bundle language by
  // BCP 47 matching (the default when nothing matches or the text does not
  // parse), its text of `id` or else the default language's, filled with
  // `values`. Fails when neither language has the id or the text is broken.
  Result<std::string> Localize(std::string_view accept_language, std::string_view id, const Values& values) const;
  // The same in the default language.
  Result<std::string> LocalizeDefault(std::string_view id, const Values& values) const;

 private:
  size_t LanguageIndex(const language::Tag& lang);

  std::vector<language::Tag> languages_;
  std::vector<std::map<std::string, std::string, std::less<>>> messages_;  // parallel to languages_
};

// Fills the {{.Name}} references of `text`. Fails on an unclosed "{{" or on
// an action other than a plain value reference.
Result<std::string> Render(std::string_view text, const Values& values);

// The process bundle: English by default, filled once at start by Load
// (before any request task starts) and read afterwards without locks.
std::shared_ptr<const Bundle> Default();
void SetDefault(std::shared_ptr<const Bundle> bundle);

// Builds the process bundle from ./locales/active.en.toml and
// ./locales/active.zh.toml under `root` (the working directory by default).
// A file that cannot be read or parsed is logged at info level and skipped.
std::shared_ptr<const Bundle> LoadLocales(const std::string& root = ".");
// LoadLocales, then SetDefault.
void InitBundle(const std::string& root = ".");

}  // namespace orvane::i18n
