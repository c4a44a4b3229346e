// The in-app message store on both engines: every operation confined to its
// user, paging and filters, stepping through unread messages, read times,
// the coded refusals, and a repeated or concurrent publish of one uid.
#include "internal/repository/message_db.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "internal/infra/errs/code_error.h"
#include "test/support/migrated_database_test.h"

namespace orvane::repository {
namespace {

using domain::Message;

class MessageDBTest : public testsupport::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    repo_ = std::make_shared<MessageDBRepository>(db_);
  }

  // Publishes one message and gives its id (the newest of the user's).
  int32_t Add(const std::string& user, const std::string& subject, const std::string& uid = "") {
    const std::string u = uid.empty() ? "uid-" + std::to_string(++seq_) : uid;
    auto r = repo_->CreateMessage(ctx_, user, "alert", u, subject, "body of " + subject);
    EXPECT_TRUE(r) << r.error().text();
    auto page = repo_->ListMessages(ctx_, false, user, "", 0, 1, 1);
    EXPECT_TRUE(page && !page->Messages.empty());
    return page && !page->Messages.empty() ? page->Messages.front().ID : -1;
  }

  std::vector<int32_t> Ids(const std::string& user, const std::string& search, int32_t read, int64_t page,
                           int64_t size) {
    auto got = repo_->ListMessages(ctx_, false, user, search, read, page, size);
    EXPECT_TRUE(got) << got.error().text();
    std::vector<int32_t> ids;
    if (got) {
      for (const auto& m : got->Messages) ids.push_back(m.ID);
    }
    return ids;
  }

  int64_t Total(const std::string& user, const std::string& search, int32_t read) {
    auto got = repo_->ListMessages(ctx_, false, user, search, read, 1, 100);
    EXPECT_TRUE(got) << got.error().text();
    return got ? got->Total : -1;
  }

  std::string Rows(const std::string& where = "1 = 1") {
    auto n = tdb_->QueryText("SELECT COUNT(*) FROM messages WHERE " + where);
    EXPECT_TRUE(n) << n.error().text();
    return n ? *n : "";
  }

  static void ExpectCode(const Error& err, const std::string& code, const std::string& details) {
    const auto* ce = err.As<errs::CodeError>();
    ASSERT_NE(ce, nullptr) << err.text();
    EXPECT_EQ(ce->code, code);
    EXPECT_EQ(ce->details, details);
  }

  // The read time of a message, in milliseconds (0 when unread).
  int64_t ReadAtMs(int32_t id, const std::string& user) {
    auto m = repo_->GetMessage(ctx_, id, user);
    EXPECT_TRUE(m) << m.error().text();
    return m && m->ReadAt ? m->ReadAt->UnixMS() : 0;
  }

