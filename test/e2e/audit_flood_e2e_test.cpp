// The audit log under pressure, with the real processes: the API server
// recording into the real `orvane auditserver` over a fresh PostgreSQL audit
// database. Anonymous callers flooding the external-audit route with huge
// names crowd out no administrator record; a burst of large records is
// stored cut and auditing goes on; records queued during an outage of the
// audit server survive a restart of the API server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "api/protogen/v1alpha1/audit/audit.grpc.pb.h"
#include "pkg/base/gofmt.h"
#include "pkg/http/client.h"
#include "test/e2e/audit_server_fixture.h"

namespace orvane::e2e::audit_flood_e2e_test {
namespace {

using namespace std::chrono_literals;

constexpr char kToken[] = "e2e-audit-flood-token";
constexpr auto kPatience = 90s;
// The name column's width: a longer name is stored as its first 1023
// characters and the mark.
constexpr int kNameChars = 1024;

// One HTTP/1.1 GET of `target` on a fresh connection to 127.0.0.1:`port`
// made from the loopback address `source`; the answer's status, 0 when
// there is none.
int GetFrom(const std::string& source, int port, const std::string& target,
            const std::vector<std::pair<std::string, std::string>>& headers) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  int status = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    request += "\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      std::string head;
      char buf[512];
      ssize_t n;
      while (head.size() < 12 && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) head.append(buf, static_cast<size_t>(n));
      if (head.starts_with("HTTP/1.1 ") && head.size() >= 12) status = std::atoi(head.substr(9, 3).c_str());
    }
  }
  ::close(fd);
  return status;
}

class AuditFloodE2E : public AuditServerFixture {
 public:
  AuditFloodE2E() : AuditServerFixture(kToken) {}

 protected:
  void SetUp() override {
    AuditServerFixture::SetUp();
    if (HasFatalFailure()) return;
    WriteAuditServerConfig({});
    UseAuditDatabase(audit_db_->dsn(), 2);
    api_env_["ORVANE_AUDIT_SERVER_HOST"] = AuditAddress();
    api_env_["ORVANE_AUDIT_SERVER_TOKEN"] = kToken;
  }

  // No limit on the records of anonymous callers: the tests that flood on
  // purpose from one address.
  void UnlimitedPublicRecords() {
    for (const char* name : {"ORVANE_AUDIT_PUBLIC_RECORDS_PER_MINUTE", "ORVANE_AUDIT_PUBLIC_BURST",
                             "ORVANE_AUDIT_PUBLIC_TOTAL_RECORDS_PER_MINUTE", "ORVANE_AUDIT_PUBLIC_TOTAL_BURST"}) {
      api_env_[name] = "100000000";
    }
  }

  int64_t Count(const std::string& where) {
    auto n = audit_db_->QueryText("SELECT count(*) FROM audits WHERE " + where);
    return n && !n->empty() ? std::stoll(*n) : -1;
  }
  // An identity-server page event with `name` as its resource name.
  Reply External(const std::string& name) const {
    return Send("GET", Api("audits/external?externalType=loginFailed&code=401&resourceName=" + name));
  }
  // What the API server logged as it closed its audit client.
  bool ClosedWithNothingUnsent() { return api_.Log().find("\"leftUnsent\": 0}") != std::string::npos; }
};

// Three anonymous loops send 70 KB names as fast as they can while the
// administrator makes 40 audited calls: every one of the 40 is stored, and
// so is every anonymous record that was taken (answered 200), cut to its
// column; what went over the caller's rate was answered 429.
TEST_F(AuditFloodE2E, AnonymousFloodsCrowdOutNoAdministratorRecord) {
  // A small burst, so that the loops surely outrun it.
  api_env_["ORVANE_AUDIT_PUBLIC_RECORDS_PER_MINUTE"] = "60";
  api_env_["ORVANE_AUDIT_PUBLIC_BURST"] = "10";
  StartAuditServer();
  ASSERT_FALSE(HasFatalFailure());
  StartSystem(/*controllerManager=*/false);
  ASSERT_FALSE(HasFatalFailure());
  const std::string admin = AdminToken();

  std::atomic<bool> done{false};
  std::atomic<int> taken{0}, limited{0}, other{0};
  std::vector<std::jthread> floods;
  for (int k = 0; k < 3; ++k) {
    floods.emplace_back([&, k] {
      const std::string name = "flood" + std::to_string(k) + std::string(70 * 1000, 'x');
      while (!done || taken + limited < 40) {
        const int status = External(name).status;
        (status == 200 ? taken : status == 429 ? limited : other)++;
      }
    });
  }
  for (int i = 0; i < 40; ++i) {
    const std::string alias = "flood-admin-" + std::to_string(i);
    Reply r = Send("POST", Api("workspaces"),
                   R"({"alias":")" + alias + R"(","parentFolderId":1})", admin);
    EXPECT_NE(r.status, 0) << r.body;
  }
  done = true;
  floods.clear();
  EXPECT_GT(taken.load(), 0);
  EXPECT_GT(limited.load(), 0) << "one address is held to its rate";
  EXPECT_EQ(other.load(), 0);

  ASSERT_TRUE(Eventually([&] { return Count("audit_name = 'Create-Workspace'") == 40; }, kPatience))
      << Count("audit_name = 'Create-Workspace'") << "\n" << api_.Log() << "\n" << audit_.Log();
  EXPECT_EQ(Count("audit_name = 'Create-Workspace' AND resource_name LIKE 'flood-admin-%' AND \"user\" = '" +
                  values_.admin_username + "'"),
            40);
  ASSERT_TRUE(Eventually([&] { return Count("audit_name = 'Login-User'") == taken.load(); }, kPatience))
      << Count("audit_name = 'Login-User'") << " of " << taken.load() << "\n" << audit_.Log();
  // Each of them cut to the column, on a character boundary, with the mark.
  EXPECT_EQ(Count("audit_name = 'Login-User' AND char_length(resource_name) = " + std::to_string(kNameChars) +
                  " AND resource_name LIKE 'flood_x%' AND right(resource_name, 1) = '…'"),
            taken.load());
}

