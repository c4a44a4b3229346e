// Message publishing over the real store (both engines) and the identity-
// server stand-in: the recipient must exist before anything is stored, a
// missing uid becomes a fresh UUID, a repeated uid stores nothing.
#include "internal/service/message_service.h"

#include <gtest/gtest.h>

#include <regex>

#include "internal/infra/errs/code_error.h"
#include "internal/infra/keycloak/keycloak.h"
#include "internal/repository/message_db.h"
#include "internal/repository/user_keycloak.h"
#include "test/support/service_db_test_support.h"

namespace orvane::service {
namespace {

class MessagePublishServiceTest : public testsupport::ServiceDbTest {
 protected:
  void SetUp() override {
    ServiceDbTest::SetUp();
    // A fatal assertion only leaves the function it is in, so each set-up step is followed by this
    // check; without it the code below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    identity_.Start();
    if (HasFatalFailure()) return;
    users_ = std::make_shared<repository::UserKeycloak>(identity_.client(), testsupport::ProductKeycloakConfig());
    store_ = std::make_shared<repository::MessageDBRepository>(db_);
    svc_ = std::make_shared<MessagePublishService>(store_, users_);
    // The recipient is created through the same repository the service queries, so its lookup is
    // bound to see this account.
    auto id = users_->CreateUserWithoutPassword(ctx_, "reader");
    ASSERT_TRUE(id) << id.error().text();
    reader_ = *id;
  }

  // Lists the first page of up to 100 messages with an empty search. A failed read is recorded as
  // a test failure and gives an empty list, so the caller carries on instead of stopping.
  std::vector<domain::Message> Inbox(const std::string& user) {
    auto page = store_->ListMessages(ctx_, false, user, "", 0, 1, 100);
    EXPECT_TRUE(page) << page.error().text();
    return page ? page->Messages : std::vector<domain::Message>{};
  }

  Context ctx_ = Context::Background();
  // Declared before the repositories and the service, so it is destroyed after them.
  testsupport::IdentityStandin identity_;
  std::shared_ptr<repository::UserKeycloak> users_;
  std::shared_ptr<repository::MessageDBRepository> store_;
  std::shared_ptr<MessagePublishService> svc_;
  std::string reader_;
};

TEST_P(MessagePublishServiceTest, AnExistingUserGetsTheMessageUnreadAsGiven) {
  ASSERT_TRUE(svc_->PublishMessage(ctx_, reader_, "billing", "inv-7", "Invoice", "Your invoice is ready."));
  auto inbox = Inbox(reader_);
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0].Type, "billing");
  EXPECT_EQ(inbox[0].MessageUid, "inv-7");
  EXPECT_EQ(inbox[0].Subject, "Invoice");
  EXPECT_EQ(inbox[0].Message, "Your invoice is ready.");
  EXPECT_FALSE(inbox[0].ReadAt);

  // The same uid again succeeds and stores nothing.
  ASSERT_TRUE(svc_->PublishMessage(ctx_, reader_, "billing", "inv-7", "Invoice again", "x"));
  // Still one row: the second call returned success although its subject and text differed, so the
  // uid decided and not the content.
  EXPECT_EQ(Inbox(reader_).size(), 1u);
}

TEST_P(MessagePublishServiceTest, AMissingUidBecomesAFreshUUID) {
  ASSERT_TRUE(svc_->PublishMessage(ctx_, reader_, "t", "", "one", "m"));
  ASSERT_TRUE(svc_->PublishMessage(ctx_, reader_, "t", "", "two", "m"));
  auto inbox = Inbox(reader_);
  ASSERT_EQ(inbox.size(), 2u);
  // A version 4 UUID in lower case: the third group starts with 4 and the fourth with 8, 9, a or
  // b. regex_match needs the whole uid to fit, so extra text around it fails.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto& m : inbox) EXPECT_TRUE(std::regex_match(m.MessageUid, uuid)) << m.MessageUid;
  EXPECT_NE(inbox[0].MessageUid, inbox[1].MessageUid);
}

// Covers an id refused by the service itself, a well-formed id with no account, and an id shaped
// like a relative path.
TEST_P(MessagePublishServiceTest, UnknownOrMissingRecipientsStoreNothing) {
  struct Case {
    std::string user;
    // Compared as a prefix because the text after "invalid user: " comes from the lookup and is
    // not fixed here.
    std::string detailsPrefix;
  } cases[] = {
      {"", "not found user id"},
      {"00000000-0000-4000-8000-000000000000", "invalid user: "},
      {"../users", "invalid user: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    auto r = svc_->PublishMessage(ctx_, c.user, "t", "u", "s", "m");
    ASSERT_FALSE(r);
    // The error is narrowed to its coded form to reach code and details; the assertion below stops
    // the test before a null pointer is dereferenced.
    const auto* ce = r.error().As<errs::CodeError>();
    ASSERT_NE(ce, nullptr) << r.error().text();
    EXPECT_EQ(ce->code, "MS001");
    EXPECT_TRUE(ce->details.starts_with(c.detailsPrefix)) << ce->details;
    if (!c.user.empty()) {
      EXPECT_GT(ce->details.size(), c.detailsPrefix.size());  // the identity server's reason
    }
    EXPECT_TRUE(Inbox(c.user).empty());
  }
  // Counts the whole table after all the cases, so a row stored under some other user id would
  // show up too.
  auto rows = tdb_->QueryText("SELECT COUNT(*) FROM messages");
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, "0");
}

// Runs each test above once per engine, with the engine's name in the test name.
INSTANTIATE_TEST_SUITE_P(Engines, MessagePublishServiceTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<testsupport::Engine>>);

}  // namespace
}  // namespace orvane::service
