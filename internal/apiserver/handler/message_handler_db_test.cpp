// The in-app message API served as the API server serves it (REST in
// process, gRPC through the server) over the real store on both engines and
// bearer tokens signed by a test realm key: every method works on the
// caller's own messages only, the status and texts of refusals, the JSON the
// console reads, and the system message's window.
#include "internal/apiserver/handler/message_handler.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/protogen/v1alpha1/message/message.grpc.pb.h"
#include "internal/apiserver/handler/served_handler_test_support.h"
#include "internal/apiserver/handler/realm_keys_test_support.h"
#include "internal/infra/utils/token_verifier.h"
#include "internal/repository/message_db.h"
#include "internal/service/message_service.h"
#include "pkg/jwt/jwt.h"
#include "test/support/migrated_database_test.h"

namespace orvane::apiserver::handler {
namespace {

using json = nlohmann::json;
using testing::Reply;
namespace mp = ::v1alpha1::message;

using testing::kNow;
using testing::kRealm;
using testing::RealmKey;
using testing::RealmKeys;

// An ID token (its kind and issue time unless the claims give them).
std::string SignMessageToken(json claims) {
  // Only claims that are absent get filled in, so a test can pass its own kind or issue time and
  // have it signed as given.
  if (!claims.contains("typ")) claims["typ"] = "ID";
  if (!claims.contains("iat")) claims["iat"] = kNow - 10;
  return *jwt::SignRS256(claims.dump(), RealmKey(), "realm-1");
}
// A verified token of the user with this id.
std::string MessageTokenOf(const std::string& uid) {
  // The hour of validity is counted from kNow, the instant at which the fixture's verifier stands
  // still, so these tokens do not run out however long a test takes.
  return SignMessageToken({{"iss", kRealm}, {"exp", kNow + 3600}, {"sub", uid}, {"preferred_username", uid}});
}

// The configuration cache with a settable system message.
class FakeConfigCache : public domain::IOrvaneConfigCacheRepository {
 public:
  Result<domain::SmtpSetting> GetSmtpConfig(const Context&) override { return domain::SmtpSetting{}; }
  // Read at each request, so a test changes the system message by assigning `notice`, without
  // building a new handler. The methods around it are there because the interface demands them.
  std::optional<domain::SystemMessage> GetSystemMessageConfig(const Context&) override { return notice; }
  Result<void> SetSmtpConfig(const Context&, const domain::SmtpSetting&) override { return Fail("not used"); }
  Result<std::string> EncodeSmtpPassword(std::string_view) const override { return Fail("not used"); }
  Result<std::string> DecodeSmtpPassword(std::string_view) const override { return Fail("not used"); }
  // Empty means that no system message is configured, which is the state each test starts from.
  std::optional<domain::SystemMessage> notice;
};

// Runs each test on a migrated database, with the real store and service behind a served handler.
// Only the configuration cache, the realm's keys and the clocks are substitutes. Tests put data in
// through store_, send requests through As or server_, and check effects either in the reply or
// directly in the store.
class MessageHandlerDBTest : public testsupport::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    // A fatal failure in the base SetUp returns from that function only, not from this one;
    // without this check the store would be built on a database that is not there.
    if (HasFatalFailure()) return;
    // The verifier is set for the whole process, not for one handler, which is why TearDown takes
    // it out again. Its clock is fixed at kNow.
    utils::SetTokenVerifier(
        std::make_shared<utils::TokenVerifier>(nullptr, std::make_shared<RealmKeys>(), [] { return kNow; }));
    store_ = std::make_shared<repository::MessageDBRepository>(db_);
    config_ = std::make_shared<FakeConfigCache>();
    // The handler's clock follows now_ and is separate from the verifier's, so a test can move the
    // system message's time without affecting whether tokens have expired.
    handler_ = std::make_shared<MessageHandler>(std::make_shared<service::MessageService>(store_, config_),
                                                [this] { return now_; });
    auto r = server_.Start(handler_);
    // The handler is registered by Start, so a failed registration ends the setup here with its
    // text.
    ASSERT_TRUE(r) << r.error().text();
  }
  void TearDown() override { utils::SetTokenVerifier(nullptr); }

