// The directory of the LDAP test fixture (test/fixtures/ldap.sh): Debian's
// slapd on 127.0.0.1:$ORVANE_TEST_LDAP_PORT (default 13389), base
// dc=orvane,dc=test, with fixed test-only credentials. Tests that use it are
// registered with `orvane_test(... FIXTURES ldap)`.
//
// The fixture's own tree (ou=people and ou=groups right below the base) is
// shared by every test and must not be changed. A test that changes the
// directory takes a private copy instead:
//
//   auto dir = testsupport::LdapDirectory::Create();   // removed at the end
//   ASSERT_TRUE(dir) << dir.error().text();
//   dir->people_dn();                  // ou=people,ou=t-...,dc=orvane,dc=test
//   dir->UserDn("alice");              // uid=alice,<people>
//   dir->SetAttribute(dir->UserDn("bob"), "mail", {"robert@orvane.test"});
//
// Every copy holds the seed users and groups below (same names, same
// passwords), so copies of several tests may exist at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"
#include "standins/identity-server/ldap_directory_client.h"

namespace orvane::testsupport {

using standins::identity::LdapAttributes;
using standins::identity::LdapChange;
using standins::identity::LdapEntry;

inline constexpr char kLdapBaseDn[] = "dc=orvane,dc=test";
inline constexpr char kLdapAdminDn[] = "cn=admin,dc=orvane,dc=test";
inline constexpr char kLdapAdminPassword[] = "orvane-ldap-test";
// The fixture's shared tree.
inline constexpr char kLdapPeopleDn[] = "ou=people,dc=orvane,dc=test";
inline constexpr char kLdapGroupsDn[] = "ou=groups,dc=orvane,dc=test";

struct LdapSeedUser {
  const char* uid;
  const char* given_name;
  const char* surname;
};
// inetOrgPerson entries uid=<uid>: cn "<given> <surname>", givenName, sn,
// mail "<uid>@orvane.test", password LdapUserPassword(uid).
inline constexpr LdapSeedUser kLdapSeedUsers[] = {
    {"alice", "Alice", "Archer"}, {"bob", "Bob", "Baker"}, {"carol", "Carol", "Cooper"}};
struct LdapSeedGroup {
  const char* cn;
  std::vector<std::string> member_uids;
};
// groupOfNames entries cn=<cn> with member DNs of these users.
std::vector<LdapSeedGroup> LdapSeedGroups();  // developers (alice, bob), admins (alice), testers (carol)

int LdapPort();
std::string LdapHostPort();  // "127.0.0.1:PORT"
std::string LdapUrl();       // "ldap://127.0.0.1:PORT"
// The password of a seeded user: "<uid>-test-password".
std::string LdapUserPassword(std::string_view uid);

// A connection bound as the fixture's administrator.
Result<standins::identity::LdapClient> LdapAdminConnection();

class LdapDirectory {
 public:
  // A fresh copy of the seed directory under ou=t-<random>,dc=orvane,dc=test.
  static Result<LdapDirectory> Create();
  LdapDirectory(LdapDirectory&& other) noexcept;
  LdapDirectory& operator=(LdapDirectory&&) = delete;
  LdapDirectory(const LdapDirectory&) = delete;
  ~LdapDirectory();  // deletes the copy and everything added to it

  const std::string& base_dn() const { return base_dn_; }
  std::string people_dn() const { return "ou=people," + base_dn_; }
  std::string groups_dn() const { return "ou=groups," + base_dn_; }
  std::string UserDn(std::string_view uid) const;
  std::string GroupDn(std::string_view cn) const;

  // An inetOrgPerson below people_dn(), as the seed users are.
  Result<void> AddUser(std::string_view uid, std::string_view given_name, std::string_view surname,
                       std::string_view password);
  // A groupOfNames below groups_dn() (at least one member: the schema says so).
  Result<void> AddGroup(std::string_view cn, const std::vector<std::string>& member_uids);
  // Replaces every value of `attribute` (no values: removes it).
  Result<void> SetAttribute(const std::string& dn, const std::string& attribute, std::vector<std::string> values);
  Result<void> SetPassword(std::string_view uid, std::string_view password);
  Result<void> Add(const std::string& dn, const LdapAttributes& attributes);
  Result<void> Modify(const std::string& dn, const std::vector<LdapChange>& changes);
  // Deletes one entry (it must have no children).
  Result<void> Delete(const std::string& dn);
  // Whole-subtree search below the copy (`base` empty: the copy's base),
  // with the operational attributes (entryUUID, modifyTimestamp).
  Result<std::vector<LdapEntry>> Search(const std::string& filter, const std::string& base = "");

 private:
  explicit LdapDirectory(std::string base_dn) : base_dn_(std::move(base_dn)) {}
  std::string base_dn_;
};

// userPassword value "{SSHA}..." of a password (a salted SHA-1, as slapd
// checks it), so no clear text is stored in the directory.
std::string LdapSshaPassword(std::string_view password);

}  // namespace orvane::testsupport
