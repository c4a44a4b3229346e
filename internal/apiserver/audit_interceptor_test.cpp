// The audit interceptor inside the API server's unary chain (error
// translation and the failure guard outside it): which calls are recorded,
// with what status, the resource named before the handler runs, and the
// call's own result passed on unchanged.
#include "internal/apiserver/audit_interceptor.h"

#include <gtest/gtest.h>

#include <mutex>

#include "api/protogen/v1alpha1/role/role.pb.h"
#include "api/protogen/v1alpha1/user/user.pb.h"
#include "internal/apiserver/interceptors.h"
#include "internal/infra/errs/i18n_error.h"
#include "internal/infra/i18n/bundle.h"
#include "pkg/base/metadata.h"
#include "pkg/rpc/status.h"

namespace orvane::apiserver {
namespace audit_interceptor_test {
namespace {

namespace at = auditsdk::v1alpha1::types;

// Keeps each event together with the x-real-ip value of the context it arrived with. A context
// without metadata adds an empty string, so every write appends one entry to both vectors.
class RecordingAudit : public at::AuditInterface {
 public:
  void CloseAudit() override {}
  void WriteAudit(const Context& ctx, at::Audit event) override {
    std::lock_guard l(mu);
    const auto* md = ctx.Value<IncomingMetadata>();
    addresses.push_back(md ? md->md.First("x-real-ip") : "");
    events.push_back(std::move(event));
  }
  std::mutex mu;
  std::vector<at::Audit> events;
  std::vector<std::string> addresses;
};

// Builds the interceptor over a real manager, with a map of users behind the one look-up it needs.
// The resolver and the test bodies share that map, hence the mutex.
class AuditInterceptorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { i18n::InitBundle("."); }
  void SetUp() override {
    audit::AuditLookups lookups;
    // Reads users_ at the moment of the call, so a test that erases an entry changes what the next
    // resolution finds.
    lookups.GetUser = [this](const Context&, const std::string& id) -> Result<domain::User> {
      std::lock_guard l(usersMu_);
      auto it = users_.find(id);
      if (it == users_.end()) return Fail("404 Not Found: user");
      domain::User u;
      u.ID = id;
      u.Name = it->second;
      return u;
    };
    auto manager = std::make_shared<audit::AuditManager>();
    // The other look-ups stay empty; the recorded calls in these tests go to the Role builder,
    // which takes none, and to the Users builder.
    manager->Regist(lookups);
    // Listed from the outside in. The audit step therefore sees an error before it is translated,
    // and an exception leaves the audit step before the recovery step turns it into a status.
    chain_ = {GRPCErrorsI18n(), rpc::RecoveryInterceptor(), AuditInterceptor(manager, audit_)};
  }

  // Runs one call through the whole chain with a fixed client address in the metadata, which the
  // recorder later reads back from the context.
  Result<rpc::MessagePtr> Call(const std::string& method, const rpc::Message& req, const rpc::UnaryHandler& handler) {
    IncomingMetadata md;
    md.md.Append("x-real-ip", "192.0.2.7");
    const Context ctx = Context::Background().WithValue(std::move(md));
    return rpc::InvokeChain(chain_, ctx, req, rpc::UnaryServerInfo{method, true}, handler);
  }
  // The reply type is chosen only because it has a name field; it need not match the method being
  // called.
  static rpc::UnaryHandler Answer(std::string name) {
    return [name](const Context&, const rpc::Message&) -> Result<rpc::MessagePtr> {
      auto resp = std::make_unique<::v1alpha1::role::DeleteRoleRequest>();
      resp->set_name(name);
      return rpc::MessagePtr(std::move(resp));
    };
  }
  // The error is held by value and copied out on each run, so the handler can be called more than
  // once.
  static rpc::UnaryHandler Refuse(Error err) {
    return [err](const Context&, const rpc::Message&) -> Result<rpc::MessagePtr> { return Fail(err); };
  }

