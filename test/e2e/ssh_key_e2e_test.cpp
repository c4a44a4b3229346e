// SSH public keys on a fresh system: a user adds keys of every type that
// ssh-keygen makes (certificates from ssh-keygen -s), lists, renames,
// replaces and deletes them over REST; malformed, repeated and badly dated
// keys are refused with nothing stored; another component's check of a
// presented key matches exactly the named user's live keys; and the check
// and the bulk read of many users' keys need a caller allowed to read users,
// over REST and direct gRPC alike.
#include <grpcpp/grpcpp.h>

#include <sstream>

#include "api/protogen/v1alpha1/user/user.grpc.pb.h"
#include "pkg/sshkey/base64.h"
#include "pkg/sshkey/keygen_for_tests.h"
#include "pkg/sshkey/public_key.h"
#include "pkg/sshkey/wire.h"
#include "test/e2e/system_fixture.h"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;

std::string Word(const std::string& line, int n) {
  std::istringstream in(line);
  std::string w;
  for (int i = 0; i <= n; ++i) in >> w;
  return w;
}

// The key lines of every type, made once for the suite.
struct KeyLines {
  sshkey::testing::KeyGen gen;
  std::map<std::string, std::string> lines;

  KeyLines() {
    lines["rsa"] = gen.Generate("rsa", "rsa", 2048, "ann@rsa");
    lines["dsa"] = gen.Generate("dsa", "dsa", 1024, "ann@dsa");
    lines["ecdsa256"] = gen.Generate("ecdsa256", "ecdsa", 256, "ann@p256");
    lines["ecdsa384"] = gen.Generate("ecdsa384", "ecdsa", 384, "ann@p384");
    lines["ecdsa521"] = gen.Generate("ecdsa521", "ecdsa", 521, "ann@p521");
    lines["ed25519"] = gen.Generate("ed25519", "ed25519", 0, "ann@ed");
    // Security-key public forms, from points of keys made above (making one
    // needs the token itself); ssh-keygen certifies them like the others.
    auto ed = sshkey::ParsePublicKey(*sshkey::Base64Decode(Word(lines["ed25519"], 1)));
    auto p256 = sshkey::ParsePublicKey(*sshkey::Base64Decode(Word(lines["ecdsa256"], 1)));
    std::string sked, skec;
    sshkey::wire::PutString(sked, "sk-ssh-ed25519@openssh.com");
    sshkey::wire::PutString(sked, ed->key.ed25519);
    sshkey::wire::PutString(sked, "ssh:");
    sshkey::wire::PutString(skec, "sk-ecdsa-sha2-nistp256@openssh.com");
    sshkey::wire::PutString(skec, "nistp256");
    sshkey::wire::PutString(skec, p256->key.point);
    sshkey::wire::PutString(skec, "ssh:");
    lines["sk-ed25519"] = "sk-ssh-ed25519@openssh.com " + sshkey::Base64Encode(sked) + " ann@sk-ed";
    lines["sk-ecdsa"] = "sk-ecdsa-sha2-nistp256@openssh.com " + sshkey::Base64Encode(skec) + " ann@sk-ec";
    gen.WritePublic("sk-ed25519", lines["sk-ed25519"]);
    gen.WritePublic("sk-ecdsa", lines["sk-ecdsa"]);
    gen.Generate("ca", "ed25519", 0, "ca");
    for (const char* k : {"rsa", "dsa", "ecdsa256", "ecdsa384", "ecdsa521", "ed25519", "sk-ed25519", "sk-ecdsa"}) {
      lines[std::string(k) + "-cert"] = gen.Certify("ca", k, "ann");
    }
    lines["bob"] = gen.Generate("bob", "ed25519", 0, "bob@ed");
    lines["ann-second"] = gen.Generate("ann-second", "ecdsa", 256, "ann@second");
    lines["ann-replacement"] = gen.Generate("ann-replacement", "ed25519", 0, "ann@new");
    lines["carol"] = gen.Generate("carol", "ed25519", 0, "carol@ed");
  }
};

