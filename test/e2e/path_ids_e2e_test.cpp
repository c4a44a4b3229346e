// Ids that are not ids, on a running system: a path value of "..", ".",
// "%2E%2E", "%2e.", an empty one or one holding "/" reaches no other
// identity-server resource than the one it names (none). The user routes and
// methods that take an id (REST and direct gRPC), and the group routes that
// take a group or member id, answer each of them with the not-found or
// invalid-argument answer of an unknown id; afterwards the product realm, its
// users, the group and its members are all still there.
#include <grpcpp/grpcpp.h>

#include "api/protogen/v1alpha1/user/user.grpc.pb.h"
#include "test/e2e/system_fixture.h"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;
namespace userpb = ::v1alpha1::user;

// As they appear in a REST path (the gateway decodes them once: "%2E%2E" is
// "..", "%252E%252E" is "%2E%2E", "a%2Fb" is "a/b"), and as gRPC ids.
const std::vector<std::string> kRestIds = {"..", ".", "%2E%2E", "%2e.", "%252E%252E", "a%2Fb", "%2F"};
const std::vector<std::string> kGrpcIds = {"..", ".", "%2E%2E", "%2e.", "", "a/b", "/", "../..", "%2F"};

class PathIdsE2E : public SystemFixture {
 protected:
  // What the identity server itself holds, read with its own administrator.
  int RealmStatus() { return Send("GET", Identity("/auth/admin/realms/orvane"), "", MasterToken()).status; }
  int UserStatus(const std::string& id) {
    return Send("GET", Identity("/auth/admin/realms/orvane/users/" + id), "", MasterToken()).status;
  }
  size_t MemberCount(const std::string& groupId) {
    Reply members = Send("GET", Identity("/auth/admin/realms/orvane/groups/" + groupId + "/members"), "", MasterToken());
    return members.json().is_array() ? members.json().size() : 0;
  }
  void ExpectAllThere(const std::string& userId, const std::string& groupId, const std::string& what) {
    EXPECT_EQ(RealmStatus(), 200) << what;
    EXPECT_EQ(UserStatus(userId), 200) << what;
    EXPECT_EQ(Send("GET", Identity("/auth/admin/realms/orvane/groups/" + groupId), "", MasterToken()).status, 200)
        << what;
    EXPECT_EQ(MemberCount(groupId), 1u) << what;
  }

  std::unique_ptr<userpb::Users::Stub> Users() {
    return userpb::Users::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(apiPort()), grpc::InsecureChannelCredentials()));
  }
  void Prepare(grpc::ClientContext& c, const std::string& token) {
    c.AddMetadata("authorization", "Bearer " + token);
    c.set_deadline(std::chrono::system_clock::now() + 10s);
  }
};

TEST_F(PathIdsE2E, NoIdReachesBeyondItsSegment) {
  StartSystem();
  if (HasFatalFailure()) return;
  const std::string admin = AdminToken();
  const std::string paulId = CreateUser("paul");
  ASSERT_TRUE(Eventually([&] { return Send("GET", Api("users/" + paulId), "", admin).status == 200; }, 30s))
      << api_.Log();
  Reply group = Send("POST", Api("groups"), R"({"name":"e2e-path-crew","description":"e2e"})", admin);
  ASSERT_EQ(group.status, 200) << group.body;
  const std::string groupId = group.json().value("id", "");
  ASSERT_FALSE(groupId.empty());
  ASSERT_EQ(Send("POST", Api("groups/" + groupId + "/members/" + paulId), "", admin).status, 200);
  ExpectAllThere(paulId, groupId, "before");
  if (HasFailure()) return;

  const std::string update = R"({"enabled":false,"email":"","description":"x"})";
  for (const auto& id : kRestIds) {
    SCOPED_TRACE("REST id '" + id + "'");
    for (const auto& [method, path, body] : {
             std::tuple{"GET", Api("users/" + id), std::string()},
             std::tuple{"PUT", Api("users/" + id), update},
             std::tuple{"DELETE", Api("users/" + id), std::string()},
             std::tuple{"GET", Api("users/" + id + "/groups?page=1&pageSize=10"), std::string()},
             std::tuple{"DELETE", Api("groups/" + groupId + "/members/" + id), std::string()},
             std::tuple{"POST", Api("groups/" + groupId + "/members/" + id), std::string()},
             std::tuple{"DELETE", Api("groups/" + id + "/members/" + paulId), std::string()},
             std::tuple{"GET", Api("groups/" + id), std::string()},
             std::tuple{"DELETE", Api("groups/" + id), std::string()},
         }) {
      Reply r = Send(method, path, body, admin);
      // Refused as an unknown id is, or before the handler (an id holding
      // "/" matches no route's permission: 403), never served.
      EXPECT_TRUE(r.status == 400 || r.status == 403 || r.status == 404)
          << method << " " << path << ": " << r.status << " " << r.body;
      EXPECT_EQ(r.body.find("\"realm\""), std::string::npos) << method << " " << path << ": " << r.body;
    }
    ExpectAllThere(paulId, groupId, "after REST id '" + id + "'");
    if (HasFailure()) return;
  }

  auto users = Users();
  for (const auto& id : kGrpcIds) {
    SCOPED_TRACE("gRPC id '" + id + "'");
    {
      grpc::ClientContext c;
      Prepare(c, admin);
      userpb::GetUserRequest req;
      req.set_id(id);
      userpb::GetUserResponse resp;
      const grpc::Status st = users->GetUser(&c, req, &resp);
      EXPECT_FALSE(st.ok()) << "answered as user " << resp.name();
      EXPECT_TRUE(st.error_code() == grpc::StatusCode::INVALID_ARGUMENT ||
                  st.error_code() == grpc::StatusCode::NOT_FOUND)
          << st.error_code() << " " << st.error_message();
    }
    {
      grpc::ClientContext c;
      Prepare(c, admin);
      userpb::UpdateUserRequest req;
      req.set_id(id);
      req.set_enabled(false);
      req.set_description("x");
      userpb::UpdateUserResponse resp;
      const grpc::Status st = users->UpdateUser(&c, req, &resp);
      EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << st.error_message();
      if (id.empty()) EXPECT_EQ(st.error_message(), "uid cannot be empty");
    }
    {
      grpc::ClientContext c;
      Prepare(c, admin);
      userpb::DeleteUserRequest req;
      req.set_id(id);
      userpb::DeleteUserResponse resp;
      const grpc::Status st = users->DeleteUser(&c, req, &resp);
      EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << st.error_message();
      if (id.empty()) EXPECT_EQ(st.error_message(), "uid cannot be empty");
    }
    ExpectAllThere(paulId, groupId, "after gRPC id '" + id + "'");
    if (HasFailure()) return;
  }

  // The real ones still work, and the realm still signs its users in.
  EXPECT_EQ(Send("GET", Api("users/" + paulId), "", admin).status, 200);
  EXPECT_FALSE(UserToken("paul").empty());
}

}  // namespace
}  // namespace orvane::e2e