  // Stores an unread message and gives its id. CreateMessage does not return one, so the id is
  // read back as the first entry of a one-entry page; this relies on lists being newest first and
  // on nobody else writing for that user meanwhile. Gives -1 when the read-back finds nothing.
  int32_t Publish(const std::string& user, const std::string& subject) {
    EXPECT_TRUE(store_->CreateMessage(Context::Background(), user, "alert", "uid-" + std::to_string(++seq_), subject,
                                      "body"));
    auto page = store_->ListMessages(Context::Background(), false, user, "", 0, 1, 1);
    return page && !page->Messages.empty() ? page->Messages.front().ID : -1;
  }
  Reply As(const std::string& user, const std::string& method, const std::string& path,
           const std::string& body = "") {
    // An empty user name sends an empty token, that is, an anonymous request, instead of a token
    // with an empty "sub".
    return server_.Call(method, path, body, user.empty() ? "" : MessageTokenOf(user));
  }
  std::vector<int32_t> ListedIds(const std::string& user) {
    // The page size is far above what a test publishes, so one page holds the user's whole inbox.
    // The ids keep the order of the reply.
    Reply r = As(user, "GET", "messages?pageSize=100");
    EXPECT_EQ(r.status, 200) << r.body;
    const json body = r.Json();  // kept: the loop must not run over a destroyed temporary
    std::vector<int32_t> ids;
    for (const auto& m : body["items"]) ids.push_back(m["id"].get<int32_t>());
    return ids;
  }
  bool Unread(const std::string& user, int32_t id) {
    // Asks the store and not the API, so that a fault in the handler cannot hide its own effect. A
    // message that is not found fails the test and counts as not unread.
    auto m = store_->GetMessage(Context::Background(), id, user);
    EXPECT_TRUE(m) << m.error().text();
    return m && !m->ReadAt;
  }

  std::shared_ptr<repository::MessageDBRepository> store_;
  std::shared_ptr<FakeConfigCache> config_;
  std::shared_ptr<MessageHandler> handler_;
  testing::ServedHandler server_;
  int64_t now_ = kNow;
  // Makes the uid of each published message different from the ones before it.
  int seq_ = 0;
};

