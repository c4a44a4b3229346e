/*
 * Detects text changes in an account update and holds one shared refusal error.
 */
#include "internal/domain/member_life.h"

namespace orvane::domain {

bool UserAccountFields::ChangesProfileOf(const User& user) const {
  // An unset text never counts; `enabled` is not compared.
  return (email && *email != user.Email) || (description && *description != user.Description) ||
         (firstname && *firstname != user.FirstName) || (lastname && *lastname != user.LastName);
}

const Error& ErrMemberDisabled() {
  static const Error e("user is disabled");
  return e;
}

}  // namespace orvane::domain
