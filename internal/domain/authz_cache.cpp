#include "internal/domain/authz_cache.h"

namespace orvane::domain {

std::string MemberKey(std::string_view memberName, std::string_view memberType) {
  // The "%s-%s" form of name and type, built by hand: it is made on every check.
  std::string key;
  key.reserve(memberName.size() + 1 + memberType.size());
  key.append(memberName).append("-").append(memberType);
  return key;
}

}  // namespace orvane::domain
