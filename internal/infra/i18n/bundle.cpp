/*
 * Stores message texts per language and turns an id plus template values into finished text.
 * Loading goes from the file name, which gives the language, through the TOML parse to
 * AddMessages. Lookup goes from an Accept-Language text through the matcher to one language's
 * table, then to the default language's table, and the text found goes through Render. The
 * process-wide bundle sits behind an atomic shared pointer, so it is replaced as a whole while
 * readers keep the one they hold.
 */
#include "internal/infra/i18n/bundle.h"

#include <cctype>
#include <fstream>
#include <sstream>

#include <toml++/toml.h>

#include "internal/infra/log/log.h"
#include "pkg/base/gofmt.h"
#include "pkg/language/matcher.h"

namespace orvane::i18n {
namespace {

// Strips spaces and tabs only; a line break inside an action stays and makes Render refuse it.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Accepts letters, digits and underscores, also with a digit first. A dot is refused, so a nested
// reference like ".a.b" is not supported.
bool IsIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    // isalnum is undefined for negative values, which a plain char can hold for non-ASCII bytes;
    // hence the cast.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

// Starts with an English bundle that has no texts, so a lookup before InitBundle fails with an
// error instead of meeting a null pointer.
std::atomic<std::shared_ptr<const Bundle>>& Current() {
  static std::atomic<std::shared_ptr<const Bundle>> current{
      std::make_shared<const Bundle>(language::Tag{"en"})};
  return current;
}

}  // namespace

Result<std::string> Render(std::string_view text, const Values& values) {
  std::string out;
  size_t at = 0;
  while (true) {
    size_t open = text.find("{{", at);
    if (open == std::string_view::npos) {
      out.append(text.substr(at));
      return out;
    }
    out.append(text.substr(at, open - at));
    // The search starts after the opening braces. A missing close fails the whole text, including
    // what was already copied to `out`.
    size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) return Fail(gofmt::Sprintf("template: unclosed action in %q", text));
    std::string_view action = TrimSpace(text.substr(open + 2, close - open - 2));
    // The size check refuses a lone "." and guards the read of action[0] for an empty "{{}}".
    if (action.size() < 2 || action[0] != '.' || !IsIdentifier(action.substr(1))) {
      return Fail(gofmt::Sprintf("template: unsupported action %q", action));
    }
    auto it = values.find(action.substr(1));
    out.append(it != values.end() ? it->second : "<no value>");
    // Scanning resumes in the template after the close, so braces inside an inserted value are
    // copied as they are and not expanded.
    at = close + 2;
  }
}

Bundle::Bundle(language::Tag default_language) {
  languages_.push_back(std::move(default_language));
  messages_.emplace_back();
}

// Finds the language's index or appends it. Both vectors must grow together, since one index
// serves both.
size_t Bundle::LanguageIndex(const language::Tag& lang) {
  for (size_t i = 0; i < languages_.size(); ++i) {
    if (languages_[i] == lang) return i;
  }
  languages_.push_back(lang);
  messages_.emplace_back();
  return languages_.size() - 1;
}

void Bundle::AddMessages(const language::Tag& lang, const std::map<std::string, std::string>& messages) {
  auto& table = messages_[LanguageIndex(lang)];
  // A later text for the same id replaces the earlier one.
  for (const auto& [id, text] : messages) table[id] = text;
}

Result<void> Bundle::AddMessageText(const language::Tag& lang, std::string_view toml_text, std::string_view source) {
  toml::table doc;
  try {
    doc = toml::parse(toml_text, source);
  } catch (const toml::parse_error& e) {
    return Fail(gofmt::Sprintf("%s: %s", source, std::string(e.description())));
  }
  // Texts are gathered here first and merged only after the whole document passes, so one bad
  // entry leaves the bundle unchanged and does not register the language.
  std::map<std::string, std::string> messages;
  for (const auto& [key, node] : doc) {
    std::string id(key.str());
    if (auto s = node.value<std::string>(); s && node.is_string()) {
      messages[id] = *s;
    } else if (const toml::table* t = node.as_table()) {
      if (auto other = (*t)["other"].value<std::string>()) {
        messages[id] = *other;
      } else {
        return Fail(gofmt::Sprintf("%s: message %q has no \"other\" text", source, id));
      }
    } else {
      return Fail(gofmt::Sprintf("%s: message %q is not a text", source, id));
    }
  }
  AddMessages(lang, messages);
  return Ok();
}

