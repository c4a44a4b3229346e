// A small blocking LDAP client over Debian's OpenLDAP library: one
// connection with time limits, StartTLS, simple binds, searches, and the
// writes that tests use to change a directory.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"

struct ldap;

namespace orvane::standins::identity {

// The result code (RFC 4511) of an operation the server refused, or the
// library's own negative code (such as -1, the server is down); found on
// failures with Error::As<LdapResultCode>().
struct LdapResultCode {
  int code = 0;
};
inline constexpr int kLdapInvalidCredentials = 49;

struct LdapEntry {
  std::string dn;
  // Attribute names in lower case (LDAP compares them without case).
  std::map<std::string, std::vector<std::string>> attributes;

  // The values of `name` in any case; empty when the entry has none.
  const std::vector<std::string>& Values(std::string_view name) const;
  // The first value of `name`, or "".
  std::string First(std::string_view name) const;
};

enum class LdapScope { kBase, kOneLevel, kSubtree };

struct LdapChange {
  enum Op { kAdd, kReplace, kDelete };
  Op op = kReplace;
  std::string attribute;
  std::vector<std::string> values;  // kDelete without values removes the attribute
};

using LdapAttributes = std::map<std::string, std::vector<std::string>>;

class LdapClient {
 public:
  struct Options {
    std::string url;         // ldap://host[:port]; one URL
    bool start_tls = false;  // StartTLS before anything else, certificate verified
    std::chrono::milliseconds timeout{10000};  // connecting and each operation
  };

  // Connects (and runs StartTLS when asked); nothing is bound yet.
  static Result<LdapClient> Connect(const Options& options);
  LdapClient(LdapClient&& other) noexcept;
  LdapClient& operator=(LdapClient&& other) noexcept;
  LdapClient(const LdapClient&) = delete;
  LdapClient& operator=(const LdapClient&) = delete;
  ~LdapClient();

  // A simple bind. An empty password is refused here: the protocol would
  // take it as an anonymous bind that "succeeds".
  Result<void> SimpleBind(const std::string& dn, const std::string& password);
  // Entries under `base`; `attributes` empty asks for all user attributes.
  // A base that does not exist gives an error (result code 32).
  Result<std::vector<LdapEntry>> Search(const std::string& base, LdapScope scope, const std::string& filter,
                                        const std::vector<std::string>& attributes = {}, int size_limit = 0);
  Result<void> Add(const std::string& dn, const LdapAttributes& attributes);
  Result<void> Modify(const std::string& dn, const std::vector<LdapChange>& changes);
  Result<void> Delete(const std::string& dn);

 private:
  explicit LdapClient(ldap* ld, std::chrono::milliseconds timeout) : ld_(ld), timeout_(timeout) {}
  void Close();
  ldap* ld_ = nullptr;
  std::chrono::milliseconds timeout_;
};

// A value escaped for use inside a search filter (RFC 4515).
std::string LdapFilterValue(std::string_view value);
// A value escaped for use as an attribute value in a DN (RFC 4514).
std::string LdapDnValue(std::string_view value);
// A DN in a form to compare with another: attribute names and values in
// lower case, blanks around separators removed. The input unchanged (lower
// case) when it is no valid DN.
std::string NormalizeDn(std::string_view dn);

}  // namespace orvane::standins::identity
