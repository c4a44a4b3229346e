// The installed-product list served as the API server serves it (REST in
// process, gRPC through the server), over the real list service fed with
// objects, a user service fake, and bearer tokens signed by a test realm key.
#include "internal/apiserver/handler/qproduct_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/protogen/v1alpha1/qproduct/qproduct.grpc.pb.h"
#include "internal/apiserver/handler/served_handler_test_support.h"
#include "internal/apiserver/handler/user_service_mock_test_support.h"
#include "internal/apiserver/handler/realm_keys_test_support.h"
#include "internal/infra/log/capture_stderr.h"
#include "internal/infra/utils/token_verifier.h"
#include "internal/service/qproduct_service.h"
#include "pkg/jwt/jwt.h"

namespace orvane::apiserver::handler {
namespace {

using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;
using json = nlohmann::json;

using testing::kNow;
using testing::kRealm;
using testing::RealmKey;
using testing::RealmKeys;

// A verified token of the user with this id.
std::string ProductTokenOf(const std::string& uid) {
  // The id serves as subject and as user name alike; "u-gone" is a well signed token too, and
  // fails later, at the user look-up.
  json claims{{"iss", kRealm}, {"exp", kNow + 3600}, {"iat", kNow - 10},
              {"typ", "ID"},  {"sub", uid},         {"preferred_username", uid}};
  return *jwt::SignRS256(claims.dump(), RealmKey(), "realm-1");
}

using testing::MockUserService;

// A service whose answer the test sets.
class FixedQProducts : public domain::IQProductService {
 public:
  // Ignores the registration flag, so the answer depends on `answer` alone.
  Result<std::shared_ptr<const domain::QProductList>> ListQProducts(const Context&, bool) override { return answer; }
  // Starts as an empty list and not as a null pointer, because the handler dereferences it.
  Result<std::shared_ptr<const domain::QProductList>> answer = std::make_shared<const domain::QProductList>();
};

// An installed product with two proxies, one for its entry page and one for its assets: "bare"
// gives the prefixes "/bare" and "/bare/ui", which come back as url and uiAssetsUrl.
std::shared_ptr<crd::v1alpha1::QProductProxy> Installed(const std::string& qproduct) {
  auto o = std::make_shared<crd::v1alpha1::QProductProxy>();
  o->ObjectMeta["name"] = qproduct;
  // The name is pasted into the JSON text unescaped, so it must not hold quotes or backslashes.
  o->Spec = json::parse(R"({"qproduct":")" + qproduct + R"(","proxies":[
      {"labels":{"kind":"UIEntry"},"match":{"uri":{"prefix":"/)" + qproduct + R"("}}},
      {"labels":{"kind":"UIAssets"},"match":{"uri":{"prefix":"/)" + qproduct + R"(/ui"}}}]})")
                .get<crd::v1alpha1::QProductProxySpec>();
  return o;
}

// Parses a navigator from JSON. The object's name is copied from the spec's "qproduct", so the
// spec has to be filled first.
std::shared_ptr<crd::v1alpha1::QProductNavigator> Nav(const std::string& spec) {
  auto o = std::make_shared<crd::v1alpha1::QProductNavigator>();
  o->Spec = json::parse(spec).get<crd::v1alpha1::QProductNavigatorSpec>();
  o->ObjectMeta["name"] = o->Spec.QProduct;
  return o;
}

// "id" of each listed module, joined by " ".
std::string Ids(const testing::Reply& reply) {
  std::string out;
  // Held in a variable because the loop refers into it; looping over `reply.Json()["data"]`
  // directly could leave a reference into a destroyed temporary.
  const json body = reply.Json();
  for (const auto& q : body["data"]) out += (out.empty() ? "" : " ") + q["id"].get<std::string>();
  return out;
}

class QProductHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    utils::SetTokenVerifier(
        std::make_shared<utils::TokenVerifier>(nullptr, std::make_shared<RealmKeys>(), [] { return kNow; }));
    // The real list service over two fixed sources: three navigators and four installed products.
    // "bare" has no navigator, which is why it is listed last and without a title, while the
    // others appear by falling order: lodmir 9, tamsu 3, orvane 1.
    auto list = std::make_shared<service::QProductMemService>(
        [] {
          return Result<service::qproductlist::Navigators>(service::qproductlist::Navigators{
              Nav(R"({"name":"Orvane","qproduct":"orvane","order":1,"positionType":"normal",
                     "localizedName":{"zh-CN":"平台","en-US":"Platform"}})"),
              Nav(R"({"name":"Containers","qproduct":"lodmir","order":9,"positionType":"normal",
                     "localizedName":{"zh-CN":"容器","en-US":""}})"),
              Nav(R"({"name":"Mesh","qproduct":"tamsu","order":3,"positionType":"shortcut-left"})"),
          });
        },
        [] {
          return Result<service::qproductlist::Proxies>(
              service::qproductlist::Proxies{Installed("orvane"), Installed("lodmir"), Installed("tamsu"),
                                             Installed("bare")});
        });
    // Fills the list by hand before the server starts, so the first request already finds it.
    list->refresh();
    users_ = std::make_shared<NiceMock<MockUserService>>();
    // IsRegistration keeps its default here; the second user differs by setting it.
    domain::User ordinary{.ID = "u-ordinary"};
    domain::User registered{.ID = "u-registered", .IsRegistration = true};
    ON_CALL(*users_, GetUser(_, "u-ordinary")).WillByDefault(Return(ordinary));
    ON_CALL(*users_, GetUser(_, "u-registered")).WillByDefault(Return(registered));
    // A look-up error, not a user with empty fields, to reach the logging branch of the handler.
    ON_CALL(*users_, GetUser(_, "u-gone"))
        .WillByDefault(Return(Result<domain::User>(Fail(R"(404 Not Found: {"error":"User not found"})"))));
    handler_ = std::make_shared<QProductHandler>(list, users_);
    ASSERT_TRUE(server_.Start(handler_));
  }
  void TearDown() override { utils::SetTokenVerifier(nullptr); }

  testing::Reply List(const http::Headers& headers) const {
    return server_.CallWithHeaders("GET", "qproducts", "", headers);
  }

  std::shared_ptr<NiceMock<MockUserService>> users_;
  std::shared_ptr<QProductHandler> handler_;
  testing::ServedHandler server_;
};

TEST_F(QProductHandlerTest, ASelfRegisteredUserSeesTheOwnModuleAndShortcutsEveryoneElseAll) {
  struct Case {
    std::string name, authorization, ids, log;
  };
  // The second and third rows both name the self-registered user, once without a signature and
  // once under the "Basic" scheme. Both get all four modules, so neither was taken as proof of who
  // calls. With a proper bearer token the same user gets "tamsu orvane": the shortcut module and
  // the own one.
  const std::vector<Case> cases = {
      {"no token", "", "lodmir tamsu orvane bare", ""},
      {"an unverified token", "Bearer u-registered", "lodmir tamsu orvane bare", ""},
      {"not a bearer token", "Basic " + ProductTokenOf("u-registered"), "lodmir tamsu orvane bare", ""},
      {"an ordinary user", "Bearer " + ProductTokenOf("u-ordinary"), "lodmir tamsu orvane bare", ""},
      {"a self-registered user", "Bearer " + ProductTokenOf("u-registered"), "tamsu orvane", ""},
      {"a user that cannot be read", "Bearer " + ProductTokenOf("u-gone"), "lodmir tamsu orvane bare",
       R"(fail to get user: 404 Not Found: {"error":"User not found"})"},
  };
  for (const auto& c : cases) {
    http::Headers headers;
    // Without a value the header is left out altogether, so "no token" isn't tested as an empty
    // header.
    if (!c.authorization.empty()) headers.Set("Authorization", c.authorization);
    // Captures just this one request, so a line logged for one case can't satisfy another; stderr
    // is restored before the checks run.
    log::testing::CaptureStderr captured;
    auto reply = List(headers);
    captured.Restore();
    EXPECT_EQ(reply.status, 200) << c.name << ": " << reply.body;
    EXPECT_EQ(Ids(reply), c.ids) << c.name;
    if (c.log.empty()) {
      // Looks for the phrase instead of demanding silence, as other log lines may appear.
      EXPECT_EQ(captured.Text().find("fail to get user"), std::string::npos) << c.name << ": " << captured.Text();
    } else {
      EXPECT_NE(captured.Text().find(c.log), std::string::npos) << c.name << ": " << captured.Text();
    }
  }
}

