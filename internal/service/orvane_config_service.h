// The watcher of the platform configuration objects: every add, change and
// delete of an OrvaneConfig queues the object's name; one background task
// takes the names one at a time, refreshes the configuration cache and, for
// "smtp", copies the mail settings into the identity server's product realm.
//
// The names wait in a set, not a queue of one: a change of "smtp" that
// arrives while another object's change waits is still pushed to the realm,
// and a burst of changes of one object costs one refresh.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "api/crd/client/informers/externalversions/factory.h"
#include "internal/repository/orvane_config_kubeclient.h"
#include "internal/repository/smtp_setting_keycloak.h"
#include "pkg/base/pending_keys.h"
#include "pkg/kube/indexer.h"

namespace orvane::service {

class OrvaneConfigService {
 public:
  // Nothing runs until Start.
  OrvaneConfigService(std::shared_ptr<repository::SmtpSettingKeycloak> smtpSettingRepo,
                      std::shared_ptr<repository::OrvaneConfigRepository> orvaneConfigRepo);
  // Stops the background task; a refresh under way finishes first.
  ~OrvaneConfigService();
  OrvaneConfigService(const OrvaneConfigService&) = delete;
  OrvaneConfigService& operator=(const OrvaneConfigService&) = delete;

  // Called on the task after each refresh with its name (set before Start;
  // for watching the task from outside, such as in tests).
  void SetRefreshObserverForTest(std::function<void(const std::string& name)> observer) { observer_ = std::move(observer); }
  // Starts the background task (once).
  void Start();

  // The informer's events. An update counts only when the resource version
  // changed. An object without a name is logged at warn level ("can not
  // convert interface to v1alpha1.OrvaneConfig") and ignored.
  void OnAdd(const kube::ObjectPtr& obj);
  void OnUpdate(const kube::ObjectPtr& oldObj, const kube::ObjectPtr& newObj);
  void OnDelete(const kube::ObjectPtr& obj);

  // Queues the object's name without waiting.
  void notify(const kube::ObjectPtr& obj);
  // Reloads the cache and, for "smtp", pushes the settings; a failed push is
  // logged at warn level.
  void refresh(const std::string& name);
  // Pushes the cached "smtp" settings into the realm. None cached: nothing
  // to do. Fails on an unparsable spec, an undecodable password or a failed
  // write of the realm.
  Result<void> syncKeycloakSmtpConfig();

 private:
  std::shared_ptr<repository::SmtpSettingKeycloak> smtpSettingRepo_;
  std::shared_ptr<repository::OrvaneConfigRepository> orvaneConfigRepo_;
  std::function<void(const std::string&)> observer_;
  PendingKeys pending_;
  std::once_flag started_;
  std::jthread task_;  // last: stopped before the rest goes
};

// Builds the service, registers its handlers on the factory's OrvaneConfig
// informer (they hold the service weakly) and starts its task. Starting the
// informer is the caller's business.
std::shared_ptr<OrvaneConfigService> NewOrvaneConfigService(
    crd::client::informers::SharedInformerFactory& factory,
    std::shared_ptr<repository::SmtpSettingKeycloak> smtpSettingRepo,
    std::shared_ptr<repository::OrvaneConfigRepository> orvaneConfigRepo);

}  // namespace orvane::service
