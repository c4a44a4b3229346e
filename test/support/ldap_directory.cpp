/*
 * Gives each test its own subtree in a running LDAP server and removes it again afterwards. Create
 * adds a randomly named organizational unit, then its people and groups units, then the seed
 * entries, parents first because LDAP refuses an entry whose parent is absent. The object holds
 * nothing but the subtree's base DN, and a non-empty DN is what obliges the destructor to delete.
 * The operations on a copy each open an administrator connection of their own, so no connection
 * outlives a call.
 */
#include "test/support/ldap_directory.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdlib>

namespace orvane::testsupport {

namespace {

using standins::identity::LdapClient;
using standins::identity::LdapDnValue;
using standins::identity::LdapScope;

constexpr int kDefaultLdapPort = 13389;

// Two digits per byte, high half first: the byte 0x3f becomes "3f", so 8 bytes give 16 characters.
std::string RandomHex(size_t bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  std::string out;
  // Read as unsigned: a negative char would make the shifted value a negative index into kHex.
  for (unsigned char ch : raw) {
    out += kHex[ch >> 4];
    out += kHex[ch & 0xf];
  }
  return out;
}

// Shared by Create and AddUser, so added users have the same shape as seeded ones. The password
// comes in as clear text and is hashed here.
LdapAttributes UserAttributes(std::string_view uid, std::string_view given, std::string_view surname,
                              std::string_view password) {
  return LdapAttributes{{"objectClass", {"inetOrgPerson"}},
                        {"uid", {std::string(uid)}},
                        {"cn", {std::string(given) + " " + std::string(surname)}},
                        {"givenName", {std::string(given)}},
                        {"sn", {std::string(surname)}},
                        {"mail", {std::string(uid) + "@orvane.test"}},
                        {"userPassword", {LdapSshaPassword(password)}}};
}

}  // namespace

std::vector<LdapSeedGroup> LdapSeedGroups() {
  return {{"developers", {"alice", "bob"}}, {"admins", {"alice"}}, {"testers", {"carol"}}};
}

int LdapPort() {
  const char* env = std::getenv("ORVANE_TEST_LDAP_PORT");
  if (env == nullptr || *env == '\0') return kDefaultLdapPort;
  int port = std::atoi(env);
  // atoi gives 0 for text that does not start with a number, so "abc", like "0" or "70000", falls
  // back to the default port.
  return port > 0 && port < 65536 ? port : kDefaultLdapPort;
}

std::string LdapHostPort() { return "127.0.0.1:" + std::to_string(LdapPort()); }
std::string LdapUrl() { return "ldap://" + LdapHostPort(); }
std::string LdapUserPassword(std::string_view uid) { return std::string(uid) + "-test-password"; }

// The salt is fresh on each call, so hashing one password twice gives different values; compare by
// binding, not by string.
std::string LdapSshaPassword(std::string_view password) {
  unsigned char salt[8];
  RAND_bytes(salt, sizeof salt);
  std::string input(password);
  input.append(reinterpret_cast<const char*>(salt), sizeof salt);
  unsigned char digest[SHA_DIGEST_LENGTH + sizeof salt];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  // The salt follows the digest in the clear, because the server needs it to repeat the hash when
  // it checks a password.
  std::copy(salt, salt + sizeof salt, digest + SHA_DIGEST_LENGTH);
  // Base64 turns every 3 bytes, or part of 3, into 4 characters: 20 + 8 = 28 bytes make 10 groups,
  // so 40 characters, plus one for the NUL that EVP_EncodeBlock writes. The returned n leaves that
  // NUL out.
  unsigned char encoded[4 * ((sizeof digest + 2) / 3) + 1];
  int n = EVP_EncodeBlock(encoded, digest, sizeof digest);
  return "{SSHA}" + std::string(reinterpret_cast<const char*>(encoded), static_cast<size_t>(n));
}

Result<LdapClient> LdapAdminConnection() {
  auto client = LdapClient::Connect({.url = LdapUrl()});
  if (!client) return Fail("the LDAP fixture at " + LdapUrl() + " does not answer", client.error());
  if (auto bound = client->SimpleBind(kLdapAdminDn, kLdapAdminPassword); !bound) return Fail(bound.error());
  return client;
}

Result<LdapDirectory> LdapDirectory::Create() {
  std::string name = "t-" + RandomHex(8);
  LdapDirectory dir("ou=" + name + "," + kLdapBaseDn);
  auto admin = LdapAdminConnection();
  if (!admin) return Fail(admin.error());
  // From here on a failed return relies on the destructor of dir, which removes whatever part of
  // the tree was already added.
  if (auto r = admin->Add(dir.base_dn_, {{"objectClass", {"organizationalUnit"}}, {"ou", {name}}}); !r) {
    dir.base_dn_.clear();  // nothing to remove
    return Fail(r.error());
  }
  for (const char* ou : {"people", "groups"}) {
    if (auto r = admin->Add("ou=" + std::string(ou) + "," + dir.base_dn_,
                            {{"objectClass", {"organizationalUnit"}}, {"ou", {ou}}});
        !r) {
      return Fail(r.error());
    }
  }
  for (const auto& u : kLdapSeedUsers) {
    if (auto r = admin->Add(dir.UserDn(u.uid), UserAttributes(u.uid, u.given_name, u.surname, LdapUserPassword(u.uid)));
        !r) {
      return Fail(r.error());
    }
  }
  for (const auto& g : LdapSeedGroups()) {
    if (auto r = dir.AddGroup(g.cn, g.member_uids); !r) return Fail(r.error());
  }
  // Moves into the result; the emptied local is then destroyed without deleting the tree just
  // built.
  return dir;
}

LdapDirectory::LdapDirectory(LdapDirectory&& other) noexcept : base_dn_(std::move(other.base_dn_)) {
  // A moved-from string may still hold text, so it is cleared explicitly; otherwise both objects
  // would delete the same subtree.
  other.base_dn_.clear();
}

LdapDirectory::~LdapDirectory() {
  if (base_dn_.empty()) return;
  auto admin = LdapAdminConnection();
  if (!admin) return;
  // "1.1" asks for no attributes, since only the DNs are needed here.
  auto entries = admin->Search(base_dn_, LdapScope::kSubtree, "(objectClass=*)", {"1.1"});
  if (!entries) return;
  // Children before their parents: the longer DN first.
  std::sort(entries->begin(), entries->end(),
            [](const LdapEntry& a, const LdapEntry& b) { return a.dn.size() > b.dn.size(); });
  // A destructor has no way to report an error, so a failed delete is passed over and the
  // remaining entries are still tried.
  for (const auto& e : *entries) (void)admin->Delete(e.dn);
}

std::string LdapDirectory::UserDn(std::string_view uid) const { return "uid=" + LdapDnValue(uid) + "," + people_dn(); }
std::string LdapDirectory::GroupDn(std::string_view cn) const { return "cn=" + LdapDnValue(cn) + "," + groups_dn(); }

Result<void> LdapDirectory::AddUser(std::string_view uid, std::string_view given_name, std::string_view surname,
                                    std::string_view password) {
  return Add(UserDn(uid), UserAttributes(uid, given_name, surname, password));
}

Result<void> LdapDirectory::AddGroup(std::string_view cn, const std::vector<std::string>& member_uids) {
  std::vector<std::string> members;
  // Members are stored as full DNs inside this copy, not as uids. Whether such a user exists is
  // not checked here.
  for (const auto& uid : member_uids) members.push_back(UserDn(uid));
  return Add(GroupDn(cn), {{"objectClass", {"groupOfNames"}}, {"cn", {std::string(cn)}}, {"member", members}});
}

Result<void> LdapDirectory::SetAttribute(const std::string& dn, const std::string& attribute,
                                         std::vector<std::string> values) {
  // Replacing drops the old values, so after SetPassword the former password no longer binds.
  return Modify(dn, {LdapChange{LdapChange::kReplace, attribute, std::move(values)}});
}

Result<void> LdapDirectory::SetPassword(std::string_view uid, std::string_view password) {
  return SetAttribute(UserDn(uid), "userPassword", {LdapSshaPassword(password)});
}

// The DN is used as given, here and in Modify and Delete; keeping it below base_dn() is up to the
// caller.
Result<void> LdapDirectory::Add(const std::string& dn, const LdapAttributes& attributes) {
  auto admin = LdapAdminConnection();
  if (!admin) return Fail(admin.error());
  return admin->Add(dn, attributes);
}

Result<void> LdapDirectory::Modify(const std::string& dn, const std::vector<LdapChange>& changes) {
  auto admin = LdapAdminConnection();
  if (!admin) return Fail(admin.error());
  return admin->Modify(dn, changes);
}

Result<void> LdapDirectory::Delete(const std::string& dn) {
  auto admin = LdapAdminConnection();
  if (!admin) return Fail(admin.error());
  return admin->Delete(dn);
}

Result<std::vector<LdapEntry>> LdapDirectory::Search(const std::string& filter, const std::string& base) {
  auto admin = LdapAdminConnection();
  if (!admin) return Fail(admin.error());
  // "+": the operational attributes too (entryUUID, modifyTimestamp).
  return admin->Search(base.empty() ? base_dn_ : base, LdapScope::kSubtree, filter, {"*", "+"});
}

}  // namespace orvane::testsupport