  // Waits until the clock has moved past `ms` (read times are kept to the
  // millisecond, so a later marking must land on a later millisecond).
  static void PassMillisecond(int64_t ms) {
    while (types::Time::Now().UnixMS() <= ms) std::this_thread::yield();
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<MessageDBRepository> repo_;
  int seq_ = 0;
};

TEST_P(MessageDBTest, AUserWithoutMessagesHasNothing) {
  Add("other", "not yours");
  auto page = repo_->ListMessages(ctx_, false, "u1", "", 0, 1, 10);
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_TRUE(page->Messages.empty());
  EXPECT_EQ(page->Total, 0);
  auto unread = repo_->ListMessages(ctx_, true, "u1", "", 0, 1, 10);
  ASSERT_TRUE(unread);
  EXPECT_EQ(unread->Total, 0);
  auto counts = repo_->GetMessagesCount(ctx_, "u1");
  ASSERT_TRUE(counts) << counts.error().text();
  EXPECT_EQ(counts->Total, 0);
  EXPECT_EQ(counts->Read, 0);
  EXPECT_EQ(counts->Unread, 0);
}

TEST_P(MessageDBTest, CreateStoresEveryValueUnreadWithItsTime) {
  const int64_t before = types::Time::Now().UnixMS();
  ASSERT_TRUE(repo_->CreateMessage(ctx_, "u1", "运维", "uid-x", "主题 50%", "line1\nline2 'quoted'"));
  auto page = repo_->ListMessages(ctx_, false, "u1", "", 0, 1, 10);
  ASSERT_TRUE(page && page->Messages.size() == 1u);
  const Message& m = page->Messages.front();
  EXPECT_GT(m.ID, 0);
  EXPECT_EQ(m.Type, "运维");
  EXPECT_EQ(m.UserID, "u1");
  EXPECT_EQ(m.MessageUid, "uid-x");
  EXPECT_EQ(m.Subject, "主题 50%");
  EXPECT_EQ(m.Message, "line1\nline2 'quoted'");
  EXPECT_FALSE(m.ReadAt.has_value());
  EXPECT_GE(m.CreatedAt.UnixMS(), before);
  EXPECT_LE(m.CreatedAt.UnixMS(), types::Time::Now().UnixMS());
}

TEST_P(MessageDBTest, PagesAreNewestFirstAndPageZeroIsTheFirst) {
  std::vector<int32_t> id;
  for (int i = 1; i <= 10; ++i) {
    id.push_back(Add("u1", "s" + std::to_string(i)));
    if (i % 3 == 0) Add("u2", "interleaved");  // another user's rows between them
  }
  struct Case {
    int64_t page;
    std::vector<int> want;  // indexes into id, 1-based like the subjects
  } cases[] = {{1, {10, 9, 8}}, {2, {7, 6, 5}}, {4, {1}}, {5, {}}, {0, {10, 9, 8}}, {-3, {10, 9, 8}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    std::vector<int32_t> want;
    for (int i : c.want) want.push_back(id[i - 1]);
    EXPECT_EQ(Ids("u1", "", 0, c.page, 3), want);
    auto got = repo_->ListMessages(ctx_, false, "u1", "", 0, c.page, 3);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Total, 10);
  }
}

TEST_P(MessageDBTest, SearchAndReadFiltersAndTheUnreadCountForm) {
  const int32_t a = Add("u1", "disk 50% full");
  const int32_t b = Add("u1", "quota 150 used");
  const int32_t c = Add("u1", "backup done");
  const int32_t d = Add("u1", "node 5 down, 0 left");
  Add("u2", "disk 50% full");
  ASSERT_TRUE(repo_->SetReadMessages(ctx_, {a, c}, false, "u1"));

  struct Case {
    const char* search;
    int32_t read;
    std::vector<int32_t> want;
  } cases[] = {
      {"", 0, {d, c, b, a}},
      {"50%", 0, {a}},  // the % matches only itself: "150 used" has no "50%"
      {"50", 0, {b, a}},
      {"d_sk", 0, {}},  // "_" matches only itself
      {"%", 0, {a}},
      {"done", 0, {c}},
      {"nothing like it", 0, {}},
      {"", 1, {c, a}},
      {"", 2, {d, b}},
      {"50", 2, {b}},
      {"", 7, {d, c, b, a}},  // no such filter: everything
      {"", -1, {d, c, b, a}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.search) + " / " + std::to_string(k.read));
    EXPECT_EQ(Ids("u1", k.search, k.read, 1, 10), k.want);
    EXPECT_EQ(Total("u1", k.search, k.read), static_cast<int64_t>(k.want.size()));
  }
  // The unread-count form counts every unread message, whatever else is asked.
  for (int32_t read : {0, 1, 2}) {
    auto n = repo_->ListMessages(ctx_, true, "u1", "backup", read, 9, 1);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(n->Total, 2);
    EXPECT_TRUE(n->Messages.empty());
  }
  auto counts = repo_->GetMessagesCount(ctx_, "u1");
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->Total, 4);
  EXPECT_EQ(counts->Read, 2);
  EXPECT_EQ(counts->Unread, 2);
}

TEST_P(MessageDBTest, SteppingThroughUnreadMessagesByPosition) {
  // Nine of the user's messages; 3, 5 and 9 stay unread, another user's
  // unread messages sit between them.
  std::vector<int32_t> id(10);
  for (int i = 1; i <= 9; ++i) {
    id[i] = Add("u1", "m" + std::to_string(i));
    Add("u2", "theirs");
  }
  std::vector<int32_t> read;
  for (int i : {1, 2, 4, 6, 7, 8}) read.push_back(id[i]);
  ASSERT_TRUE(repo_->SetReadMessages(ctx_, read, false, "u1"));

  struct Case {
    int32_t from;
    bool next;
    int32_t want;  // 0: none
  } cases[] = {
      {id[5], true, id[9]}, {id[9], true, 0},     {id[9], false, id[5]}, {id[3], false, 0},
      {id[7], true, id[9]}, {id[7], false, id[5]},  // from a read message, as from any position
      {0, true, id[3]},     {id[9] + 1000, false, id[9]},  // positions that are no message at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + (c.next ? " next" : " back"));
    auto got = repo_->ToggleUnreadMessage(ctx_, "u1", c.from, c.next);
    ASSERT_TRUE(got) << got.error().text();
    if (c.want == 0) {
      EXPECT_FALSE(got->has_value());
    } else {
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ((*got)->ID, c.want);
      EXPECT_EQ((*got)->UserID, "u1");
      EXPECT_FALSE((*got)->ReadAt.has_value());  // stepping does not mark it read
    }
  }
  auto negative = repo_->ToggleUnreadMessage(ctx_, "u1", -1, true);
  ASSERT_FALSE(negative);
  ExpectCode(negative.error(), "MS001", "not found message id");
}

