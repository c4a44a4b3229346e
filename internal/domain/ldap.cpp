/*
 * Each refusal is a function-local static, so it exists from its first use, even during another
 * file's static initialisation.
 */
#include "internal/domain/ldap.h"

namespace orvane::domain {

const Error& ErrLdapNotFound() {
  static const Error e("ldap not found");
  return e;
}

const Error& ErrLdapGroupNotFound() {
  static const Error e("ldap group not found");
  return e;
}

const Error& ErrLdapGroupExist() {
  static const Error e("ldap group already exist");
  return e;
}

const Error& ErrLdapMaskElsewhere() {
  // By this text a changed StartTLS setting alone, with URL and bind DN kept, also calls for the
  // credential.
  static const Error e(
      "the stored bind credential is used only with the stored connection URL, bind DN and StartTLS setting: enter "
      "the bind credential to use another server, bind DN or transport");
  return e;
}

}  // namespace orvane::domain
