// The certification methods of the user API over a recording service: the
// feature gate decides whether a record is read at all, the subject rule of
// manual settings, masking, and the status of each failure.
#include <gtest/gtest.h>

#include "internal/apiserver/handler/user_certify_methods.h"
#include "pkg/rpc/status.h"
#include "internal/domain/feature_gate.h"
#include "internal/domain/user_certify_service.h"

namespace orvane::apiserver::handler {
namespace {

// Both the read and the write note their argument before looking at `fail`, so a call that ends in
// an error still shows up in `reads` or `updates`. That lets a test tell "refused before the
// service was reached" from "refused by the service". There is no lock: use it from one thread.
class RecordingCertify : public domain::IUserCertifyService {
 public:
  Result<bool> CheckCertify(const Context&, const std::string&, const std::string&) override { return true; }
  Result<std::pair<std::string, std::string>> CreateCertifyOrder(const Context&, const domain::CertifyOrder&) override {
    return std::make_pair(std::string(), std::string());
  }
  // Returns the same `stored` record whatever id is asked for, so a wrong id shows only in
  // `reads`.
  Result<domain::UserCertifyInfo> GetCertifyInfo(const Context&, const std::string& userId) override {
    reads.push_back(userId);
    if (!fail.empty()) return Fail(fail);
    return stored;
  }
  Result<void> UpdateCertifyInfo(const Context&, const domain::UserCertifyInfo& info) override {
    updates.push_back(info);
    if (!fail.empty()) return Fail(fail);
    return Ok();
  }
  Result<void> DeleteUserCertifyData(const Context&, const std::string&) override { return Ok(); }

  domain::UserCertifyInfo stored;
  // Text of the error both recorded methods answer with; empty means they succeed.
  std::string fail;
  std::vector<std::string> reads;
  std::vector<domain::UserCertifyInfo> updates;
};

class CertifyGates : public domain::IFeatureGateService {
 public:
  explicit CertifyGates(bool csp) : csp_(csp) {}
  // True for IsCSP alone, so a method that asked about another gate would find it off even with
  // `csp` set.
  bool CheckFeatureGateEnabled(domain::FeatureGateID id) override { return id == domain::FeatureGateID::IsCSP && csp_; }
  Result<domain::ListFeatureGatesResponse> ListFeatureGates() override { return domain::ListFeatureGatesResponse{}; }