class SSHKeyE2E : public SystemFixture {
 protected:
  static void SetUpTestSuite() { keys_ = new KeyLines(); }
  static void TearDownTestSuite() { delete keys_; }

  void SetUp() override {
    SystemFixture::SetUp();
    if (HasFatalFailure()) return;
    StartSystem();
    if (HasFatalFailure()) return;
    admin_ = AdminToken();
    annID_ = CreateUser("ssh-e2e-ann");
    ann_ = UserToken("ssh-e2e-ann");
    bobID_ = CreateUser("ssh-e2e-bob");
    bob_ = UserToken("ssh-e2e-bob");
    ASSERT_FALSE(admin_.empty() || ann_.empty() || bob_.empty());
    if (Send("GET", Api("current-user/sshkeys"), "", ann_).status == 404) {
      GTEST_SKIP() << "the Account service is not registered in this build";
    }
    // The administrator may read users once the authorization snapshot, fed
    // by the controller manager, has the administrator's binding.
    ASSERT_TRUE(Eventually(
        [&] { return Message(Verify("ssh-e2e-bob", Word(Line("bob"), 1), admin_)) == "no ssh keys found for user"; },
        30s));
  }

  static const std::string& Line(const std::string& name) { return keys_->lines.at(name); }

  Reply Add(const std::string& token, const std::string& name, const std::string& text,
            const std::string& expiredAt = "") {
    return Send("POST", Api("current-user/sshkeys"),
                Json{{"sshKeyName", name}, {"publicKey", text}, {"expiredAt", expiredAt}}.dump(), token);
  }
  Json List(const std::string& token) {
    Reply r = Send("GET", Api("current-user/sshkeys"), "", token);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json().value("items", Json::array());
  }
  int IdOf(const std::string& token, const std::string& name) {
    for (const auto& k : List(token)) {
      if (k.value("sshKeyName", "") == name) return k.value("id", 0);
    }
    ADD_FAILURE() << "no key " << name;
    return 0;
  }
  // The check of another component: the key's wire form, as base64 in JSON
  // (exactly the key word of its authorized_keys line).
  Reply Verify(const std::string& user, const std::string& wireBase64, const std::string& token) {
    return Send("POST", Api("users/" + user + "/sshkeys/verify"), Json{{"publicKey", wireBase64}}.dump(), token);
  }
  static std::string Message(const Reply& r) { return r.json().value("message", ""); }

  std::unique_ptr<::v1alpha1::user::Users::Stub> Stub() {
    return ::v1alpha1::user::Users::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(apiPort()), grpc::InsecureChannelCredentials()));
  }
  void Authorize(grpc::ClientContext& c, const std::string& token) {
    if (!token.empty()) c.AddMetadata("authorization", "Bearer " + token);
    c.set_deadline(std::chrono::system_clock::now() + 10s);
  }

  static KeyLines* keys_;
  std::string admin_, ann_, annID_, bob_, bobID_;
};

KeyLines* SSHKeyE2E::keys_ = nullptr;

const std::vector<std::string> kEveryType = {
    "rsa",           "dsa",           "ecdsa256",      "ecdsa384",        "ecdsa521",       "ed25519",
    "sk-ed25519",    "sk-ecdsa",      "rsa-cert",      "dsa-cert",        "ecdsa256-cert",  "ecdsa384-cert",
    "ecdsa521-cert", "ed25519-cert",  "sk-ed25519-cert", "sk-ecdsa-cert"};

