// In-app messages on a running system: a product module's caller (here the
// administrator, whose Admin role holds every platform permission) publishes
// to a user; the user lists, counts, reads, steps through, marks read and
// deletes them over REST with their own token, and sees the system message
// while its window is open; a second publish of one uid stores nothing; an
// anonymous or unprivileged publisher is refused; one user never reaches
// another's messages.
#include "test/e2e/system_fixture.h"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;

// One controller-manager reconcile and one snapshot build.
constexpr auto kMessageRefresh = 30s;
constexpr char kMessageConfigs[] = "/apis/orvane.io/v1alpha1/orvaneconfigs";

class MessageE2E : public SystemFixture {
 protected:
  Reply Publish(const std::string& token, const Json& body) {
    return Send("POST", Api("publish/messages"), body.dump(), token);
  }
  static Json Message(const std::string& user, const std::string& subject, const std::string& uid = "") {
    Json m = {{"userId", user}, {"type", "alert"}, {"subject", subject}, {"message", "about " + subject}};
    if (!uid.empty()) m["messageUid"] = uid;
    return m;
  }
  std::vector<int> Ids(const std::string& token, const std::string& query = "pageSize=50") {
    Reply r = Send("GET", Api("messages?" + query), "", token);
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<int> ids;
    for (const auto& m : r.json().value("items", Json::array())) ids.push_back(m.value("id", 0));
    return ids;
  }
};

TEST_F(MessageE2E, PublishedMessagesReachOnlyTheirUserWhoReadsAndClearsThem) {
  StartSystem();
  if (HasFatalFailure()) return;
  const std::string admin = AdminToken();
  const std::string annId = CreateUser("ann-msg");
  const std::string benId = CreateUser("ben-msg");
  const std::string ann = UserToken("ann-msg");
  const std::string ben = UserToken("ben-msg");

  // Refused: no token, and a user without the publishing permission.
  Reply anonymous = Publish("", Message(annId, "spoofed"));
  EXPECT_EQ(anonymous.status, 401) << anonymous.body;
  Reply unprivileged = Publish(ben, Message(annId, "spoofed"));
  EXPECT_EQ(unprivileged.status, 403) << unprivileged.body;

  // The administrator's grant reaches the snapshot, then publishing works; a
  // retried publish of the same uid is harmless.
  ASSERT_TRUE(Eventually([&] { return Publish(admin, Message(annId, "disk full", "uid-disk")).status == 200; },
                         kMessageRefresh))
      << api_.Log();
  Reply again = Publish(admin, Message(annId, "disk full (again)", "uid-disk"));
  EXPECT_EQ(again.status, 200) << again.body;
  ASSERT_EQ(Publish(admin, Message(annId, "quota low")).status, 200);
  ASSERT_EQ(Publish(admin, Message(benId, "ben's notice", "uid-disk")).status, 200);  // another recipient
  Reply nobody = Publish(admin, Message("00000000-0000-4000-8000-00000000dead", "lost"));
  EXPECT_EQ(nobody.status, 400) << nobody.body;
  EXPECT_NE(nobody.json().value("message", "").find("invalid user: "), std::string::npos) << nobody.body;
  EXPECT_EQ(*db_->QueryText("SELECT COUNT(*) FROM messages"), "3");

  // Ann's inbox: two messages, newest first, both unread.
  Reply list = Send("GET", Api("messages?page=1&pageSize=10"), "", ann);
  ASSERT_EQ(list.status, 200) << list.body;
  Json items = list.json()["items"];
  ASSERT_EQ(items.size(), 2u) << list.body;
  EXPECT_EQ(items[0]["subject"], "quota low");
  EXPECT_EQ(items[1]["subject"], "disk full");  // the first publish of the uid is the one kept
  EXPECT_EQ(items[0]["read"], "unread");
  EXPECT_EQ(list.json()["pagination"], Json::parse(R"({"total":2,"page":1,"pageSize":10})"));
  const int quota = items[0]["id"], disk = items[1]["id"];
  EXPECT_EQ(Send("GET", Api("messages/count"), "", ann).json(),
            Json::parse(R"({"total":2,"readTotal":0,"unreadTotal":2})"));

  // Ben cannot see, mark or delete Ann's messages.
  const std::vector<int> benIds = Ids(ben);
  ASSERT_EQ(benIds.size(), 1u);
  EXPECT_EQ(Send("GET", Api("messages/" + std::to_string(disk)), "", ben).status, 404);
  EXPECT_EQ(Send("POST", Api("read-messages"), Json{{"ids", {disk, quota}}}.dump(), ben).status, 200);
  EXPECT_EQ(Send("POST", Api("messages/delete"), Json{{"ids", {disk, quota}}}.dump(), ben).status, 200);
  EXPECT_EQ(Send("GET", Api("messages/count"), "", ann).json()["unreadTotal"], 2);

  // Ann reads one (reading does not mark it), steps to the other, marks it.
  Reply one = Send("GET", Api("messages/" + std::to_string(disk)), "", ann);
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.json()["message"]["message"], "about disk full");
  Reply next = Send("GET", Api("messages/toggle-unread?id=" + std::to_string(disk) + "&next=true"), "", ann);
  EXPECT_EQ(next.json()["message"]["id"], quota);
  EXPECT_EQ(Send("POST", Api("read-messages"), Json{{"ids", {disk}}}.dump(), ann).body, "{}");
  EXPECT_EQ(Send("GET", Api("messages/count"), "", ann).json(),
            Json::parse(R"({"total":2,"readTotal":1,"unreadTotal":1})"));
  EXPECT_EQ(Ids(ann, "read=unread&pageSize=5"), std::vector<int>{quota});
  EXPECT_EQ(Send("GET", Api("messages?unreadCount=true&pageSize=1"), "", ann).json()["pagination"]["total"], 1);

  // Ann deletes one; ben's message with the same uid stays.
  EXPECT_EQ(Send("POST", Api("messages/delete"), Json{{"ids", {disk}}}.dump(), ann).status, 200);
  EXPECT_EQ(Ids(ann), std::vector<int>{quota});
  EXPECT_EQ(Ids(ben), benIds);

  // Without a token the inbox answers nothing.
  EXPECT_EQ(Send("GET", Api("messages?pageSize=10")).status, 401);
}