TEST_P(MessageHandlerDBTest, EveryMethodActsOnTheCallersOwnMessagesOnly) {
  // The two users' messages alternate, so a query that forgot the user id would run into a message
  // of bob's at once: b1 lies between a1 and a2, and b2 after both.
  const int32_t a1 = Publish("alice", "a1");
  const int32_t b1 = Publish("bob", "b1");
  const int32_t a2 = Publish("alice", "a2");
  const int32_t b2 = Publish("bob", "b2");

  EXPECT_EQ(ListedIds("alice"), (std::vector<int32_t>{a2, a1}));
  EXPECT_EQ(ListedIds("bob"), (std::vector<int32_t>{b2, b1}));

  // Reading bob's message by its id finds nothing.
  Reply get = As("alice", "GET", "messages/" + std::to_string(b1));
  EXPECT_EQ(get.status, 404) << get.body;
  // The text is the same as for an id that does not exist, so the answer does not give away that
  // the message is there.
  EXPECT_EQ(get.message(), "Code: MS002, Message: , Detail: not found message");
  EXPECT_EQ(As("alice", "GET", "messages/" + std::to_string(a1)).Json()["message"]["subject"], "a1");

  // Stepping never lands on bob's unread messages between alice's.
  Reply next = As("alice", "GET", "messages/toggle-unread?id=" + std::to_string(a1) + "&next=true");
  // The next message after a1 is b1, but that one is bob's, so the step goes on to a2.
  EXPECT_EQ(next.Json()["message"]["id"], a2);
  Reply back = As("alice", "GET", "messages/toggle-unread?id=" + std::to_string(b2) + "&next=false");
  // The starting id is only a position and need not be the caller's own: going back from b2, the
  // nearest unread message of alice's is a2.
  EXPECT_EQ(back.Json()["message"]["id"], a2);

  // Marking and deleting with bob's ids succeed and leave bob's messages.
  EXPECT_EQ(As("alice", "POST", "read-messages", json{{"ids", {b1, a1}}}.dump()).status, 200);
  // One request named both b1 and a1: the foreign id is passed over without an error while the
  // caller's own is marked.
  EXPECT_TRUE(Unread("bob", b1));
  EXPECT_FALSE(Unread("alice", a1));
  EXPECT_EQ(As("alice", "POST", "read-messages", R"({"all":true})").status, 200);
  // "All" means all of the caller's: b2 was never named and stays unread.
  EXPECT_TRUE(Unread("bob", b2));
  Reply del = As("alice", "POST", "messages/delete", json{{"ids", {b1, b2, a1}}}.dump());
  EXPECT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(del.body, "{}");
  EXPECT_EQ(ListedIds("alice"), (std::vector<int32_t>{a2}));
  EXPECT_EQ(ListedIds("bob"), (std::vector<int32_t>{b2, b1}));

  // What is left of alice's two messages: a1 was deleted and a2 was marked read by the "all"
  // request, so one message, read. Bob's two are as published.
  EXPECT_EQ(As("alice", "GET", "messages/count").Json(), json::parse(R"({"total":1,"readTotal":1,"unreadTotal":0})"));
  EXPECT_EQ(As("bob", "GET", "messages/count").Json(), json::parse(R"({"total":2,"readTotal":0,"unreadTotal":2})"));
  // A user who has never had a message gets zeros, not a refusal.
  EXPECT_EQ(As("carol", "GET", "messages/count").Json(), json::parse(R"({"total":0,"readTotal":0,"unreadTotal":0})"));
}

TEST_P(MessageHandlerDBTest, CallersWithoutAUsableTokenAreRefusedOnEveryInboxRoute) {
  const int32_t mine = Publish("alice", "a");
  const std::string foreign = [] {
    auto other = *jwt::RsaPrivateKey::Generate(2048);
    // Claims the realm's key id "realm-1" and a real user but is signed with a key generated here,
    // so naming the right key must not be enough.
    return *jwt::SignRS256(json{{"iss", kRealm}, {"exp", kNow + 60}, {"sub", "alice"}}.dump(), other, "realm-1");
  }();
  // One second past its end by the verifier's fixed clock, the smallest step over the limit.
  const std::string expired = SignMessageToken({{"iss", kRealm}, {"exp", kNow - 1}, {"sub", "alice"}});
  // Signature and expiry are in order here, so the refusal has a text of its own. It also shows
  // that preferred_username does not stand in for a missing "sub".
  const std::string noSub = SignMessageToken({{"iss", kRealm}, {"exp", kNow + 60}, {"preferred_username", "alice"}});
  struct Caller {
    std::string name, token, message;
  } callers[] = {
      {"anonymous", "", "metadata does not have authorization"},
      {"other key", foreign, "metadata does not have authorization"},
      {"expired", expired, "metadata does not have authorization"},
      {"no sub", noSub, "jwt token does not exist sub"},
  };
  // The requests are otherwise valid. ListMessages checks its fields before the token, so without
  // pageSize the answer would be 400 and not the expected 401.
  const std::pair<const char*, std::string> routes[] = {
      {"GET", "messages?pageSize=10"},       {"GET", "messages/" + std::to_string(mine)},
      {"GET", "messages/toggle-unread?id=0&next=true"}, {"GET", "messages/count"},
      {"POST", "messages/delete"},          {"POST", "read-messages"},
  };
  for (const auto& c : callers) {
    for (const auto& [verb, path] : routes) {
      SCOPED_TRACE(c.name + " " + verb + " " + path);
      // The POST bodies name a message that really exists, so a refusal that came too late would
      // show in the checks after the loop.
      Reply r = server_.Call(verb, path, verb == std::string("POST") ? json{{"ids", {mine}}}.dump() : "", c.token);
      EXPECT_EQ(r.status, 401) << r.body;
      EXPECT_EQ(r.message(), c.message);
    }
  }
  // None of the refused requests marked or deleted the message.
  EXPECT_TRUE(Unread("alice", mine));
  EXPECT_EQ(ListedIds("alice"), std::vector<int32_t>{mine});
}

