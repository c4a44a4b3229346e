// A platform role as a member's role listing shows it: the user API and the
// group API answer with RoleInfo messages of their own packages, filled the
// same way.
#pragma once

#include <string>
#include <string_view>

#include "internal/domain/role.h"

namespace orvane::apiserver::handler {

// Fills `out` from `checked`; a checked role without a role shows as one
// with every field empty. The description is the one of `language`.
template <class RoleInfo>
void FillCheckedRoleInfo(const domain::CheckedGlobalRole& checked, std::string_view language, RoleInfo* out) {
  static const domain::Role none;
  const domain::Role& role = checked.Role ? *checked.Role : none;
  out->set_name(role.Name);
  out->set_type(role.Type);
  out->set_description(role.DescriptionIn(language));
  out->set_created_at(role.CreatedAt.String());
  out->set_updated_at(role.UpdatedAt.String());
  out->set_authorized(checked.AuthorizedId > 0);
}

}  // namespace orvane::apiserver::handler