TEST_P(MessageDBTest, GetFindsOnlyTheUsersOwnMessage) {
  const int32_t mine = Add("u1", "mine");
  const int32_t theirs = Add("u2", "theirs");
  auto got = repo_->GetMessage(ctx_, mine, "u1");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Subject, "mine");

  struct Case {
    int32_t id;
    const char* code;
    const char* details;
  } cases[] = {{theirs, "MS002", "not found message"},
               {mine + theirs + 100, "MS002", "not found message"},
               {-1, "MS001", "not found message id"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = repo_->GetMessage(ctx_, c.id, "u1");
    ASSERT_FALSE(r);
    ExpectCode(r.error(), c.code, c.details);
    EXPECT_EQ(r.error().text(), std::string("Code: ") + c.code + ", Message: , Detail: " + c.details);
  }
}

TEST_P(MessageDBTest, MarkingReadKeepsOrReplacesTimesAsAsked) {
  const int32_t a = Add("u1", "a");
  const int32_t b = Add("u1", "b");
  const int32_t theirs = Add("u2", "theirs");

  ASSERT_TRUE(repo_->SetReadMessages(ctx_, {}, true, "u1"));
  const int64_t first = ReadAtMs(a, "u1");
  ASSERT_GT(first, 0);
  const int64_t firstB = ReadAtMs(b, "u1");
  EXPECT_GT(firstB, 0);
  EXPECT_EQ(ReadAtMs(theirs, "u2"), 0);

  // Marking all again keeps the first time of each message.
  PassMillisecond(first);
  ASSERT_TRUE(repo_->SetReadMessages(ctx_, {theirs}, true, "u1"));  // ids are not used
  EXPECT_EQ(ReadAtMs(a, "u1"), first);
  EXPECT_EQ(ReadAtMs(theirs, "u2"), 0);

  // A listed message gets the new time, read before or not; another user's
  // id in the list is passed over.
  ASSERT_TRUE(repo_->SetReadMessages(ctx_, {a, theirs, a, 99999}, false, "u1"));
  EXPECT_GT(ReadAtMs(a, "u1"), first);
  EXPECT_EQ(ReadAtMs(theirs, "u2"), 0);
  EXPECT_EQ(ReadAtMs(b, "u1"), firstB);  // not listed: unchanged

  auto empty = repo_->SetReadMessages(ctx_, {}, false, "u1");
  ASSERT_FALSE(empty);
  ExpectCode(empty.error(), "MS001", "not found message ids");
  // Nobody unread is no failure.
  EXPECT_TRUE(repo_->SetReadMessages(ctx_, {}, true, "nobody"));
}

TEST_P(MessageDBTest, DeletingTouchesOnlyTheUsersListedMessages) {
  const int32_t a = Add("u1", "a");
  const int32_t b = Add("u1", "b");
  const int32_t theirs = Add("u2", "theirs");

  ASSERT_TRUE(repo_->DeleteMessages(ctx_, {a, theirs, 424242}, "u1"));
  EXPECT_EQ(Ids("u1", "", 0, 1, 10), std::vector<int32_t>{b});
  EXPECT_EQ(Ids("u2", "", 0, 1, 10), std::vector<int32_t>{theirs});
  // Nothing left to delete is success too.
  EXPECT_TRUE(repo_->DeleteMessages(ctx_, {a}, "u1"));

  auto empty = repo_->DeleteMessages(ctx_, {}, "u1");
  ASSERT_FALSE(empty);
  ExpectCode(empty.error(), "MS001", "not found message ids");
  EXPECT_EQ(Rows(), "2");
}

