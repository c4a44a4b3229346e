// The LDAP client against the fixture's slapd, and the fixture helper's
// private directory copies.
#include "standins/identity-server/ldap_directory_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include "test/support/closed_port.h"
#include "test/support/ldap_directory.h"

namespace orvane::standins::identity::ldap_directory_client_test {
namespace {

using testsupport::LdapDirectory;

// Yields 0 when the error carries no LDAP result code. The cases that expect a failure compare
// against a nonzero code, so an error without one fails them instead of passing by accident.
int ResultCode(const Error& e) {
  const auto* code = e.As<LdapResultCode>();
  return code ? code->code : 0;
}

TEST(LdapDirectoryClient, BindsWithTheRightPasswordOnly) {
  struct Case {
    const char* name;
    std::string dn, password;
    int code;  // 0: bound
  } cases[] = {
      {"administrator", testsupport::kLdapAdminDn, testsupport::kLdapAdminPassword, 0},
      {"seed user", "uid=alice," + std::string(testsupport::kLdapPeopleDn), testsupport::LdapUserPassword("alice"), 0},
      {"wrong password", "uid=alice," + std::string(testsupport::kLdapPeopleDn), "not-her-password",
       kLdapInvalidCredentials},
      {"unknown DN", "uid=nobody," + std::string(testsupport::kLdapPeopleDn), "whatever", kLdapInvalidCredentials},
      // The protocol takes an empty password as an anonymous bind that
      // succeeds; the client must not report that as a good password.
      {"empty password", "uid=alice," + std::string(testsupport::kLdapPeopleDn), "", kLdapInvalidCredentials},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh connection per case keeps the identity bound by one case from carrying over into the
    // next.
    auto client = LdapClient::Connect({.url = testsupport::LdapUrl()});
    ASSERT_TRUE(client) << client.error().text();
    auto bound = client->SimpleBind(c.dn, c.password);
    if (c.code == 0) {
      EXPECT_TRUE(bound) << bound.error().text();
    } else {
      ASSERT_FALSE(bound);
      EXPECT_EQ(ResultCode(bound.error()), c.code) << bound.error().text();
      // An empty string is found at position 0 of every text, so searching for the empty password
      // itself would fail the check whatever the message says. The \x01 character takes its place
      // in that case.
      EXPECT_EQ(bound.error().text().find(c.password.empty() ? "\x01" : c.password), std::string::npos)
          << "the password must not be in the error";
    }
  }
}

// Connect has to report bad URLs, refused connections and a refused StartTLS alike through its
// result. Only the failure is checked, not its kind.
TEST(LdapDirectoryClient, ConnectFailuresAreErrors) {
  struct Case {
    const char* name;
    LdapClient::Options options;
  } cases[] = {
      {"closed port", {.url = "ldap://127.0.0.1:" + std::to_string(testsupport::ClosedLoopbackPort())}},
      {"not an LDAP URL", {.url = "http://127.0.0.1:1"}},
      {"garbage URL", {.url = "ldap://[::1"}},
      // The fixture's slapd has no TLS: StartTLS is refused.
      {"StartTLS without TLS", {.url = testsupport::LdapUrl(), .start_tls = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = LdapClient::Connect(c.options);
    EXPECT_FALSE(client);
  }
}

TEST(LdapDirectoryClient, SearchesAndChangesAPrivateCopy) {
  // Declared outside the inner block because the search after the block needs the copy's base DN
  // once its helper is destroyed.
  std::string base;
  {
    auto dir = LdapDirectory::Create();
    ASSERT_TRUE(dir) << dir.error().text();
    base = dir->base_dn();
    auto client = testsupport::LdapAdminConnection();
    ASSERT_TRUE(client) << client.error().text();

    auto people = client->Search(dir->people_dn(), LdapScope::kOneLevel, "(objectClass=inetOrgPerson)",
                                 {"uid", "mail", "entryUUID", "modifyTimestamp"});
    ASSERT_TRUE(people) << people.error().text();
    // The copy starts with three users, alice, bob and carol. The changes below touch bob and
    // carol and add dave, so alice shows that other entries stay as they were.
    ASSERT_EQ(people->size(), 3u);
    for (const auto& e : *people) {
      EXPECT_EQ(e.First("MAIL"), e.First("uid") + "@orvane.test") << "attribute names compare without case";
      // entryUUID and modifyTimestamp are operational attributes, which an LDAP server returns
      // only when a search asks for them by name, as the list above does.
      EXPECT_FALSE(e.First("entryUUID").empty());
      EXPECT_FALSE(e.First("modifyTimestamp").empty());
    }

    ASSERT_TRUE(dir->SetAttribute(dir->UserDn("bob"), "mail", {"robert@orvane.test"}));
    ASSERT_TRUE(dir->AddUser("dave", "Dave", "Dunn", "dave-pass"));
    ASSERT_TRUE(dir->Delete(dir->UserDn("carol")));
    // LdapFilterValue turns the star into \2a. Unescaped, (uid=*) would be a presence filter and
    // match each user in the copy.
    auto found = dir->Search("(uid=" + LdapFilterValue("*") + ")");
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->empty()) << "an escaped * matches only a literal star";
    auto changed = client->Search(dir->people_dn(), LdapScope::kSubtree, "(objectClass=inetOrgPerson)", {"uid", "mail"});
    ASSERT_TRUE(changed);
    // Collecting into a map makes the comparison independent of the order in which the server
    // returns entries.
    std::map<std::string, std::string> mails;
    for (const auto& e : *changed) mails[e.First("uid")] = e.First("mail");
    EXPECT_EQ(mails, (std::map<std::string, std::string>{
                         {"alice", "alice@orvane.test"}, {"bob", "robert@orvane.test"}, {"dave", "dave@orvane.test"}}));

    // Dave binds on a connection of his own, so the client above stays bound as administrator for
    // the searches that follow.
    auto dave = LdapClient::Connect({.url = testsupport::LdapUrl()});
    ASSERT_TRUE(dave);
    EXPECT_TRUE(dave->SimpleBind(dir->UserDn("dave"), "dave-pass")) << "added users can bind with their password";

    auto groups = client->Search(dir->groups_dn(), LdapScope::kOneLevel, "(cn=developers)", {"member"});
    ASSERT_TRUE(groups);
    ASSERT_EQ(groups->size(), 1u);
    EXPECT_EQ(groups->front().Values("member"), (std::vector<std::string>{dir->UserDn("alice"), dir->UserDn("bob")}));

    // A search base that does not exist is an error with LDAP result code 32 (noSuchObject), not
    // an empty list of entries.
    auto missing = client->Search("ou=missing," + dir->base_dn(), LdapScope::kSubtree, "(objectClass=*)");
    ASSERT_FALSE(missing);
    EXPECT_EQ(ResultCode(missing.error()), 32);
  }
  auto client = testsupport::LdapAdminConnection();
  ASSERT_TRUE(client);
  // Base scope reads just the entry at the base DN, so code 32 here means that the root of the
  // copy itself is gone.
  auto gone = client->Search(base, LdapScope::kBase, "(objectClass=*)");
  ASSERT_FALSE(gone) << "the copy is removed with its helper";
  EXPECT_EQ(ResultCode(gone.error()), 32);
}

// No SimpleBind is made, so the search runs as an anonymous user. The server may refuse it or
// answer with no entries, and the test accepts both.
TEST(LdapDirectoryClient, AnonymousReadsSeeNothing) {
  auto client = LdapClient::Connect({.url = testsupport::LdapUrl()});
  ASSERT_TRUE(client);
  auto found = client->Search(testsupport::kLdapPeopleDn, LdapScope::kSubtree, "(objectClass=inetOrgPerson)");
  EXPECT_TRUE(!found || found->empty());
}

TEST(LdapDirectoryClient, NormalizesDnsForComparison) {
  EXPECT_EQ(NormalizeDn("UID=Alice, OU=People,dc=orvane,DC=test"), NormalizeDn("uid=alice,ou=people,dc=orvane,dc=test"));
  EXPECT_NE(NormalizeDn("uid=alice,ou=people"), NormalizeDn("uid=bob,ou=people"));
  // DN values and filter values need different escapes and are not interchangeable: a DN puts a
  // backslash before the character, while a filter writes a backslash and two hex digits, so *
  // becomes \2a and ( becomes \28.
  EXPECT_EQ(LdapDnValue("a,b+c"), "a\\,b\\+c");
  EXPECT_EQ(LdapFilterValue("a*(b)\\"), "a\\2a\\28b\\29\\5c");
}

}  // namespace
}  // namespace orvane::standins::identity::ldap_directory_client_test