 private:
  bool csp_;
};

// The one account that exists for the update method, and a well-formed UUID for the request of the
// read method.
constexpr char kUserId[] = "6f1c2a8e-3b4d-4e5f-9a0b-1c2d3e4f5a6b";

namespace userpb = ::v1alpha1::user;

// The two methods as the handler serves them, over these services.
struct Methods {
  // May be null: `get()` then passes a null service on, which is how the case without a service is
  // built.
  std::shared_ptr<RecordingCertify> certify;
  std::shared_ptr<CertifyGates> gates;
  // Calls the same free function as UserHandler, with raw pointers, so no user service or other
  // handler dependency has to be built.
  Result<userpb::GetUserCertifyInfoResponse> GetUserCertifyInfo(const Context& ctx,
                                                                const userpb::GetUserCertifyInfoRequest& req) {
    return certify_methods::GetUserCertifyInfo(certify.get(), gates.get(), ctx, req);
  }
  Result<userpb::UpdateUserCertifyResponse> UpdateUserCertify(const Context& ctx,
                                                              const userpb::UpdateUserCertifyRequest& req) {
    // Takes the place of the user lookup in UserHandler. It answers yes or no and never an error,
    // so the "failed to get user" branch is not reached from here.
    auto exists = [](const Context&, const std::string& id) -> Result<bool> { return id == kUserId; };
    return certify_methods::UpdateUserCertify(certify.get(), exists, ctx, req);
  }
};

std::shared_ptr<Methods> Handler(std::shared_ptr<RecordingCertify> certify, bool csp) {
  return std::make_shared<Methods>(Methods{std::move(certify), std::make_shared<CertifyGates>(csp)});
}

// An error without an attached status gives a null pointer; kUnknown then makes the comparison
// fail with a readable code and spares a null dereference.
rpc::Code StatusCodeOf(const Error& e) {
  const auto* st = rpc::StatusOf(e);
  return st ? st->code : rpc::Code::kUnknown;
}

// One stored record is requested with the gate off and then on, through the same recording
// service, so the difference in the answers comes from the gate alone.
TEST(UserHandlerCertifyTest, TheRecordIsReadOnlyWhenTheGateIsOn) {
  auto certify = std::make_shared<RecordingCertify>();
  certify->stored.UserID = kUserId;
  certify->stored.RealName = "张三丰";
  certify->stored.IDCard = "110101199003071234";
  certify->stored.Subject = "individual";
  // The second argument counts nanoseconds: 5000000 is 5 ms, which the expected text below shows
  // as ".005" after 22:13:20.
  certify->stored.CreatedAt = types::Time::Unix(1700000000, 5000000, types::Time::Zone::kUTC);
  userpb::GetUserCertifyInfoRequest req;
  req.set_id(kUserId);

  auto off = Handler(certify, false)->GetUserCertifyInfo(Context::Background(), req);
  ASSERT_TRUE(off) << off.error().text();
  EXPECT_FALSE(off->certify_enabled());
  EXPECT_EQ(off->real_name(), "");
  EXPECT_EQ(off->id_card(), "");
  EXPECT_EQ(off->certify_at(), "");
  // A closed gate is a successful answer with empty fields, given before the service is touched;
  // an entry here would mean personal data was read for nothing.
  EXPECT_TRUE(certify->reads.empty());

  auto on = Handler(certify, true)->GetUserCertifyInfo(Context::Background(), req);
  ASSERT_TRUE(on) << on.error().text();
  EXPECT_TRUE(on->certify_enabled());
  // Masking counts characters, not bytes: the name has three characters of three UTF-8 bytes each,
  // and the result keeps the first and puts one star for each of the other two.
  EXPECT_EQ(on->real_name(), "张**");
  // The first three and last four characters stay readable.
  EXPECT_EQ(on->id_card(), "110***********1234");
  EXPECT_EQ(on->certify_at(), "2023-11-14 22:13:20.005 +0000 UTC");
  // Exactly one entry: the gated call before this one added none.
  EXPECT_EQ(certify->reads, std::vector<std::string>{kUserId});

  // A failure of the service on the read side is answered as an invalid argument, whatever its
  // cause; the write side reports a service failure differently, as the last row of the next test
  // shows.
  certify->fail = "database is gone";
  auto failed = Handler(certify, true)->GetUserCertifyInfo(Context::Background(), req);
  ASSERT_FALSE(failed);
  EXPECT_EQ(StatusCodeOf(failed.error()), rpc::Code::kInvalidArgument);

  req.set_id("not-a-uuid");
  auto invalid = Handler(certify, true)->GetUserCertifyInfo(Context::Background(), req);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(StatusCodeOf(invalid.error()), rpc::Code::kInvalidArgument);
}

TEST(UserHandlerCertifyTest, ManualSettingsTakeEnterpriseAndCollegeOnly) {
  struct Case {
    const char* name;
    std::string user, cert_name, cert_no;
    // An int, so rows can hold numbers the enumeration does not name, such as 7 and -1. The named
    // ones are 0 individual, 1 enterprise and 2 college.
    int subject;
    std::string fail;
    rpc::Code want;            // kOK: accepted
    const char* want_subject;  // passed to the service; nullptr: not called
  } cases[] = {
      {"enterprise", kUserId, "Acme", "9131", 1, "", rpc::Code::kOK, "enterprise"},
      {"college", kUserId, "Tsinghua", "1210", 2, "", rpc::Code::kOK, "college"},
      {"unnamed subject", kUserId, "X", "Y", 7, "", rpc::Code::kInvalidArgument, nullptr},
      {"negative subject", kUserId, "X", "Y", -1, "", rpc::Code::kInvalidArgument, nullptr},
      {"unknown user", "any-id", "Tsinghua", "1210", 2, "", rpc::Code::kInvalidArgument, nullptr},
      {"individual", kUserId, "Acme", "9131", 0, "", rpc::Code::kInvalidArgument, nullptr},
      {"no user", "", "Acme", "9131", 1, "", rpc::Code::kInvalidArgument, nullptr},
      {"no name", kUserId, "", "9131", 1, "", rpc::Code::kInvalidArgument, nullptr},
      {"name too long", kUserId, std::string(256, 'n'), "9131", 1, "", rpc::Code::kInvalidArgument, nullptr},
      {"number too long", kUserId, "Acme", std::string(65, '1'), 1, "", rpc::Code::kInvalidArgument, nullptr},
      {"subject change refused", kUserId, "Acme", "9131", 2, "unable to change certify info", rpc::Code::kInternal,
       "college"},
  };
  for (const auto& tc : cases) {
    // A fresh service for each row, so the count of updates below belongs to that row alone.
    auto certify = std::make_shared<RecordingCertify>();
    certify->fail = tc.fail;
    userpb::UpdateUserCertifyRequest req;
    req.set_user_id(tc.user);
    req.set_cert_name(tc.cert_name);
    req.set_cert_no(tc.cert_no);
    req.set_subject(static_cast<userpb::CertifySubject>(tc.subject));
    // The manual setting does not depend on the feature gate.
    auto r = Handler(certify, false)->UpdateUserCertify(Context::Background(), req);
    if (tc.want == rpc::Code::kOK) {
      // The streamed message is evaluated only when the expectation fails, so `error()` is not
      // read from a successful result.
      EXPECT_TRUE(r) << tc.name << ": " << r.error().text();
    } else {
      // Has to stop the test here: the lines below read `error()`, which a successful result does
      // not have.
      ASSERT_FALSE(r) << tc.name;
      EXPECT_EQ(StatusCodeOf(r.error()), tc.want) << tc.name << ": " << r.error().text();
    }
    // Individual is a named value but may not be set by hand, so it gets its own text, apart from
    // the one for unnamed numbers.
    if (tc.subject == 0) {
      EXPECT_EQ(rpc::StatusOf(r.error())->message, "cannot change certify to individual");
    }
    // The service's own words reach the caller unchanged, under the internal code.
    if (!tc.fail.empty()) {
      EXPECT_EQ(rpc::StatusOf(r.error())->message, tc.fail);
    }
    // The refused subject change still expects "college" here: the service was called and recorded
    // the update before failing. Rows with nullptr must be turned away earlier.
    if (tc.want_subject == nullptr) {
      EXPECT_TRUE(certify->updates.empty()) << tc.name;
    } else {
      ASSERT_EQ(certify->updates.size(), 1u) << tc.name;
      EXPECT_EQ(certify->updates[0].Subject, tc.want_subject) << tc.name;
      EXPECT_EQ(certify->updates[0].UserID, tc.user) << tc.name;
      EXPECT_EQ(certify->updates[0].RealName, tc.cert_name) << tc.name;
      // Name and number go to the service unmasked; masking belongs to the read method only.
      EXPECT_EQ(certify->updates[0].IDCard, tc.cert_no) << tc.name;
    }
  }
}

// The gate is on and the update request is valid in each field, because both methods check those
// first. With the gate off, the read would answer "not enabled" without noticing the missing
// service.
TEST(UserHandlerCertifyTest, WithoutTheServiceTheMethodsAnswerAnError) {
  auto handler = Handler(nullptr, true);
  userpb::UpdateUserCertifyRequest update;
  update.set_user_id(kUserId);
  update.set_cert_name("Acme");
  update.set_cert_no("9131");
  update.set_subject(userpb::Enterprise);
  auto r = handler->UpdateUserCertify(Context::Background(), update);
  ASSERT_FALSE(r);
  EXPECT_EQ(StatusCodeOf(r.error()), rpc::Code::kInternal);
  userpb::GetUserCertifyInfoRequest get;
  get.set_id(kUserId);
  auto g = handler->GetUserCertifyInfo(Context::Background(), get);
  ASSERT_FALSE(g);
  EXPECT_EQ(StatusCodeOf(g.error()), rpc::Code::kInternal);
}

}  // namespace
}  // namespace orvane::apiserver::handler
