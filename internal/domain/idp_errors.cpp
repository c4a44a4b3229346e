/*
 * Builds the refusal once, on the first call, and hands every caller a reference to that same
 * object.
 */
#include "internal/domain/idp_errors.h"

namespace orvane::domain {

const Error& ErrIdpMaskElsewhere() {
  static const Error e(
      "the stored client secret is used only with the stored token, authorization and user-info addresses: enter "
      "the client secret to use other addresses");
  return e;
}

}  // namespace orvane::domain