TEST_F(MessageE2E, TheSystemMessageShowsWhileItsWindowIsOpen) {
  StartSystem(false);
  if (HasFatalFailure()) return;
  const std::string token = AdminToken();
  Reply none = Send("GET", Api("messages/system/system-message"), "", token);
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.body, R"({"message":"","show":false})");

  Json notice = {{"apiVersion", "orvane.io/v1alpha1"},
                 {"kind", "OrvaneConfig"},
                 {"metadata", {{"name", "system-message"}}},
                 {"spec",
                  {{"message", "upgrade tonight"},
                   {"start", "2000-01-01T00:00:00Z"},
                   {"end", "2999-01-01T00:00:00+08:00"}}}};
  const int created = KubeCreate(kMessageConfigs, notice).status;
  ASSERT_TRUE(created == 200 || created == 201) << created;
  ASSERT_TRUE(Eventually(
      [&] {
        return Send("GET", Api("messages/system/system-message"), "", token).body ==
               R"({"message":"upgrade tonight","show":true})";
      },
      kMessageRefresh))
      << Send("GET", Api("messages/system/system-message"), "", token).body;

  // A closed window still answers the text.
  Reply got = Send("GET", Kube(std::string(kMessageConfigs) + "/system-message"));
  ASSERT_EQ(got.status, 200) << got.body;
  Json obj = got.json();
  obj["spec"]["end"] = "2001-01-01T00:00:00Z";
  ASSERT_EQ(Send("PUT", Kube(std::string(kMessageConfigs) + "/system-message"), obj.dump()).status, 200);
  EXPECT_TRUE(Eventually(
      [&] {
        return Send("GET", Api("messages/system/system-message"), "", token).body ==
               R"({"message":"upgrade tonight","show":false})";
      },
      kMessageRefresh));
}

}  // namespace
}  // namespace orvane::e2e