TEST_P(MessageDBTest, LongIdListsAreWrittenWhole) {
  std::vector<int32_t> mine;
  for (int i = 0; i < 5; ++i) mine.push_back(Add("u1", "m" + std::to_string(i)));
  const int32_t theirs = Add("u2", "theirs");
  // More ids than one statement takes, with the real ones at both ends.
  std::vector<int32_t> ids = {mine[0], theirs};
  for (int32_t i = 0; i < 2500; ++i) ids.push_back(100000 + i);
  ids.push_back(mine[1]);
  ASSERT_TRUE(repo_->SetReadMessages(ctx_, ids, false, "u1"));
  EXPECT_EQ(Rows("read_at IS NOT NULL"), "2");
  EXPECT_EQ(ReadAtMs(theirs, "u2"), 0);
  ids.push_back(mine[4]);
  ASSERT_TRUE(repo_->DeleteMessages(ctx_, ids, "u1"));
  EXPECT_EQ(Ids("u1", "", 0, 1, 10), (std::vector<int32_t>{mine[3], mine[2]}));
  EXPECT_EQ(Rows("user_id = 'u2'"), "1");
}

TEST_P(MessageDBTest, DeletingAUsersMessagesNeedsTheId) {
  Add("u1", "a");
  Add("u1", "b");
  Add("u2", "theirs");
  auto empty = repo_->DeleteMessagesByUserID(ctx_, "");
  ASSERT_FALSE(empty);
  ExpectCode(empty.error(), "MS003", "user_id not found");
  EXPECT_EQ(Rows(), "3");
  ASSERT_TRUE(repo_->DeleteMessagesByUserID(ctx_, "u1"));
  EXPECT_EQ(Rows("user_id = 'u1'"), "0");
  EXPECT_EQ(Rows("user_id = 'u2'"), "1");
  EXPECT_TRUE(repo_->DeleteMessagesByUserID(ctx_, "u1"));  // none left: no failure
}

TEST_P(MessageDBTest, ARepeatedUidStoresNothingForThatUser) {
  ASSERT_TRUE(repo_->CreateMessage(ctx_, "u1", "t", "uid-1", "first", "one"));
  ASSERT_TRUE(repo_->CreateMessage(ctx_, "u1", "t2", "uid-1", "second", "two"));
  EXPECT_EQ(Rows(), "1");
  auto page = repo_->ListMessages(ctx_, false, "u1", "", 0, 1, 10);
  ASSERT_TRUE(page && page->Messages.size() == 1u);
  EXPECT_EQ(page->Messages.front().Subject, "first");  // the stored message is kept as it was

  // The same uid reaches another recipient; uids are compared exactly.
  ASSERT_TRUE(repo_->CreateMessage(ctx_, "u2", "t", "uid-1", "first", "one"));
  ASSERT_TRUE(repo_->CreateMessage(ctx_, "u1", "t", "UID-1", "upper", "x"));
  ASSERT_TRUE(repo_->CreateMessage(ctx_, "u1", "t", "uid-1 ", "trailing blank", "x"));
  EXPECT_EQ(Rows("user_id = 'u1'"), "3");
  EXPECT_EQ(Rows("user_id = 'u2'"), "1");
}

TEST_P(MessageDBTest, ConcurrentPublishesOfOneUidLeaveOneRowAndAllSucceed) {
  constexpr int kPublishers = 24;
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    const std::string uid = "race-" + std::to_string(round);
    std::latch start(kPublishers);
    std::vector<std::string> errors(kPublishers);
    std::vector<std::thread> publishers;
    for (int i = 0; i < kPublishers; ++i) {
      publishers.emplace_back([&, i] {
        start.arrive_and_wait();
        auto r = repo_->CreateMessage(Context::Background(), "u1", "t", uid, "s" + std::to_string(i), "m");
        if (!r) errors[i] = r.error().text();
      });
    }
    for (auto& t : publishers) t.join();
    for (int i = 0; i < kPublishers; ++i) EXPECT_EQ(errors[i], "") << "round " << round << " publisher " << i;
    EXPECT_EQ(Rows("message_uid = '" + uid + "'"), "1") << "round " << round;
  }
}

TEST_P(MessageDBTest, DatabaseFailuresComeBack) {
  // Longer than the column: the server refuses it, and that is no duplicate.
  auto r = repo_->CreateMessage(ctx_, "u1", std::string(65, 't'), "uid", "s", "m");
  EXPECT_FALSE(r);
  EXPECT_EQ(Rows(), "0");
  // A done context runs no statement.
  auto cancelled = Context::Background().WithCancel();
  cancelled.second();
  EXPECT_FALSE(repo_->ListMessages(cancelled.first, false, "u1", "", 0, 1, 10));
}

INSTANTIATE_TEST_SUITE_P(Engines, MessageDBTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<testsupport::Engine>>);

}  // namespace
}  // namespace orvane::repository
