// The console's top navigation: logo, favicon (both inline images) and the
// browser tab's name. Never written as JSON.
#pragma once

#include <string>
#include <string_view>

#include "internal/infra/types/time.h"

namespace orvane::domain {

struct TopNav {
  std::string ID;  // column id
  std::string Icon;
  std::string Favicon;
  std::string TabName;  // column tab_name
  types::Time CreatedAt;
  types::Time UpdatedAt;

  static constexpr std::string_view TableName() { return "top_nav"; }
};

}  // namespace orvane::domain
