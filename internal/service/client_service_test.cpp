// The client-application service's delete: the client is read (which refuses
// a built-in one), deleted in the identity server, and only then are the
// webhooks under its client id removed; each step runs only after the one
// before it succeeded.
#include "internal/service/client_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace orvane::service {
namespace {

// Has no time limit of its own; the slow test derives a limited context from it.
const Context clientsCtx = Context::Background();

// Both stores write their calls into one log, in order; a step named in
// `failing` fails with its text.
struct Steps {
  std::vector<std::string> log;
  std::map<std::string, std::string> failing;
  bool slow = false;
  // The step is logged before its failure is looked up, so a failing step is in the log as well:
  // with "delete c1" failing, the log reads "get c1", "delete c1".
  Result<void> Enter(const std::string& step) {
    log.push_back(step);
    if (auto it = failing.find(step); it != failing.end()) return Fail(it->second);
    return Ok();
  }
};

class LoggedClients : public domain::IClientRepository {
 public:
  // Keeps a reference, so the Steps must outlive the store; the tests declare it before the
  // service and it is destroyed after it.
  explicit LoggedClients(Steps& s) : s_(s) {}
  Result<void> CreateClient(const Context&, const std::string& clientId, const std::string& base) override {
    return s_.Enter("create " + clientId + " " + base);
  }
  // The parameter hides the file's clientsCtx, so the wait below is on the context the service
  // passed. With `slow` set that context needs a time limit, or the loop does not end.
  Result<void> DeleteClient(const Context& clientsCtx, const std::string& id) override {
    // A slow identity server: the answer comes once the caller's time is up.
    if (s_.slow) {
      while (!clientsCtx.Done()) std::this_thread::yield();
    }
    return s_.Enter("delete " + id);
  }
  Result<domain::Client> GetClient(const Context&, const std::string& id) override {
    if (auto r = s_.Enter("get " + id); !r) return Fail(r.error());
    // The client id differs from the id: "c1" gives "app-of-c1". A service that removed webhooks
    // by the id would log "webhooks of c1" and fail the comparison.
    return domain::Client{id, "app-of-" + id, "App", "s3cret", ""};
  }
  Result<std::vector<domain::Client>> ListClients(const Context&, const std::string& clientId) override {
    if (auto r = s_.Enter("list " + clientId); !r) return Fail(r.error());
    return std::vector<domain::Client>{{"1", "a", "a", "**********", ""}};
  }
  Result<void> UpdateClient(const Context&, const std::string& id, const std::string& clientId,
                            const std::string& name, const std::string& base) override {
    return s_.Enter("update " + id + " " + clientId + " " + name + " " + base);
  }

 private:
  Steps& s_;
};

class LoggedWebhooks : public domain::IWebhookRepository {
 public:
  explicit LoggedWebhooks(Steps& s) : s_(s) {}
  Result<void> CreateWebhook(const Context&, domain::Webhook&) override { return s_.Enter("webhook create"); }
  Result<void> DeleteWebhook(const Context&, int64_t) override { return s_.Enter("webhook delete"); }
  Result<void> DeleteWebhookByClientId(const Context& clientsCtx, const std::string& clientId) override {
    // A context whose time is up is refused before the step is logged, so passing on the caller's
    // expired one would show both as an error and as a missing step.
    if (clientsCtx.Done()) return Fail(clientsCtx.Err());
    return s_.Enter("webhooks of " + clientId);
  }
  Result<domain::Webhook> GetWebhook(const Context&, const domain::Webhook&) override {
    return Fail(domain::ErrWebhookRecordNotFound());
  }
  Result<std::vector<domain::Webhook>> ListWebhooksByActionAndType(const Context&, const domain::WebhookAction&,
                                                                   const domain::WebhookResourceType&) override {
    return std::vector<domain::Webhook>{};
  }
  Result<domain::WebhookPage> ListWebhooksByClientId(const Context&, const std::string&, const std::string&, int64_t,
                                                     int64_t) override {
    return domain::WebhookPage{};
  }
  Result<void> UpdateWebhook(const Context&, const domain::Webhook&) override { return s_.Enter("webhook update"); }

 private:
  Steps& s_;
};

// Each case names the step that fails and the steps that must have been entered by then. In the
// last one the client is already deleted when the webhook store fails, and the caller still gets
// that error.
TEST(ClientServiceTest, DeleteRemovesTheClientBeforeItsWebhooksAndStopsAtTheFirstFailure) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> failing;
    std::string want_error;  // empty: success
    std::vector<std::string> want_steps;
  } cases[] = {
      {"all succeed", {}, "", {"get c1", "delete c1", "webhooks of app-of-c1"}},
      {"read refused", {{"get c1", "cannot get internal client"}}, "cannot get internal client", {"get c1"}},
      {"identity server refuses the delete",
       {{"delete c1", "cannot delete internal client"}},
       "cannot delete internal client",
       {"get c1", "delete c1"}},
      {"webhook store fails", {{"webhooks of app-of-c1", "database is away"}}, "database is away",
       {"get c1", "delete c1", "webhooks of app-of-c1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each case, so neither the log nor the failures carry over.
    Steps steps;
    steps.failing = c.failing;
    ClientService service(std::make_shared<LoggedClients>(steps), std::make_shared<LoggedWebhooks>(steps));
    auto r = service.DeleteClient(clientsCtx, "c1");
    EXPECT_EQ(r ? "" : r.error().text(), c.want_error);
    EXPECT_EQ(steps.log, c.want_steps);
  }
}

TEST(ClientServiceTest, TheWebhooksOfADeletedClientGoAlsoWhenTheCallersTimeRanOut) {
  Steps steps;
  steps.slow = true;
  ClientService service(std::make_shared<LoggedClients>(steps), std::make_shared<LoggedWebhooks>(steps));
  // The delete returns once these 50 ms have passed, so the caller's context is already done when
  // the webhooks' turn comes. Success and the third log entry show that the step ran on another
  // context.
  auto r = service.DeleteClient(clientsCtx.WithTimeout(std::chrono::milliseconds(50)), "c1");
  EXPECT_TRUE(r) << r.error().text();
  EXPECT_EQ(steps.log, (std::vector<std::string>{"get c1", "delete c1", "webhooks of app-of-c1"}));
}

}  // namespace
}  // namespace orvane::service
