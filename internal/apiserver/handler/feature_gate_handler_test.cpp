// The feature-gate API through both doors: REST (bound in process, public)
// and direct gRPC, with the direct-call authorization of the API server on,
// over the real store built from a configuration.
#include "internal/apiserver/handler/feature_gate_handler.h"

#include "api/protogen/v1alpha1/featuregate/featuregate.grpc.pb.h"
#include "internal/apiserver/handler/served_handler_test_support.h"
#include "internal/repository/feature_gate_mem.h"
#include "internal/service/feature_gate_service.h"

namespace orvane::apiserver::handler::testing {
namespace {

namespace fg = ::v1alpha1::feature_gate;
constexpr char kFeatureGateRoute[] = "feature-gate";  // below /apis/orvane.io/v1alpha1/

// Fails each listing with a fixed text, so that a test can follow this text out through both
// doors.
class FailingGates : public domain::IFeatureGateService {
 public:
  bool CheckFeatureGateEnabled(domain::FeatureGateID) override { return false; }
  Result<domain::ListFeatureGatesResponse> ListFeatureGates() override { return Fail("gates unavailable"); }
};

// One running server per test, over the given service. Members are destroyed in reverse order, so
// the server goes before the verifier and the grants it works with; keep it declared last.
struct Served {
  NiceMock<MockAuthzVerify> verify;
  Grants grants;  // nobody holds anything
  ServedHandler server;

  explicit Served(std::shared_ptr<domain::IFeatureGateService> service) {
    WireVerifier(verify, grants);
    // The verifier is a member of this struct, so its shared_ptr gets a deleter that does nothing.
    // The default one would call delete on memory that was never allocated by itself.
    auto r = server.Start(std::make_shared<FeatureGateHandler>(std::move(service)),
                          std::shared_ptr<domain::IAuthzVerifyService>(&verify, [](auto*) {}));
    // The text is streamed only when the check fails, so error() is not read on a good result.
    EXPECT_TRUE(r) << r.error().text();
  }
  // Sends no metadata and thus no token. The ClientContext is made anew for each call, since gRPC
  // does not let one serve two calls.
  grpc::Status Direct(fg::ListFeatureGatesResponse& out) {
    grpc::ClientContext call;
    return fg::FeatureGate::NewStub(server.Channel())->ListFeatureGates(&call, fg::ListFeatureGatesRequest(), &out);
  }
};

// The real service over the real store. The gate names and the certify switch are separate
// settings, so a test can set one without the other.
std::shared_ptr<domain::IFeatureGateService> GatesOf(std::vector<std::string> names, bool userCertify) {
  config::Config conf;
  conf.featureGates = std::move(names);
  conf.userCertify.enabled = userCertify;
  return std::make_shared<service::FeatureGateService>(repository::NewFeatureGateRepository(conf));
}

TEST(FeatureGateHandler, AnyCallerListsTheGatesByNameOverRestAndGrpc) {
  Served served(GatesOf({"IsCSP"}, false));
  EXPECT_EQ(served.server.methods().ServiceMethods("v1alpha1.feature_gate.FeatureGate").size(), 1u);

  for (std::string caller : {"", "alice"}) {
    SCOPED_TRACE(caller.empty() ? "no token" : caller);
    Reply r = served.server.Call("GET", kFeatureGateRoute, "", caller);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Json(), json::parse(R"({"items":[
      {"id":"IsCSP","description":"CSP Feature Gate","enabled":true},
      {"id":"UserCertify","description":"User Certify Feature Gate","enabled":false}]})"));
  }

  // A direct call without a token gets the REST route's decision: allowed.
  fg::ListFeatureGatesResponse out;
  auto status = served.Direct(out);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(out.items_size(), 2);
  // The direct answer carries enum values where the JSON above shows their names; the order is the
  // same.
  EXPECT_EQ(out.items(0).id(), fg::IsCSP);
  EXPECT_TRUE(out.items(0).enabled());
  EXPECT_EQ(out.items(1).id(), fg::UserCertify);
  EXPECT_FALSE(out.items(1).enabled());
}

TEST(FeatureGateHandler, NothingConfiguredListsBothDisabled) {
  // The certify switch is on while no gate is named, and both gates are still expected off: the
  // switch alone does not enable UserCertify.
  Served served(GatesOf({}, true));
  Reply r = served.server.Call("GET", kFeatureGateRoute, "", "");
  ASSERT_EQ(r.status, 200) << r.body;
  for (const auto& item : r.Json()["items"]) EXPECT_FALSE(item["enabled"].get<bool>()) << item.dump();
  // The loop above would also pass on an empty list; this count proves that both gates were
  // listed.
  EXPECT_EQ(r.Json()["items"].size(), 2u);
}

TEST(FeatureGateHandler, AFailingServiceIsInvalidArgumentWithItsText) {
  Served served(std::make_shared<FailingGates>());
  Reply r = served.server.Call("GET", kFeatureGateRoute, "", "");
  // InvalidArgument reaches a REST caller as HTTP 400, and the direct caller below as the gRPC
  // code itself.
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.message(), "gates unavailable");
  fg::ListFeatureGatesResponse out;
  auto status = served.Direct(out);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(), "gates unavailable");
}

}  // namespace
}  // namespace orvane::apiserver::handler::testing
