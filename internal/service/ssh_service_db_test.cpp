// The checked writes of the SSH-key service on both engines, with keys made
// by ssh-keygen: a text must hold keys and nothing but keys, blank lines and
// comments; a key the user already has (in any stored text, whatever its
// comment or options) or that the text repeats is refused; other users may
// hold the same key; refusals store nothing, also under racing writers.
#include "internal/service/ssh_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <sstream>
#include <thread>

#include "internal/infra/utils/smtp_password_cipher.h"
#include "internal/repository/ssh_db.h"
#include "pkg/sshkey/keygen_for_tests.h"
#include "test/support/migrated_database_test.h"

namespace orvane::service {
namespace {

using domain::SSHKey;

// Counts words from zero: for "ssh-ed25519 AAAA ed@test", index 1 gives "AAAA". An index past the
// end yields the last word, since a failed read at the end leaves w as it was.
std::string Word(const std::string& line, int n) {
  std::istringstream in(line);
  std::string w;
  for (int i = 0; i <= n; ++i) in >> w;
  return w;
}

// Runs the service directly on the database store with Guard left null, so what these tests show
// about duplicates and races holds without the member lock.
class SSHServiceDBTest : public testsupport::MigratedDatabaseTest {
 protected:
  // The keys are made once and shared by the tests of a suite, as generating them is slow. The
  // order matters: "ca" and "ed" must exist before Certify can sign one with the other.
  static void SetUpTestSuite() {
    gen_ = new sshkey::testing::KeyGen();
    ed_ = new std::string(gen_->Generate("ed", "ed25519", 0, "ed@test"));
    rsa_ = new std::string(gen_->Generate("rsa", "rsa", 2048, "rsa@test"));
    gen_->Generate("ca", "ed25519", 0, "ca");
    cert_ = new std::string(gen_->Certify("ca", "ed", "ann"));
  }
  static void TearDownTestSuite() {
    delete gen_;
    delete ed_;
    delete rsa_;
    delete cert_;
  }

  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    // A failed assertion in the base SetUp returns only from that function, so without this test
    // the code would go on to use a database that may not be there.
    if (HasFatalFailure()) return;
    svc_ = std::make_shared<SSHService>(std::make_shared<repository::SSHDBRepository>(db_));
  }

  // Encodes the text exactly as given, with no trimming, so a test controls every byte that the
  // service decodes.
  static SSHKey Key(const std::string& user, const std::string& name, const std::string& text) {
    SSHKey k;
    k.UserID = user;
    k.SSHKeyName = name;
    k.PublicKeyBase64 = utils::Base64StdEncode(text);
    k.Enabled = true;
    return k;
  }
  Result<void> Add(const std::string& user, const std::string& name, const std::string& text) {
    return svc_->AddUserSSHKey(ctx_, Key(user, name, text));
  }
  size_t Count(const std::string& user) { return Keys(user).size(); }
  std::vector<SSHKey> Keys(const std::string& user) {
    auto keys = svc_->ListUserSSHKeys(ctx_, user);
    EXPECT_TRUE(keys) << keys.error().text();
    // A failed listing is recorded above and then read as an empty list, so the test goes on
    // without touching a missing value.
    return keys.value_or(std::vector<SSHKey>{});
  }