TEST_P(MessageHandlerDBTest, RefusalsCarryTheirTexts) {
  struct Case {
    const char* verb;
    const char* path;
    const char* body;
    int status;
    // Null where only the status is checked, as for the gateway's own type error.
    const char* message;
  } cases[] = {
      {"GET", "messages", "", 400, "invalid ListMessagesRequest.PageSize: value must be greater than or equal to 1"},
      {"GET", "messages?page=-1&unreadCount=true", "", 400,
       "invalid ListMessagesRequest.Page: value must be greater than or equal to 0; "
       "invalid ListMessagesRequest.PageSize: value must be greater than or equal to 1"},
      {"GET", "messages/-1", "", 400, "invalid GetMessageRequest.Id: value must be greater than or equal to 0"},
      {"GET", "messages/toggle-unread?id=-2", "", 400,
       "invalid ToggleUnreadMessageRequest.Id: value must be greater than or equal to 0"},
      {"GET", "messages/abc", "", 400, nullptr},  // the gateway's type mismatch, before the handler
      {"POST", "messages/delete", "", 400, "Code: MS001, Message: , Detail: not found message ids"},
      {"POST", "read-messages", R"({"all":false})", 400, "Code: MS001, Message: , Detail: not found message ids"},
      {"GET", "messages/777", "", 404, "Code: MS002, Message: , Detail: not found message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + " " + c.path);
    // The caller has a good token throughout, so each refusal comes from the request itself. Where
    // two fields are broken, both texts are expected, joined by "; " in field order; where a field
    // rule is not involved, the text carries the code MS001 or MS002.
    Reply r = As("alice", c.verb, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.message) {
      EXPECT_EQ(r.message(), c.message);
    }
  }
}

TEST_P(MessageHandlerDBTest, ListsAndMessagesAsTheConsoleReadsThem) {
  const int32_t first = Publish("alice", "disk full");
  const int32_t second = Publish("alice", "quota");
  // Marked through the store, so this test does not depend on the read-messages route. One message
  // is now read and one unread.
  ASSERT_TRUE(store_->SetReadMessages(Context::Background(), {first}, false, "alice"));

  // The query takes the schema's spelling page_size as well as the pageSize used elsewhere. Page 0
  // is answered with the first page.
  Reply page = As("alice", "GET", "messages?page=0&page_size=1");
  ASSERT_EQ(page.status, 200) << page.body;
  json body = page.Json();
  EXPECT_EQ(body["pagination"], json::parse(R"({"total":2,"page":0,"pageSize":1})"));
  ASSERT_EQ(body["items"].size(), 1u);
  const json item = body["items"][0];
  // The newest message comes first, so a page of one holds the second message, while the total
  // still counts both.
  EXPECT_EQ(item["id"], second);
  EXPECT_EQ(item["read"], "unread");
  EXPECT_EQ(item["type"], "alert");
  EXPECT_EQ(item["message"], "body");
  // The store sets the creation time itself, so only the UTC ending can be compared here; the full
  // form is covered by the conversion test further down.
  EXPECT_TRUE(item["createdAt"].get<std::string>().ends_with(" +0000 UTC")) << item;
  // The filter is given by its enum name here and by its number in the next request.
  EXPECT_EQ(As("alice", "GET", "messages?read=read&pageSize=5").Json()["items"][0]["read"], "read");

  Reply count = As("alice", "GET", "messages?unreadCount=true&search=zzz&read=1&pageSize=1");
  // With unreadCount set the answer has no items, and the total is the number of unread messages:
  // 1, although the search text matches nothing and the filter asks for read ones.
  EXPECT_EQ(count.Json(), json::parse(R"({"items":[],"pagination":{"total":1,"page":0,"pageSize":1}})"));

  // Past the last unread message: no message and no error.
  Reply none = As("alice", "GET", "messages/toggle-unread?id=" + std::to_string(second) + "&next=true");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, R"({"message":null})");
  // Reading one does not mark it read.
  EXPECT_EQ(As("alice", "GET", "messages/" + std::to_string(second)).Json()["message"]["read"], "unread");
  // The same check against the store, so the "unread" in the reply is not just what the handler
  // says.
  EXPECT_TRUE(Unread("alice", second));
}

