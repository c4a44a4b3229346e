/*
 * Every caller shares one error object, built on the first call.
 */
#include "internal/domain/distributed_lock.h"

namespace orvane::domain {

const Error& ErrLocked() {
  static const Error e("lock is held by another");
  return e;
}

}  // namespace orvane::domain