  std::shared_ptr<RecordingAudit> audit_ = std::make_shared<RecordingAudit>();
  std::vector<rpc::UnaryInterceptor> chain_;
  std::mutex usersMu_;
  std::map<std::string, std::string> users_ = {{"u-1", "ann"}};
};

// Each row runs the same request, so only the handler's outcome varies. The expected status is
// compared twice, with the code that reached the caller and with the record, so the two cannot
// drift apart.
TEST_F(AuditInterceptorTest, EveryOutcomeIsRecordedWithTheStatusItsCallerGets) {
  ::v1alpha1::role::CreateRoleRequest req;
  req.set_name("auditor");
  struct Case {
    const char* name;
    rpc::UnaryHandler handler;
    int status;
  } cases[] = {
      {"success", Answer("auditor"), 200},
      {"invalid argument", Refuse(rpc::StatusError(rpc::Code::kInvalidArgument, "bad name")), 400},
      {"permission denied", Refuse(rpc::StatusError(rpc::Code::kPermissionDenied, "permission denied")), 403},
      {"not found", Refuse(rpc::StatusError(rpc::Code::kNotFound, "no such role")), 404},
      {"already exists", Refuse(rpc::StatusError(rpc::Code::kAlreadyExists, "role exists")), 409},
      // Translated by the chain outside: the caller gets 409, and so does the record.
      {"translatable error", Refuse(errs::NewI18n(errs::ErrType::GroupExistsErr, rpc::Code::kAlreadyExists)), 409},
      {"translatable invalid argument",
       Refuse(errs::NewI18n(errs::ErrType::AuditTimeRangeErr, rpc::Code::kInvalidArgument)), 400},
      {"error without a code", Refuse(Error("database is down")), 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied per row so that the count below covers this row alone. The addresses are not
    // emptied, which is why the last one is read further down.
    audit_->events.clear();
    auto result = Call("/v1alpha1.role.Role/CreateRole", req, c.handler);
    EXPECT_EQ(result.has_value(), c.status == 200);
    // The caller's own view: the gateway's status of the code that reached it.
    EXPECT_EQ(result ? 200 : rpc::HTTPStatusFromCode(rpc::FromError(result.error()).code), c.status);
    // Asserted rather than expected, since the next line indexes the first event.
    ASSERT_EQ(audit_->events.size(), 1u);
    const at::Audit& e = audit_->events[0];
    EXPECT_EQ(e.ResponseStatus.Code, c.status);
    EXPECT_EQ(e.RequestURI, "/v1alpha1.role.Role/CreateRole");
    EXPECT_EQ(e.Verb, "Create");
    EXPECT_EQ(e.ObjectRef.Resource, "CustomRole");
    // The name comes from the request's own field, so it is present even in the rows where the
    // handler refuses the call.
    EXPECT_EQ(e.ObjectRef.Name, "auditor");
    EXPECT_EQ(e.Kind, "Event");
    EXPECT_EQ(e.Level, "RequestResponse");
    EXPECT_EQ(e.Stage, "ResponseComplete");
    EXPECT_EQ(e.ClusterName, "-");
    EXPECT_EQ(e.ApiVersion, "audit.orvane.io/v1");
    EXPECT_EQ(e.StageTimestamp.OffsetSeconds(), 0) << "completed in UTC";
    EXPECT_FALSE(e.RequestReceivedTimestamp.IsZero());
    // Equality is allowed, as a fast call may start and end on the same clock reading.
    EXPECT_LE(e.RequestReceivedTimestamp.ToTimePoint(), e.StageTimestamp.ToTimePoint());
    EXPECT_EQ(audit_->addresses.back(), "192.0.2.7") << "the event travels with the call's metadata";
  }
}

TEST_F(AuditInterceptorTest, TheResultPassesUnchangedAndTheResourceIsNamedBeforeTheHandlerRuns) {
  ::v1alpha1::user::DeleteUserRequest req;
  req.set_id("u-1");
  // The handler removes u-1 before it answers. Resolving afterwards would miss the user and record
  // "-", so finding "ann" in the event proves the order.
  auto result = Call("/v1alpha1.user.Users/DeleteUser", req, [this](const Context&, const rpc::Message&) {
    {
      // The resolver has released this mutex by the time the handler runs, so locking it here
      // cannot deadlock.
      std::lock_guard l(usersMu_);
      users_.erase("u-1");
    }
    auto resp = std::make_unique<::v1alpha1::role::DeleteRoleRequest>();
    resp->set_name("unchanged");
    return Result<rpc::MessagePtr>(rpc::MessagePtr(std::move(resp)));
  });
  ASSERT_TRUE(result);
  // A role message answers a user call on purpose: getting this type back with its name intact
  // shows that the reply was passed through, not rebuilt.
  auto* resp = dynamic_cast<::v1alpha1::role::DeleteRoleRequest*>(result->get());
  ASSERT_NE(resp, nullptr);
  EXPECT_EQ(resp->name(), "unchanged");
  ASSERT_EQ(audit_->events.size(), 1u);
  EXPECT_EQ(audit_->events[0].ObjectRef.Name, "ann") << "named before the deletion";

  // The same call again: the user is gone, the record says "-" with the failure.
  audit_->events.clear();
  // The look-up now fails, yet the resolver still succeeds with "-" as the name, so the call is
  // recorded with the handler's 404.
  auto again = Call("/v1alpha1.user.Users/DeleteUser", req,
                    Refuse(rpc::StatusError(rpc::Code::kNotFound, "404 Not Found: user")));
  ASSERT_FALSE(again);
  ASSERT_EQ(audit_->events.size(), 1u);
  EXPECT_EQ(audit_->events[0].ObjectRef.Name, "-");
  EXPECT_EQ(audit_->events[0].ResponseStatus.Code, 404);
}

TEST_F(AuditInterceptorTest, CallsOutsideTheTableAndFailuresOfTheHandlerItselfAreNotRecorded) {
  ::v1alpha1::role::CreateRoleRequest req;
  // Covers the separate ways out: Role, Users and Audit have builders but no row for these
  // methods, Login, Webhook and Health have no builder, and "bad" does not split into service and
  // method.
  for (const char* method : {"/v1alpha1.role.Role/ListRoles", "/v1alpha1.user.Users/ListUsers",
                             "/v1alpha1.login.Login/OIDCLogin", "/v1alpha1.webhook.Webhook/CreateWebhook",
                             "/v1alpha1.audit.Audit/GetLimitRangeTime", "/grpc.health.v1.Health/Check", "bad"}) {
    SCOPED_TRACE(method);
    auto r = Call(method, req, Answer("x"));
    EXPECT_TRUE(r) << "an unaudited call runs as usual";
  }
  // One check after the loop is enough, because nothing clears the events in between.
  EXPECT_TRUE(audit_->events.empty());

  // A handler that throws: the guard outside answers Internal, nothing is recorded.
  auto thrown = Call("/v1alpha1.role.Role/CreateRole", req,
                     [](const Context&, const rpc::Message&) -> Result<rpc::MessagePtr> {
                       // Leaves the audit step before there is a result to take a status from, so
                       // the write is never reached.
                       throw std::runtime_error("handler bug");
                     });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(rpc::FromError(thrown.error()).code, rpc::Code::kInternal);
  EXPECT_TRUE(audit_->events.empty());
}

TEST_F(AuditInterceptorTest, AResolverThatThrowsLeavesTheCallRunningUnaudited) {
  class Throwing : public audit::AuditBuilder {
   public:
    // Matches the service part of the method called below, so the lookup by name succeeds and the
    // throwing resolver is really run.
    std::string GetGrpcServiceName() const override { return "Role"; }
    Result<audit::ResourceNameAndInfo> GetResourceNameAndInfo(const Context&, const rpc::Message&,
                                                              const rpc::UnaryServerInfo&) const override {
      throw std::runtime_error("resolver bug");
    }
  };
  auto manager = std::make_shared<audit::AuditManager>();
  // A fresh manager holding this builder alone, so the regular Role builder cannot answer instead.
  manager->regist({std::make_shared<Throwing>()});
  chain_ = {GRPCErrorsI18n(), rpc::RecoveryInterceptor(), AuditInterceptor(manager, audit_)};
  ::v1alpha1::role::CreateRoleRequest req;
  auto r = Call("/v1alpha1.role.Role/CreateRole", req, Answer("kept"));
  // The exception was turned into an error inside the audit step. Had it escaped, the recovery
  // step would have failed the call.
  ASSERT_TRUE(r);
  EXPECT_TRUE(audit_->events.empty());
}

}  // namespace
}  // namespace audit_interceptor_test
}  // namespace orvane::apiserver