TEST_P(MessageHandlerDBTest, DirectGrpcCallsAreConfinedToo) {
  Publish("alice", "a");
  const int32_t b = Publish("bob", "b");
  // With bob's message read and alice's unread, the single entry expected below can be told apart
  // by its id as well as by its state.
  ASSERT_TRUE(store_->SetReadMessages(Context::Background(), {b}, false, "bob"));
  auto stub = mp::Message::NewStub(server_.Channel());
  grpc::ClientContext call;
  call.AddMetadata("authorization", "Bearer " + MessageTokenOf("bob"));
  mp::ListMessagesRequest req;
  req.set_page_size(10);
  // A client over gRPC can send a number the enum does not define; the handler passes it on as an
  // integer.
  req.set_read(static_cast<mp::ReadType>(7));  // no such filter: everything of the caller's
  mp::ListMessagesResponse resp;
  auto status = stub->ListMessages(&call, req, &resp);
  ASSERT_TRUE(status.ok()) << status.error_message();
  // Alice has a message too, so one entry shows that the token confines the list on this path as
  // it does over REST.
  ASSERT_EQ(resp.items_size(), 1);
  EXPECT_EQ(resp.items(0).id(), b);
  EXPECT_EQ(resp.items(0).read(), mp::read);

  // A ClientContext serves a single call, so the second call needs its own; this one carries no
  // authorization metadata.
  grpc::ClientContext anonymous;
  EXPECT_EQ(stub->ListMessages(&anonymous, req, &resp).error_code(), grpc::StatusCode::UNAUTHENTICATED);
}

