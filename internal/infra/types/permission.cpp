#include "internal/infra/types/permission.h"

#include <re2/re2.h>

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "internal/infra/log/log.h"

namespace orvane::types {
namespace {

// Compiled wildcard patterns by permission text. Permission texts come from
// roles and requests, so the cache is bounded: when it is full it starts
// over rather than grow without limit. A text whose pattern fails to compile
// is cached as null, so its warning is logged once per cache generation.
class PatternCache {
 public:
  std::shared_ptr<const re2::RE2> Get(const std::string& permission) {
    {
      std::shared_lock lock(mu_);
      if (auto it = patterns_.find(permission); it != patterns_.end()) return it->second;
    }
    auto compiled = Compile(permission);
    std::unique_lock lock(mu_);
    if (patterns_.size() >= kMaxEntries) patterns_.clear();
    return patterns_.try_emplace(permission, std::move(compiled)).first->second;
  }

 private:
  static constexpr size_t kMaxEntries = 4096;

  static std::shared_ptr<const re2::RE2> Compile(const std::string& permission) {
    std::string pattern = "^";
    pattern.reserve(permission.size() * 2 + 2);
    for (char c : permission) {
      if (c == '.') {
        pattern += "\\.";
      } else if (c == '*') {
        pattern += "[^.]+";
      } else {
        pattern += c;
      }
    }
    pattern += '$';
    re2::RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_shared<const re2::RE2>(pattern, options);
    if (!re->ok()) {
      log::Warnf("parse regex err: %s", re->error());
      return nullptr;
    }
    return re;
  }

  std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const re2::RE2>> patterns_;
};

PatternCache& Patterns() {
  static PatternCache cache;
  return cache;
}

bool PatternMatches(const Permission& wildcard, const Permission& other) {
  auto re = wildcard.NotMustRegex();
  return re && re2::RE2::FullMatch(other.String(), *re);
}

}  // namespace

bool Permission::IsWildcard() const { return text_.find('*') != std::string::npos; }

std::shared_ptr<const re2::RE2> Permission::NotMustRegex() const {
  if (!IsWildcard()) return nullptr;
  return Patterns().Get(text_);
}

std::vector<std::string> StringSlice(const Permissions& ps) {
  std::vector<std::string> out;
  out.reserve(ps.size());
  for (const auto& p : ps) out.push_back(p.String());
  return out;
}

Permissions ToPermissions(const std::vector<std::string>& texts) { return Permissions(texts.begin(), texts.end()); }

bool PermissionMatches(const Permission& held, const Permission& required) {
  if (held == required) return true;
  if (held.IsWildcard() && PatternMatches(held, required)) return true;
  return required.IsWildcard() && PatternMatches(required, held);
}

}  // namespace orvane::types