Result<void> Bundle::LoadMessageFile(const std::string& path) {
  std::string name = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  // Requires at least one character before the suffix, which also keeps the subtraction in substr
  // from wrapping on short names.
  if (name.size() <= 5 || name.substr(name.size() - 5) != ".toml") {
    return Fail(gofmt::Sprintf("no unmarshaler registered for %s", path));
  }
  std::string stem = name.substr(0, name.size() - 5);
  // For "active.zh.toml" the stem is "active.zh" and the part after its last dot is "zh"; a stem
  // without a dot is used whole.
  auto tag = language::Parse(stem.substr(stem.find_last_of('.') == std::string::npos ? 0 : stem.find_last_of('.') + 1));
  if (!tag) return Fail(gofmt::Sprintf("%s: no language in the file name", path));

  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(gofmt::Sprintf("open %s: no such file or directory", path));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Fail(gofmt::Sprintf("read %s: input/output error", path));
  return AddMessageText(*tag, buf.str(), path);
}

// The pointer refers into the bundle, so the caller must keep the bundle alive while using it.
const std::string* Bundle::Message(const language::Tag& lang, std::string_view id) const {
  for (size_t i = 0; i < languages_.size(); ++i) {
    if (languages_[i] == lang) {
      auto it = messages_[i].find(id);
      return it != messages_[i].end() ? &it->second : nullptr;
    }
  }
  return nullptr;
}

Result<std::string> Bundle::Localize(std::string_view accept_language, std::string_view id, const Values& values) const {
  std::vector<language::Tag> desired;
  // A header that does not parse leaves `desired` empty, which is treated like no preference.
  if (auto tags = language::ParseAcceptLanguage(accept_language)) desired = std::move(*tags);
  language::Matcher matcher(languages_);
  // The matcher is built from languages_ itself, so its index can be used on that vector directly.
  const language::Tag& lang = languages_[matcher.Best(desired).index];
  const std::string* text = Message(lang, id);
  if (text == nullptr) text = Message(DefaultLanguage(), id);
  if (text == nullptr) return Fail(gofmt::Sprintf("message %q not found in language %q", id, lang.String()));
  return Render(*text, values);
}

Result<std::string> Bundle::LocalizeDefault(std::string_view id, const Values& values) const {
  const std::string* text = Message(DefaultLanguage(), id);
  if (text == nullptr) {
    return Fail(gofmt::Sprintf("message %q not found in language %q", id, DefaultLanguage().String()));
  }
  return Render(*text, values);
}

std::shared_ptr<const Bundle> Default() { return Current().load(); }
void SetDefault(std::shared_ptr<const Bundle> bundle) {
  // A null bundle is ignored, which keeps the result of Default() dereferenceable.
  if (bundle) Current().store(std::move(bundle));
}

std::shared_ptr<const Bundle> LoadLocales(const std::string& root) {
  auto bundle = std::make_shared<Bundle>(language::Tag{"en"});
  for (const char* lang : {"en", "zh"}) {
    auto loaded = bundle->LoadMessageFile(gofmt::Sprintf("%s/locales/active.%s.toml", root, lang));
    if (!loaded) log::Infof("load %s message file filed, err: %s", lang, loaded.error());
  }
  return bundle;
}

void InitBundle(const std::string& root) { SetDefault(LoadLocales(root)); }

}  // namespace orvane::i18n