// The address a record keeps and a limit counts is the connection's peer;
// only the listed proxy (127.0.0.3) may name another. 1,000 anonymous calls
// from 127.0.0.2, each naming a new client in X-Forwarded-For, store at most
// what the per-address limit lets one address store; another peer's calls
// are all taken; every record carries its peer's address. The proxy's
// forwarded address counts, the right-most one (the inner address a client
// made up before it does not); a direct gRPC caller's made-up metadata does
// not.
TEST_F(AuditFloodE2E, TheClientAddressIsThePeerUnlessAListedProxyForwardsIt) {
  constexpr int kPerMinute = 60, kBurst = 20, kFlood = 1000, kHonest = 15;
  api_env_["ORVANE_AUDIT_PUBLIC_RECORDS_PER_MINUTE"] = std::to_string(kPerMinute);
  api_env_["ORVANE_AUDIT_PUBLIC_BURST"] = std::to_string(kBurst);
  values_.trusted_proxies = {"127.0.0.3"};
  StartAuditServer();
  ASSERT_FALSE(HasFatalFailure());
  StartSystem(/*controllerManager=*/false);
  ASSERT_FALSE(HasFatalFailure());
  const std::string route = "/apis/orvane.io/v1alpha1/audits/external?externalType=loginFailed&resourceName=";

  const auto start = std::chrono::steady_clock::now();
  std::atomic<int> taken{0}, limited{0}, other{0};
  {
    std::vector<std::jthread> floods;
    for (int k = 0; k < 4; ++k) {
      floods.emplace_back([&, k] {
        for (int i = k; i < kFlood; i += 4) {
          const std::string forged = gofmt::Sprintf("10.%d.%d.9", i / 250, i % 250);
          const int status = GetFrom("127.0.0.2", apiPort(), route + "flood-" + std::to_string(i),
                                     {{"X-Forwarded-For", forged}, {"X-Real-Ip", forged}});
          (status == 200 ? taken : status == 429 ? limited : other)++;
        }
      });
    }
  }
  const double minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 60;
  EXPECT_EQ(other.load(), 0);
  EXPECT_GT(limited.load(), 0);
  EXPECT_LE(taken.load(), kBurst + static_cast<int>(std::ceil(kPerMinute * minutes)) + 1)
      << "over " << minutes * 60 << " s";

  for (int i = 0; i < kHonest; ++i) {
    EXPECT_EQ(GetFrom("127.0.0.4", apiPort(), route + "honest-" + std::to_string(i), {}), 200) << i;
  }
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
  } proxied[] = {
      {"proxied-chain", {{"X-Forwarded-For", "10.0.0.9, 203.0.113.9"}}},
      {"proxied-two-lines", {{"X-Forwarded-For", "10.0.0.9"}, {"X-Forwarded-For", "[2001:db8::9]:443"}}},
      {"proxied-real-ip", {{"X-Real-Ip", "198.51.100.4"}}},
      {"proxied-garbage", {{"X-Forwarded-For", "10.0.0.9, <nobody>"}}},
  };
  for (const auto& p : proxied) EXPECT_EQ(GetFrom("127.0.0.3", apiPort(), route + p.name, p.headers), 200) << p.name;

  auto stub = ::v1alpha1::audit::Audit::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(apiPort()), grpc::InsecureChannelCredentials()));
  grpc::ClientContext c;
  c.AddMetadata("x-real-ip", "10.0.0.9");
  c.AddMetadata("x-forwarded-for", "10.0.0.9");
  c.AddMetadata("grpc-metadata-x-real-ip", "10.0.0.9");
  c.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  ::v1alpha1::audit::ExternalAuditRequest req;
  req.set_resourcename("direct");
  ::v1alpha1::audit::ExternalAuditResponse resp;
  const grpc::Status direct = stub->ExternalAudit(&c, req, &resp);
  EXPECT_TRUE(direct.ok()) << direct.error_message();

  const int64_t want = taken.load() + kHonest + 4 + 1;
  const std::string ours =
      "(resource_name LIKE 'flood-%' OR resource_name LIKE 'honest-%' OR resource_name LIKE 'proxied-%' OR "
      "resource_name = 'direct')";
  ASSERT_TRUE(Eventually([&] { return Count(ours) == want; }, kPatience)) << Count(ours) << " of " << want;
  EXPECT_EQ(Count("resource_name LIKE 'flood-%' AND ip = '127.0.0.2'"), taken.load());
  EXPECT_EQ(Count("resource_name LIKE 'honest-%' AND ip = '127.0.0.4'"), kHonest);
  EXPECT_EQ(Count("resource_name = 'proxied-chain' AND ip = '203.0.113.9'"), 1);
  EXPECT_EQ(Count("resource_name = 'proxied-two-lines' AND ip = '2001:db8::9'"), 1);
  EXPECT_EQ(Count("resource_name = 'proxied-real-ip' AND ip = '198.51.100.4'"), 1);
  EXPECT_EQ(Count("resource_name = 'proxied-garbage' AND ip = '127.0.0.3'"), 1);
  EXPECT_EQ(Count("resource_name = 'direct' AND ip = '127.0.0.1'"), 1);
  EXPECT_EQ(Count("ip LIKE '10.%'"), 0) << "no made-up address is recorded";
}

