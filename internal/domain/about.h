// The about page: the platform's developers with a message each, the
// open-source components with their licences, and the installed product
// versions; the contract of its service.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/qproduct_version.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::domain {

struct Developer {
  std::string Name;
  std::map<std::string, std::string> LocalizedName;  // language tag -> name
  std::map<std::string, std::string> Message;        // language tag -> message

  // An empty language means "en-US"; the non-empty entry, else Name.
  std::string LocalizedNameByLanguage(std::string_view language) const { return pick(LocalizedName, language); }
  std::string MessageByLanguage(std::string_view language) const { return pick(Message, language); }

 private:
  std::string pick(const std::map<std::string, std::string>& m, std::string_view language) const {
    auto it = m.find(language.empty() ? std::string("en-US") : std::string(language));
    return it != m.end() && !it->second.empty() ? it->second : Name;
  }
};

struct OpenSource {
  std::string Name;
  std::string License;
};

// What a page of a stored open-source list answers beyond its end.
inline constexpr const char* kOpenSourcesNotFound = "OpenSources not fund";

struct OpenSourcePage {
  std::vector<OpenSource> items;
  int32_t total = 0;
};

class IAboutService {
 public:
  virtual ~IAboutService() = default;
  // Replace the stored lists (loaded once at start).
  virtual void InsureDevelopers(std::vector<Developer> developers) = 0;
  virtual void InsureOpenSources(std::vector<OpenSource> openSources) = 0;
  virtual Result<std::vector<Developer>> ListDevelopers(const Context& ctx) = 0;
  // The product versions in navigation order, with their localized names.
  virtual Result<QProductVersions> ListQProductVersions(const Context& ctx) = 0;
  // One page (page and pageSize already normalised; 1 and -1 is the whole
  // list) and the number of all stored entries.
  virtual Result<OpenSourcePage> ListOpenSources(const Context& ctx, int32_t page, int32_t pageSize) = 0;
};

}  // namespace orvane::domain
