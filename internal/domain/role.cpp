/*
 * Decodes the JSON text in which a role keeps its permissions and descriptions. JSON library
 * exceptions are caught here and handed on as error values. A description lookup decodes the whole
 * text anew on each call and then picks one language; the listing variant turns a failure into a
 * log entry and an empty text.
 */
#include "internal/domain/role.h"

#include <nlohmann/json.hpp>

#include "internal/infra/log/log.h"

namespace orvane::domain {

Role::PermissionList Role::GetPermissions() const {
  PermissionList out;
  // Empty text is not valid JSON, so without this test the parser would throw and a role without
  // permissions would report an error.
  if (Permissions.empty() || Permissions == "[]") return out;
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(Permissions);
  } catch (const nlohmann::json::exception& e) {
    out.error = Error(e.what());
    return out;
  }
  if (!j.is_array()) {
    out.error = Error("json: cannot unmarshal " + std::string(j.type_name()) + " into Go value of type []string");
    return out;
  }
  for (const auto& v : j) {
    if (!v.is_string()) {
      out.error = Error("json: cannot unmarshal " + std::string(v.type_name()) + " into Go value of type string");
      // Names already collected stay in the result: ["a", 1, "b"] gives "a" plus the error, and
      // "b" is never reached.
      return out;
    }
    out.names.push_back(v.get<std::string>());
  }
  return out;
}

Result<std::map<std::string, std::string>> Role::getDescriptionTranslations() const {
  std::map<std::string, std::string> out;
  if (Description.empty() || Description == "{}") return out;
  try {
    nlohmann::json j = nlohmann::json::parse(Description);
    if (!j.is_object()) return Fail("json: cannot unmarshal " + std::string(j.type_name()) + " into Go value of type map[string]string");
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!it->is_string()) {
        // One bad value fails the lookup for every language: with {"en-US":"x","zh-CN":1}, asking
        // for en-US fails too.
        return Fail("json: cannot unmarshal " + std::string(it->type_name()) + " into Go value of type string");
      }
      out[it.key()] = it->get<std::string>();
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
  return out;
}

Result<std::string> Role::GetTranslatedDescription(std::string_view locale) const {
  auto translations = getDescriptionTranslations();
  if (!translations) return std::unexpected(translations.error());
  auto it = translations->find(std::string(locale));
  return it == translations->end() ? std::string() : it->second;
}

std::string Role::DescriptionIn(std::string_view language) const {
  auto description = GetTranslatedDescription(language);
  if (!description) {
    log::Errorf("role %s: the translated descriptions cannot be read: %s", Name, description.error());
    return "";
  }
  return std::move(*description);
}

}  // namespace orvane::domain