TEST_F(SSHKeyE2E, EveryTypeAddedListedAndVerifiedForItsOwnerOnly) {
  for (const auto& type : kEveryType) {
    Reply r = Add(ann_, type, Line(type));
    EXPECT_EQ(r.status, 200) << type << ": " << r.body;
    EXPECT_EQ(r.body, "{}") << type;
  }
  // One text of several lines: a comment, a key with options, a second key.
  const std::string multi = "# ann's laptop\n" R"(no-pty,command="echo \"hi, there\"" )" + Line("ann-second") +
                            "\n\n" + Line("ann-replacement") + "\n";
  ASSERT_EQ(Add(ann_, "laptop", multi).status, 200);
  ASSERT_EQ(Add(bob_, "bob", Line("bob")).status, 200);

  Json listed = List(ann_);
  ASSERT_EQ(listed.size(), kEveryType.size() + 1);
  std::map<std::string, Json> byName;
  for (const auto& k : listed) byName[k.value("sshKeyName", "")] = k;
  for (const auto& type : kEveryType) {
    ASSERT_TRUE(byName.count(type)) << type;
    EXPECT_EQ(byName[type]["publicKey"], Line(type)) << type;
    EXPECT_EQ(byName[type]["expiredAt"], "") << type;
    EXPECT_NE(byName[type]["createdAt"], "0") << type;
  }
  EXPECT_EQ(byName["laptop"]["publicKey"], multi);
  EXPECT_EQ(List(bob_).size(), 1u);

  // Every key of ann's verifies for ann, from any of her records and lines.
  for (const auto& type : kEveryType) {
    Reply v = Verify("ssh-e2e-ann", Word(Line(type), 1), admin_);
    EXPECT_EQ(v.status, 200) << type << ": " << v.body;
  }
  EXPECT_EQ(Verify("ssh-e2e-ann", Word(Line("ann-second"), 1), admin_).status, 200);
  EXPECT_EQ(Verify("ssh-e2e-ann", Word(Line("ann-replacement"), 1), admin_).status, 200);
  // Not bob's key for ann, nor ann's for bob; the line itself is not the wire form.
  struct {
    std::string user, key, message;
  } refused[] = {
      {"ssh-e2e-ann", Word(Line("bob"), 1), "no matched ssh public key"},
      {"ssh-e2e-bob", Word(Line("ed25519"), 1), "no matched ssh public key"},
      {"ssh-e2e-ann", sshkey::Base64Encode(Line("ed25519")), "no matched ssh public key"},
      {"ssh-e2e-ann", Word(Line("carol"), 1), "no matched ssh public key"},
  };
  for (const auto& c : refused) {
    Reply v = Verify(c.user, c.key, admin_);
    EXPECT_EQ(v.status, 403) << c.user << ": " << v.body;
    EXPECT_EQ(Message(v), c.message) << c.user;
  }
  CreateUser("ssh-e2e-carol");
  Reply none = Verify("ssh-e2e-carol", Word(Line("carol"), 1), admin_);
  EXPECT_EQ(none.status, 403);
  EXPECT_EQ(Message(none), "no ssh keys found for user");
  EXPECT_EQ(Verify("ssh-e2e-nobody", Word(Line("carol"), 1), admin_).status, 500);

  // A disabled user's keys do not verify, though they match.
  Reply disabled = Send("PUT", Identity("/auth/admin/realms/orvane/users/" + annID_), Json{{"enabled", false}}.dump(),
                        MasterToken());
  ASSERT_TRUE(disabled.status == 204 || disabled.status == 200) << disabled.body;
  Reply v = Verify("ssh-e2e-ann", Word(Line("ed25519"), 1), admin_);
  EXPECT_EQ(v.status, 403);
  EXPECT_EQ(Message(v), "user is disabled");
}