TEST_P(MessageHandlerDBTest, TheSystemMessageShowsWithinItsWindowOnly) {
  const int64_t start = 1714521600;  // 2024-05-01T00:00:00Z
  const int64_t end = 1714608000;    // 2024-05-02T00:00:00Z
  // The zones are worth working out: 08:00:00+08:00 is 00:00:00Z, exactly the start, and that
  // window is one second long. 16:00:01-08:00 on the day before is 00:00:01Z, one second after the
  // clock, so nothing is shown yet. A start at 00:00:00.9Z loses its fraction and so already
  // counts at 00:00:00.
  struct Case {
    const char* name;
    std::optional<domain::SystemMessage> notice;
    int64_t now;
    int status;
    const char* body;  // or the error message
  } cases[] = {
      {"none", std::nullopt, start, 200, R"({"message":"","show":false})"},
      {"at start", domain::SystemMessage{"maintenance", "2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z"}, start, 200,
       R"({"message":"maintenance","show":true})"},
      {"a second before", domain::SystemMessage{"maintenance", "2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z"},
       start - 1, 200, R"({"message":"maintenance","show":false})"},
      {"at end", domain::SystemMessage{"maintenance", "2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z"}, end, 200,
       R"({"message":"maintenance","show":false})"},
      {"last second", domain::SystemMessage{"maintenance", "2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z"}, end - 1,
       200, R"({"message":"maintenance","show":true})"},
      {"offset zone", domain::SystemMessage{"m", "2024-05-01T08:00:00+08:00", "2024-05-01T08:00:01+08:00"}, start,
       200, R"({"message":"m","show":true})"},
      {"fraction rounds down", domain::SystemMessage{"m", "2024-05-01T00:00:00.9Z", "2024-05-02T00:00:00Z"}, start,
       200, R"({"message":"m","show":true})"},
      // Past the end of the system clock's range (2262).
      {"far end", domain::SystemMessage{"m", "2024-05-01T00:00:00Z", "2999-01-01T00:00:00+08:00"}, start, 200,
       R"({"message":"m","show":true})"},
      {"far start", domain::SystemMessage{"m", "2999-01-01T00:00:00-08:00", "3000-01-01T00:00:00Z"}, start, 200,
       R"({"message":"m","show":false})"},
      {"western zone", domain::SystemMessage{"m", "2024-04-30T16:00:01-08:00", "2024-05-02T00:00:00Z"}, start, 200,
       R"({"message":"m","show":false})"},
      {"empty text", domain::SystemMessage{"", "2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z"}, start, 200,
       R"({"message":"","show":false})"},
      {"bad end", domain::SystemMessage{"m", "2024-05-01T00:00:00Z", "2024-13-01T00:00:00Z"}, start, 500,
       R"(parsing time "2024-13-01T00:00:00Z": month out of range)"},
      {"bad start", domain::SystemMessage{"m", "soon", "2024-05-02T00:00:00Z"}, start, 500, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both are read while the request is served, so they have to be set before the call; the one
    // handler serves every case.
    config_->notice = c.notice;
    now_ = c.now;
    // Any caller, also one without a token.
    Reply r = server_.Call("GET", "messages/system/system-message", "", "");
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body);
    } else {
      // 13 is gRPC's number for Internal. The case with a null text is checked by this code alone.
      EXPECT_TRUE(r.body.starts_with(R"({"code":13,)")) << r.body;
      if (c.body) {
        EXPECT_EQ(r.message(), c.body);
      }
    }
  }
}

TEST(MessageInfoConversion, CreatedAtInTheDefaultTimeForm) {
  // The fraction loses its trailing zeros and goes away with its dot at a whole second: 500000000
  // ns prints as ".5", 123000000 as ".123" and 0 as nothing.
  struct Case {
    int64_t sec;
    int64_t nsec;
    const char* want;
  } cases[] = {
      {1714984212, 0, "2024-05-06 08:30:12 +0000 UTC"},
      {1714984212, 500000000, "2024-05-06 08:30:12.5 +0000 UTC"},
      {1714984212, 123000000, "2024-05-06 08:30:12.123 +0000 UTC"},
  };
  for (const auto& c : cases) {
    // ReadAt is not given and so is empty, which makes the first conversion unread.
    domain::Message m{.ID = 3, .Subject = "s"};
    m.CreatedAt = types::Time::Unix(c.sec, c.nsec);
    mp::MessageInfo out;
    message_internal::transMessage(m, &out);
    EXPECT_EQ(out.created_at(), c.want);
    EXPECT_EQ(out.read(), mp::unread);
    m.ReadAt = types::Time::Unix(c.sec, 0);
    // Converts into the same object again, so the state must be overwritten and not merely set on
    // a new message.
    message_internal::transMessage(m, &out);
    EXPECT_EQ(out.read(), mp::read);
  }
}

// Runs every TEST_P above once for each engine, with the engine in the test's name. The conversion
// test is a plain TEST and runs once, without a database.
INSTANTIATE_TEST_SUITE_P(Engines, MessageHandlerDBTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<testsupport::Engine>>);

}  // namespace
}  // namespace orvane::apiserver::handler