// A burst of records of 60 KB names, 6 MB in all, just before a shutdown:
// every one is stored, cut; an audited call after the burst is stored too;
// the API server stops well within its grace periods, its queue sent.
TEST_F(AuditFloodE2E, ABurstOfLargeRecordsIsStoredCutAndAuditingGoesOn) {
  UnlimitedPublicRecords();
  StartAuditServer();
  ASSERT_FALSE(HasFatalFailure());
  StartSystem(/*controllerManager=*/false);
  ASSERT_FALSE(HasFatalFailure());
  const std::string admin = AdminToken();

  const int burst = 100;
  std::vector<std::jthread> senders;
  std::atomic<int> taken{0};
  for (int k = 0; k < 4; ++k) {
    senders.emplace_back([&, k] {
      for (int i = k; i < burst; i += 4) {
        const std::string name = "burst" + std::to_string(i) + "-" + std::string(60 * 1000, 'y');
        if (External(name).status == 200) ++taken;
      }
    });
  }
  senders.clear();
  ASSERT_EQ(taken.load(), burst);
  Reply after = Send("POST", Api("workspaces"), R"({"alias":"after-the-burst","parentFolderId":1})", admin);
  EXPECT_NE(after.status, 0) << after.body;

  const auto start = std::chrono::steady_clock::now();
  Stop(api_);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 10s) << api_.Log();
  EXPECT_TRUE(ClosedWithNothingUnsent()) << api_.Log();

  ASSERT_TRUE(Eventually([&] { return Count("audit_name = 'Login-User'") == burst; }, kPatience))
      << Count("audit_name = 'Login-User'") << "\n" << api_.Log() << "\n" << audit_.Log();
  EXPECT_EQ(Count("audit_name = 'Login-User' AND char_length(resource_name) = " + std::to_string(kNameChars) +
                  " AND right(resource_name, 1) = '…'"),
            burst);
  EXPECT_EQ(Count("resource_name = 'after-the-burst'"), 1);
}

// 6,000 records queued while the audit server is away; it comes back and
// the API server is restarted at once: its shutdown sends all 6,000, in
// batches, and nothing is counted as left unsent.
TEST_F(AuditFloodE2E, RecordsQueuedDuringAnOutageSurviveARestartOfTheApiServer) {
  UnlimitedPublicRecords();
  StartAuditServer();
  ASSERT_FALSE(HasFatalFailure());
  StartSystem(/*controllerManager=*/false);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(External("before-the-outage").status, 200);
  ASSERT_TRUE(Eventually([&] { return Count("resource_name = 'before-the-outage'") == 1; }, kPatience))
      << audit_.Log();

  Stop(audit_);
  const int queued = 6000;
  std::vector<std::jthread> senders;
  std::atomic<int> taken{0};
  for (int k = 0; k < 6; ++k) {
    senders.emplace_back([&, k] {
      for (int i = k; i < queued; i += 6) {
        if (External("outage-" + std::to_string(i)).status == 200) ++taken;
      }
    });
  }
  senders.clear();
  ASSERT_EQ(taken.load(), queued);

  StartAuditServer();
  ASSERT_FALSE(HasFatalFailure());
  Stop(api_);
  EXPECT_TRUE(ClosedWithNothingUnsent()) << api_.Log();
  StartApiServer();
  ASSERT_FALSE(HasFatalFailure());

  ASSERT_TRUE(Eventually([&] { return Count("resource_name LIKE 'outage-%'") == queued; }, kPatience))
      << Count("resource_name LIKE 'outage-%'") << "\n" << api_.Log() << "\n" << audit_.Log();
  EXPECT_EQ(Count("resource_name LIKE 'outage-%'"), queued);
  auto distinct = audit_db_->QueryText("SELECT count(DISTINCT resource_name) FROM audits WHERE resource_name LIKE 'outage-%'");
  ASSERT_TRUE(distinct);
  EXPECT_EQ(*distinct, std::to_string(queued));
}

}  // namespace
}  // namespace orvane::e2e::audit_flood_e2e_test
