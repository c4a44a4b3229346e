// What a field may hold, on the running system. An e-mail value that is no
// address ("a..b", ".a", "a.") is refused at once on every road that checks
// one, and the server still stops on SIGTERM: before, the address reader
// span on such a value for ever, growing memory, and held the server up.
// Control characters in a name (U+0001, ESC, DEL, C1 ones such as NEXT LINE,
// U+2028) are refused before
// any handler runs, over REST and direct gRPC, and nothing is stored; a
// description keeps its line breaks.
#include <grpcpp/grpcpp.h>

#include "api/protogen/v1alpha1/group/group.grpc.pb.h"
#include "test/e2e/system_fixture.h"

namespace orvane::e2e {
namespace field_text_e2e {

using namespace std::chrono_literals;

class FieldTextE2E : public SystemFixture {
 protected:
  void StartWithAdmin() {
    StartSystem();
    ASSERT_FALSE(HasFatalFailure());
    admin_ = AdminToken();
    ASSERT_FALSE(admin_.empty());
    ASSERT_TRUE(Eventually([&] { return Send("GET", Api("groups?page=1&page_size=1"), "", admin_).status == 200; }, 30s))
        << api_.Log();
  }
  static std::string Message(const Reply& r) { return r.json().value("message", ""); }

  std::string admin_;
};

TEST_F(FieldTextE2E, AddressesThatAreNoAddressAreAnsweredAtOnceAndTheServerStops) {
  StartWithAdmin();
  ASSERT_FALSE(HasFatalFailure());
  const std::string userId = CreateUser("field-text-ann");
  const std::string ann = UserToken("field-text-ann");
  ASSERT_FALSE(userId.empty() || ann.empty());

  for (const std::string value : {"a..b", ".a", "a."}) {
    SCOPED_TRACE(value);
    // Public: no token.
    Reply check = Send("GET", Api("users/check-user-email/" + value));
    EXPECT_EQ(check.status, 400) << check.body;
    EXPECT_EQ(Message(check),
              "invalid CheckUserEmailRequest.Username: value must be a valid email address | caused by: mail: "
              "missing '@' or angle-addr")
        << check.body;

    Reply own = Send("PUT", Api("current-user/email"), Json{{"email", value}}.dump(), ann);
    EXPECT_EQ(own.status, 400) << own.body;
    EXPECT_EQ(Message(own), "The email address is invalid") << own.body;

    Reply update = Send("PUT", Api("users/" + userId), Json{{"email", value}, {"enabled", true}}.dump(), admin_);
    EXPECT_EQ(update.status, 400) << update.body;
    EXPECT_NE(Message(update).find("invalid UpdateUserRequest.Email: value must be a valid email address"),
              std::string::npos)
        << update.body;

    Json mail = {{"host", "127.0.0.1"}, {"port", 25}, {"from", value}, {"to", value}};
    Reply smtp = Send("POST", Api("smtp-setting/conn-test"), mail.dump(), admin_);
    EXPECT_EQ(smtp.status, 400) << smtp.body;
    EXPECT_NE(Message(smtp).find("invalid SmtpConnTestRequest.From: value must be a valid email address"),
              std::string::npos)
        << smtp.body;
  }

  // No request is left running: the server stops on SIGTERM as it should
  // (Stop expects status 0 within its bound and prints the stacks if not).
  Stop(api_);
}

TEST_F(FieldTextE2E, ControlCharactersInNamesAreRefusedAndNothingIsStored) {
  StartWithAdmin();
  ASSERT_FALSE(HasFatalFailure());
  CreateUser("field-text-bob");
  const std::string bob = UserToken("field-text-bob");
  ASSERT_FALSE(bob.empty());

  struct Case {
    std::string name;  // the value's marker, for the trace
    std::string value;
    std::string code;  // the character as the refusal names it
  };
  const std::vector<Case> cases = {
      {"U+0001", "x\x01y", "U+0001"},
      {"ESC", "x\x1b[31mred", "U+001B"},
      {"DEL", "x\x7f", "U+007F"},
      {"U+2028", "x\xe2\x80\xa8y", "U+2028"},
      {"line feed", "x\ny", "U+000A"},
      {"NEXT LINE", "x\xc2\x85y", "U+0085"},
      {"C1 CSI", "x\xc2\x9b" "31mred", "U+009B"},
      {"U+0080", "x\xc2\x80", "U+0080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string refusal = "text must not contain the control character " + c.code;
    Reply token = Send("POST", Api("current-user/accesstoken"), Json{{"name", c.value}}.dump(), bob);
    EXPECT_EQ(token.status, 400) << token.body;
    EXPECT_EQ(Message(token), "name: " + refusal) << token.body;

    Reply key = Send("POST", Api("current-user/sshkeys"),
                     Json{{"sshKeyName", c.value}, {"publicKey", "ssh-ed25519 AAAA"}}.dump(), bob);
    EXPECT_EQ(key.status, 400) << key.body;
    EXPECT_EQ(Message(key), "sshKeyName: " + refusal) << key.body;

    Reply group = Send("POST", Api("groups"), Json{{"name", c.value}, {"description", "e2e"}}.dump(), admin_);
    EXPECT_EQ(group.status, 400) << group.body;
    EXPECT_EQ(Message(group), "name: " + refusal) << group.body;
    EXPECT_EQ(group.json().value("code", 0), 3) << group.body;
  }

  // Direct gRPC: the same refusal before the method runs.
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(apiPort()), grpc::InsecureChannelCredentials());
  auto stub = ::v1alpha1::group::Group::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", "Bearer " + admin_);
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  ::v1alpha1::group::CreateGroupRequest req;
  req.set_name("grpc\x1b");
  ::v1alpha1::group::CreateGroupResponse resp;
  grpc::Status st = stub->CreateGroup(&ctx, req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << st.error_message();
  EXPECT_EQ(st.error_message(), "name: text must not contain the control character U+001B");

  // Nothing was stored: no token, no key, no group beside what the test made.
  Reply tokens = Send("GET", Api("current-user/accesstokens"), "", bob);
  ASSERT_EQ(tokens.status, 200) << tokens.body;
  EXPECT_TRUE(tokens.json().value("items", Json::array()).empty()) << tokens.body;
  Reply keys = Send("GET", Api("current-user/sshkeys"), "", bob);
  ASSERT_EQ(keys.status, 200) << keys.body;
  EXPECT_TRUE(keys.json().value("items", Json::array()).empty()) << keys.body;
  Reply groups = Send("GET", Api("groups?page=1&page_size=100"), "", admin_);
  ASSERT_EQ(groups.status, 200) << groups.body;
  for (const auto& g : groups.json().value("items", Json::array())) {
    const std::string name = g.value("name", "");
    EXPECT_FALSE(name.starts_with("x") || name.starts_with("grpc")) << g.dump();
  }

  // A description is text of several lines: its line breaks and tabs stay.
  const std::string lines = "first line\r\nsecond\tline\n";
  Reply made = Send("POST", Api("groups"), Json{{"name", "field-text-crew"}, {"description", lines}}.dump(), admin_);
  ASSERT_EQ(made.status, 200) << made.body;
  groups = Send("GET", Api("groups?page=1&page_size=100&search=field-text-crew"), "", admin_);
  ASSERT_EQ(groups.status, 200) << groups.body;
  bool found = false;
  for (const auto& g : groups.json().value("items", Json::array())) {
    if (g.value("name", "") != "field-text-crew") continue;
    found = true;
    EXPECT_EQ(g.value("description", ""), lines);
  }
  EXPECT_TRUE(found) << groups.body;
  // ... and an escape in it is still refused.
  Reply escaped =
      Send("POST", Api("groups"), Json{{"name", "field-text-crew2"}, {"description", "a\x1b[2J"}}.dump(), admin_);
  EXPECT_EQ(escaped.status, 400) << escaped.body;
  EXPECT_EQ(Message(escaped), "description: text must not contain the control character U+001B") << escaped.body;
}

}  // namespace field_text_e2e
}  // namespace orvane::e2e