  static sshkey::testing::KeyGen* gen_;
  static std::string *ed_, *rsa_, *cert_;
  Context ctx_ = Context::Background();
  std::shared_ptr<SSHService> svc_;
};

sshkey::testing::KeyGen* SSHServiceDBTest::gen_ = nullptr;
std::string* SSHServiceDBTest::ed_ = nullptr;
std::string* SSHServiceDBTest::rsa_ = nullptr;
std::string* SSHServiceDBTest::cert_ = nullptr;

TEST_P(SSHServiceDBTest, TextsOfKeysAreStoredAsSubmitted) {
  // Mixes what a valid text may hold: a comment, CRLF line ends, a blank line and a key with
  // options in front.
  const std::string text = "# work\r\n" + *ed_ + "\r\n\r\nno-pty,from=\"10.0.0.0/8\" " + *rsa_ + "\r\n";
  ASSERT_TRUE(Add("ann", "work", text));
  ASSERT_TRUE(Add("ann", "cert", *cert_));  // a certificate is not the key it certifies
  auto keys = svc_->ListUserSSHKeys(ctx_, "ann");
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 2u);
  for (const auto& k : *keys) {
    // Picks the expected text by name, since the listing order is not assumed. The comparison is
    // byte for byte, so a store that normalized line ends would fail.
    EXPECT_EQ(*utils::Base64StdDecode(k.PublicKeyBase64), k.SSHKeyName == "work" ? text : *cert_);
  }
  // The same key for another user is that user's own.
  EXPECT_TRUE(Add("bob", "mine too", *ed_));
}

TEST_P(SSHServiceDBTest, RefusedTextsStoreNothing) {
  // Texts stored unchecked (as by an older release) count with the keys they hold.
  ASSERT_TRUE(svc_->CreateUserSSHKey(ctx_, Key("ann", "stored", "# garbage first\nnot a key\n" + *ed_)));
  // CreateUserSSHKey skips the parsing, which is how a text with a junk line gets into the store
  // at all.
  ASSERT_TRUE(svc_->CreateUserSSHKey(ctx_, Key("ann", "legacy", "junk\n" + *rsa_)));
  const std::string ed64 = Word(*ed_, 1);
  // The "too long" text is one byte over: the filler and the key add up to 32768, and the newline
  // makes 32769. In "not a key" the parser takes "not" for options and "a" for the key type, hence
  // the odd message. The certificate serves where a case needs a valid key that is not yet stored.
  struct {
    const char* name;
    std::string text;
    const Error& kind;
    std::string message;
  } cases[] = {
      {"garbage", "garbage", domain::ErrSSHKeyInvalid(),
       "invalid ssh public key: line 1: ssh: missing key after the options"},
      {"blank", "\n  \n", domain::ErrSSHKeyInvalid(), "invalid ssh public key: ssh: no key found"},
      {"key then garbage", *cert_ + "\nnot a key", domain::ErrSSHKeyInvalid(),
       "invalid ssh public key: line 2: ssh: unknown key type \"a\""},
      {"too long", std::string(kMaxSSHKeyTextBytes - ed_->size(), '#') + "\n" + *ed_, domain::ErrSSHKeyInvalid(),
       "invalid ssh public key: longer than 32768 bytes"},
      {"same key, other comment and options", "no-pty ssh-ed25519 " + ed64 + " other", domain::ErrSSHKeyDuplicate(),
       "ssh public key already added: it is already registered as \"stored\""},
      {"key of a text with garbage", *rsa_, domain::ErrSSHKeyDuplicate(),
       "ssh public key already added: it is already registered as \"legacy\""},
      {"repeated in the text", *cert_ + "\n" + *cert_, domain::ErrSSHKeyDuplicate(),
       "ssh public key already added: the text repeats a key"},
  };
  for (const auto& c : cases) {
    auto r = Add("ann", c.name, c.text);
    ASSERT_FALSE(r) << c.name;
    // The kind is what callers branch on and the text is what the user sees, so both are pinned.
    EXPECT_TRUE(r.error().Is(c.kind)) << c.name << ": " << r.error().text();
    EXPECT_EQ(r.error().text(), c.message) << c.name;
  }
  // Only the two texts planted at the start remain.
  EXPECT_EQ(Count("ann"), 2u);
  // A text not over the limit is taken.
  ASSERT_TRUE(Add("ann", "long", std::string(kMaxSSHKeyTextBytes - cert_->size() - 1, '#') + "\n" + *cert_));
}