TEST_F(SSHKeyE2E, MalformedRepeatedAndBadlyDatedKeysStoreNothing) {
  ASSERT_EQ(Add(ann_, "ed", Line("ed25519")).status, 200);
  const std::string ed64 = Word(Line("ed25519"), 1);
  struct {
    const char* name;
    std::string text, expiredAt;
    int status;
    std::string message;
  } cases[] = {
      {"not a key", "hello world", "", 400, "invalid ssh public key: line 1: ssh: unknown key type \"world\""},
      {"truncated", "ssh-ed25519 " + ed64.substr(0, ed64.size() - 8) + " x", "", 400,
       "invalid ssh public key: line 1: ssh: short read"},
      {"comment only", "# nothing here\n", "", 400, "invalid ssh public key: ssh: no key found"},
      {"good then bad line", Line("carol") + "\nssh-rsa AAAA", "", 400,
       "invalid ssh public key: line 2: ssh: short read"},
      {"same key again", "ssh-ed25519 " + ed64 + " another comment", "", 409,
       "ssh public key already added: it is already registered as \"ed\""},
      {"same key twice in one text", Line("carol") + "\n" + Line("carol"), "", 409,
       "ssh public key already added: the text repeats a key"},
      {"expiry not a number", Line("carol"), "abc", 500, "strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"empty key", "", "", 400, ""},
  };
  for (const auto& c : cases) {
    Reply r = Add(ann_, std::string("bad ") + c.name, c.text, c.expiredAt);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.message.empty()) {
      EXPECT_EQ(Message(r), c.message) << c.name;
    }
  }
  EXPECT_EQ(List(ann_).size(), 1u);
  // Another user may register the same key: each check names its user.
  EXPECT_EQ(Add(bob_, "shared", Line("ed25519")).status, 200);

  // Expired from the start: listed to its owner, never verified.
  ASSERT_EQ(Add(ann_, "old", Line("carol"), "1000").status, 200);
  Json listed = List(ann_);
  ASSERT_EQ(listed.size(), 2u);
  for (const auto& k : listed) {
    if (k["sshKeyName"] == "old") {
      EXPECT_EQ(k["expiredAt"], "1970-01-01 00:00:01 +0000 UTC");
    }
  }
  Reply expired = Verify("ssh-e2e-ann", Word(Line("carol"), 1), admin_);
  EXPECT_EQ(expired.status, 403);
  EXPECT_EQ(Message(expired), "no matched ssh public key");
  // "0" is no expiry.
  ASSERT_EQ(Add(bob_, "forever", Line("carol"), "0").status, 200);
  EXPECT_EQ(Verify("ssh-e2e-bob", Word(Line("carol"), 1), admin_).status, 200);
}

TEST_F(SSHKeyE2E, RenameReplaceAndDeleteOnlyTheCallersKeys) {
  ASSERT_EQ(Add(ann_, "laptop", Line("ed25519")).status, 200);
  ASSERT_EQ(Add(ann_, "desktop", Line("rsa")).status, 200);
  const int laptop = IdOf(ann_, "laptop");
  const std::string route = "current-user/sshkeys/" + std::to_string(laptop);

  // Bob can neither change nor delete ann's key: success, nothing changes.
  EXPECT_EQ(Send("PUT", Api(route), Json{{"sshKeyName", "mine"}, {"publicKey", Line("bob")}}.dump(), bob_).status, 200);
  EXPECT_EQ(Send("DELETE", Api(route), "", bob_).status, 200);
  EXPECT_EQ(List(ann_).size(), 2u);
  EXPECT_EQ(Verify("ssh-e2e-ann", Word(Line("ed25519"), 1), admin_).status, 200);

  // A replacement that repeats her other key is refused.
  Reply dup = Send("PUT", Api(route), Json{{"sshKeyName", "laptop"}, {"publicKey", Line("rsa")}}.dump(), ann_);
  EXPECT_EQ(dup.status, 409) << dup.body;
  // The key itself may be given again under a new name.
  ASSERT_EQ(Send("PUT", Api(route), Json{{"sshKeyName", "old laptop"}, {"publicKey", Line("ed25519")}}.dump(), ann_)
                .status,
            200);
  Reply replaced = Send("PUT", Api(route),
                        Json{{"sshKeyName", "new laptop"}, {"publicKey", Line("ann-replacement")}}.dump(), ann_);
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(IdOf(ann_, "new laptop"), laptop);
  EXPECT_EQ(Verify("ssh-e2e-ann", Word(Line("ed25519"), 1), admin_).status, 403);
  EXPECT_EQ(Verify("ssh-e2e-ann", Word(Line("ann-replacement"), 1), admin_).status, 200);

  ASSERT_EQ(Send("DELETE", Api(route), "", ann_).status, 200);
  Json left = List(ann_);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["sshKeyName"], "desktop");
  EXPECT_EQ(Verify("ssh-e2e-ann", Word(Line("ann-replacement"), 1), admin_).status, 403);
  // Without a token there is no caller.
  EXPECT_NE(Send("GET", Api("current-user/sshkeys"), "", "").status, 200);
}