TEST_F(QProductHandlerTest, TitlesFollowTheRequestLanguage) {
  struct Case {
    std::string language;
    std::vector<std::string> titles;  // lodmir, tamsu, orvane, bare
  };
  // The four modules cover the fallbacks: lodmir has an empty English text, tamsu no localized
  // names, orvane both languages, bare no navigator. French has no text of its own and ends at the
  // English one ("Platform"), while zh-TW takes the zh-CN texts.
  for (const auto& c : std::vector<Case>{
           {"", {"Containers", "Mesh", "Orvane", ""}},            // none named: the navigator's name
           {"en-US", {"Containers", "Mesh", "Platform", ""}},     // an empty English text: the name
           {"en", {"Containers", "Mesh", "Platform", ""}},
           {"fr-FR,fr;q=0.9", {"Containers", "Mesh", "Platform", ""}},
           {"zh-CN,zh;q=0.9,en;q=0.8", {"容器", "Mesh", "平台", ""}},
           {"zh-TW", {"容器", "Mesh", "平台", ""}},
       }) {
    http::Headers headers;
    if (!c.language.empty()) headers.Set("Accept-Language", c.language);
    auto reply = List(headers);
    ASSERT_EQ(reply.status, 200) << reply.body;
    std::vector<std::string> titles;
    const json body = reply.Json();
    for (const auto& q : body["data"]) titles.push_back(q["title"]);
    EXPECT_EQ(titles, c.titles) << c.language;
  }
}

TEST_F(QProductHandlerTest, EveryMemberIsWrittenAndGrpcCallersGetTheSameList) {
  auto reply = List({});
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Index 3 is "bare", the last of four. Its empty title must still be written as "", though JSON
  // output of protobuf messages leaves out default values unless told otherwise.
  EXPECT_EQ(reply.Json()["data"][3],
            json::parse(R"({"id":"bare","title":"","url":"/bare","uiAssetsUrl":"/bare/ui"})"));

  auto stub = qproductpb::QProducts::NewStub(server_.Channel());
  // The expected count also tells the two lists apart: 4 for a call without a token, 2 for the
  // self-registered user.
  for (const auto& [uid, count] : std::vector<std::pair<std::string, int>>{{"", 4}, {"u-registered", 2}}) {
    grpc::ClientContext call;
    if (!uid.empty()) call.AddMetadata("authorization", "Bearer " + ProductTokenOf(uid));
    qproductpb::ListQProductsResponse resp;
    auto status = stub->ListQProducts(&call, {}, &resp);
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(resp.data_size(), count) << uid;
    // The last entry is "bare" in the full list and "orvane" in the short one, so orvane sits at
    // index 2 of four or index 1 of two.
    EXPECT_EQ(resp.data(count - 1).id(), count == 4 ? "bare" : "orvane");
    // Without the language metadata a direct call gets the navigators' names.
    EXPECT_EQ(resp.data(count == 4 ? 2 : 1).title(), "Orvane");
  }
}

TEST(QProductHandler, AnEmptyListAndAServiceFailure) {
  auto fixed = std::make_shared<FixedQProducts>();
  // Without a user service the handler must still answer, treating the caller as ordinary.
  auto handler = std::make_shared<QProductHandler>(fixed, nullptr);
  testing::ServedHandler server;
  ASSERT_TRUE(server.Start(handler));

  auto reply = server.Call("GET", "qproducts", "", "");
  EXPECT_EQ(reply.status, 200);
  // An empty list is written as an empty array and not left out.
  EXPECT_EQ(reply.Json(), json::parse(R"({"data":[]})"));

  // The handler shares this object, so the new answer applies to the next request without a
  // restart. Its text then comes back with status 400, the REST form of InvalidArgument.
  fixed->answer = Fail("the list is broken");
  reply = server.Call("GET", "qproducts", "", "");
  EXPECT_EQ(reply.status, 400) << reply.body;
  EXPECT_EQ(reply.message(), "the list is broken");
}

}  // namespace
}  // namespace orvane::apiserver::handler