TEST_P(SSHServiceDBTest, ChangesAreCheckedAgainstTheOtherKeysOnly) {
  ASSERT_TRUE(Add("ann", "ed", *ed_));
  ASSERT_TRUE(Add("ann", "rsa", *rsa_));
  int64_t ed = 0, rsa = 0;
  // The conditional picks the variable to assign, so both ids are found in one pass whatever the
  // order of the list.
  for (const auto& k : Keys("ann")) (k.SSHKeyName == "ed" ? ed : rsa) = k.Id;

  // The RSA key sits in the user's other entry, so moving it into this one would register it
  // twice.
  auto dup = svc_->ChangeUserSSHKey(ctx_, ed, "ann", "ed", utils::Base64StdEncode(*rsa_));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Is(domain::ErrSSHKeyDuplicate())) << dup.error().text();
  // A key type with no key data after it is not a valid line.
  auto bad = svc_->ChangeUserSSHKey(ctx_, ed, "ann", "ed", utils::Base64StdEncode("ssh-ed25519"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(domain::ErrSSHKeyInvalid())) << bad.error().text();
  // Its own key again, now with a comment; then a name alone.
  ASSERT_TRUE(svc_->ChangeUserSSHKey(ctx_, ed, "ann", "ed renamed", utils::Base64StdEncode(*ed_ + " again")));
  // The empty text leaves the stored key alone, which the loop below confirms by decoding it.
  ASSERT_TRUE(svc_->ChangeUserSSHKey(ctx_, rsa, "ann", "rsa renamed", ""));
  for (const auto& k : Keys("ann")) {
    if (k.Id == ed) {
      EXPECT_EQ(k.SSHKeyName, "ed renamed");
      EXPECT_EQ(*utils::Base64StdDecode(k.PublicKeyBase64), *ed_ + " again");
    } else {
      EXPECT_EQ(k.SSHKeyName, "rsa renamed");
      EXPECT_EQ(*utils::Base64StdDecode(k.PublicKeyBase64), *rsa_);
    }
  }
  // Bob cannot change ann's key, even to a key of his own.
  ASSERT_TRUE(svc_->ChangeUserSSHKey(ctx_, ed, "bob", "bob's", utils::Base64StdEncode(*cert_)));
  // The call above succeeds even though it changes nothing, so the name has to be read back to
  // show that the entry was left alone.
  for (const auto& k : Keys("ann")) {
    if (k.Id == ed) {
      EXPECT_EQ(k.SSHKeyName, "ed renamed");
    }
  }
}

TEST_P(SSHServiceDBTest, RacingAddsOfOneKeyStoreItOnce) {
  constexpr int kWriters = 6;
  // Holds each thread until all six have arrived, so that the adds overlap as far as possible.
  std::latch start(kWriters);
  std::atomic<int> stored{0}, duplicates{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each writer sends another comment and name, so the stored rows would all differ as text.
      // Only a comparison of the key itself can refuse the later ones.
      auto r = Add("ann", "w" + std::to_string(i), *ed_ + " writer " + std::to_string(i));
      if (r) {
        ++stored;
      } else if (r.error().Is(domain::ErrSSHKeyDuplicate())) {
        ++duplicates;
      } else {
        // Any other error, such as a lock timeout, counts as a failure and not as a refused
        // duplicate.
        ADD_FAILURE() << r.error().text();
      }
    });
  }
  // The threads refer to locals of this test, so they must end before the counters are read or the
  // function returns.
  for (auto& t : writers) t.join();
  EXPECT_EQ(stored.load(), 1);
  EXPECT_EQ(duplicates.load(), kWriters - 1);
  // One success and five refusals could still hide a stray row, so the store is counted as well.
  EXPECT_EQ(Count("ann"), 1u);
}

// Each test runs once per engine, because refusing racing writers depends on the locking of the
// database.
INSTANTIATE_TEST_SUITE_P(Engines, SSHServiceDBTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<testsupport::Engine>>);

}  // namespace
}  // namespace orvane::service