TEST_F(SSHKeyE2E, VerifyAndBulkReadNeedAReaderOfUsers) {
  ASSERT_EQ(Add(ann_, "ed", Line("ed25519")).status, 200);
  ASSERT_EQ(Add(ann_, "old", Line("rsa"), "1000").status, 200);
  const std::string ed64 = Word(Line("ed25519"), 1);

  // REST: bob may not ask about ann's keys, the administrator may.
  EXPECT_EQ(Verify("ssh-e2e-ann", ed64, bob_).status, 403);
  EXPECT_NE(Verify("ssh-e2e-ann", ed64, "").status, 200);
  EXPECT_EQ(Verify("ssh-e2e-ann", ed64, admin_).status, 200);

  // Direct gRPC: the same decisions.
  auto stub = Stub();
  ::v1alpha1::user::VerifyUserSSHPublicKeyRequest vreq;
  vreq.set_username("ssh-e2e-ann");
  vreq.set_public_key(*sshkey::Base64Decode(ed64));
  for (const auto& [token, want] : std::vector<std::pair<std::string, grpc::StatusCode>>{
           {"", grpc::PERMISSION_DENIED}, {bob_, grpc::PERMISSION_DENIED}, {admin_, grpc::OK}}) {
    grpc::ClientContext c;
    Authorize(c, token);
    ::v1alpha1::user::VerifyUserSSHPublicKeyResponse out;
    EXPECT_EQ(stub->VerifyUserSSHPublicKey(&c, vreq, &out).error_code(), want) << (token.empty() ? "anonymous" : token == bob_ ? "bob" : "admin");
  }

  // The bulk read: gRPC only, for readers of users.
  const std::string noKeys = "7f0c1d2e-3a4b-4c5d-8e9f-0a1b2c3d4e5f";
  ::v1alpha1::user::ListUsersSSHPublicKeysRequest lreq;
  for (const auto& id : {annID_, noKeys, annID_}) lreq.add_user_ids(id);
  for (const std::string& token : {std::string(), bob_}) {
    grpc::ClientContext c;
    Authorize(c, token);
    ::v1alpha1::user::ListUsersSSHPublicKeysResponse out;
    EXPECT_EQ(stub->ListUsersSSHPublicKeys(&c, lreq, &out).error_code(), grpc::PERMISSION_DENIED);
  }
  {
    grpc::ClientContext c;
    Authorize(c, admin_);
    ::v1alpha1::user::ListUsersSSHPublicKeysResponse out;
    grpc::Status st = stub->ListUsersSSHPublicKeys(&c, lreq, &out);
    ASSERT_TRUE(st.ok()) << st.error_message();
    ASSERT_EQ(out.values_size(), 2);
    const auto& ann = out.values().at(annID_).values();
    ASSERT_EQ(ann.size(), 2);  // the expired key too
    std::set<std::string> texts;
    for (const auto& k : ann) {
      texts.insert(k.public_key());
      EXPECT_TRUE(k.enabled());
      if (k.name() == "old") {
        EXPECT_EQ(k.expired_at(), "1970-01-01 00:00:01 +0000 UTC");
      }
    }
    EXPECT_EQ(texts, (std::set<std::string>{Line("ed25519"), Line("rsa")}));
    EXPECT_EQ(out.values().at(noKeys).values_size(), 0);
  }
  struct {
    const char* name;
    std::vector<std::string> ids;
  } invalid[] = {{"none", {}}, {"not a uuid", {"ann"}}, {"too many", std::vector<std::string>(1001, noKeys)}};
  for (const auto& c : invalid) {
    ::v1alpha1::user::ListUsersSSHPublicKeysRequest req;
    for (const auto& id : c.ids) req.add_user_ids(id);
    grpc::ClientContext ctx;
    Authorize(ctx, admin_);
    ::v1alpha1::user::ListUsersSSHPublicKeysResponse out;
    EXPECT_EQ(stub->ListUsersSSHPublicKeys(&ctx, req, &out).error_code(), grpc::INVALID_ARGUMENT) << c.name;
  }
}

}  // namespace
}  // namespace orvane::e2e
