// What the platform's own tables hold for members of the identity server:
// the ids of the users and groups that bindings, tokens, SSH keys,
// certification data and messages belong to. The periodic comparison with
// the identity server reads it to find members that are gone there.
#pragma once

#include <set>
#include <string>
#include <utility>

#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::domain {

struct MemberRecordIds {
  // Users with any binding, access token, SSH key, certification data or
  // message.
  std::set<std::string> UserIds;
  // Of those, the users that hold an enabled access token or SSH key.
  std::set<std::string> UsersWithEnabledCredentials;
  // And those that hold a disabled one.
  std::set<std::string> UsersWithDisabledCredentials;
  // Groups with any binding.
  std::set<std::string> GroupIds;
  // Bindings written before member ids were recorded: (member type, name).
  std::set<std::pair<std::string, std::string>> UnkeyedBindings;
};

class IMemberRecordsRepository {
 public:
  virtual ~IMemberRecordsRepository() = default;
  // One read of every table named above (no transaction: a row added while
  // it runs is seen at the next comparison). Empty ids are left out.
  virtual Result<MemberRecordIds> ListMemberRecordIds(const Context& ctx) = 0;
};

}  // namespace orvane::domain
