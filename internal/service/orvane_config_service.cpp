/*
 * Turns informer events about configuration objects into work for one background task. The event
 * handlers reduce an object to its name and offer it to pending_, so the informer's thread does no
 * reloading or pushing itself. The task takes a name, reloads the repository's cache and, for the
 * mail settings, builds the realm request from what the cache then holds, not from the event.
 * Failures are logged in refresh and do not end the task.
 */
#include "internal/service/orvane_config_service.h"

#include <exception>

#include "api/protogen/v1alpha1/smtpsetting/smtpsetting.pb.h"
#include "internal/infra/log/log.h"
#include "pkg/klog/klog.h"

namespace orvane::service {
namespace {

constexpr char kNotAConfig[] = "can not convert interface to v1alpha1.OrvaneConfig";

// The name of an OrvaneConfig event's object; empty when it is not one.
std::string NameOf(const kube::ObjectPtr& obj) {
  if (!obj || !obj->is_object()) return "";
  return kube::meta::Name(*obj);
}

}  // namespace

OrvaneConfigService::OrvaneConfigService(std::shared_ptr<repository::SmtpSettingKeycloak> smtpSettingRepo,
                                         std::shared_ptr<repository::OrvaneConfigRepository> orvaneConfigRepo)
    : smtpSettingRepo_(std::move(smtpSettingRepo)), orvaneConfigRepo_(std::move(orvaneConfigRepo)) {}

// The stop request must come before the join, because the loop ends when take(stop) comes back
// empty. The task is not joinable when Start was never called.
OrvaneConfigService::~OrvaneConfigService() {
  task_.request_stop();
  if (task_.joinable()) task_.join();
}

void OrvaneConfigService::Start() {
  std::call_once(started_, [this] {
    task_ = std::jthread([this](std::stop_token stop) {
      // The observer runs after refresh has returned, whether the refresh succeeded or logged a
      // failure, so a name it reports is a finished attempt and not proof of a push.
      while (auto name = pending_.take(stop)) {
        refresh(*name);
        if (observer_) observer_(*name);
      }
    });
  });
}

void OrvaneConfigService::OnAdd(const kube::ObjectPtr& obj) { notify(obj); }

void OrvaneConfigService::OnUpdate(const kube::ObjectPtr& oldObj, const kube::ObjectPtr& newObj) {
  // Re-deliveries of an unchanged object are not changes.
  if (oldObj && newObj && oldObj->is_object() && newObj->is_object() &&
      kube::meta::ResourceVersion(*oldObj) == kube::meta::ResourceVersion(*newObj)) {
    return;
  }
  // When either side is missing or is not a JSON object the versions are not compared, and notify
  // judges the new object alone.
  notify(newObj);
}

void OrvaneConfigService::OnDelete(const kube::ObjectPtr& obj) { notify(obj); }

void OrvaneConfigService::notify(const kube::ObjectPtr& obj) {
  const std::string name = NameOf(obj);
  if (name.empty()) {
    log::Warn(kNotAConfig);
    klog::Error(kNotAConfig);
    return;
  }
  pending_.offer(name);
}

void OrvaneConfigService::refresh(const std::string& name) {
  try {
    // The reload comes first for any name, since the push below reads the settings from this cache
    // and would otherwise send the ones from before the change.
    orvaneConfigRepo_->Refresh();
    if (name != domain::kOrvaneConfigSmtp) return;
    if (auto r = syncKeycloakSmtpConfig(); !r) {
      log::Warnf("sync keycloak smtp configuration error: %v", r.error());
      klog::Error(r.error().text());
    }
  } catch (const std::exception& e) {
    // The task outlives a bad refresh; the next change tries again.
    log::Warnf("refresh orvane config %s failed: %s", name, e.what());
  }
}

Result<void> OrvaneConfigService::syncKeycloakSmtpConfig() {
  auto config = orvaneConfigRepo_->QueryOrvaneConfigByResourceName(domain::kOrvaneConfigSmtp);
  if (!config) {
    log::Debug("not matched ", domain::kOrvaneConfigSmtp);
    return Ok();
  }
  auto setting = domain::ParseSmtpSetting(config->Spec.Raw);
  if (!setting) return Fail(setting.error());
  std::string password;
  // An empty password is not decoded but sent as an empty string, so the push also clears a
  // password the realm held before.
  if (!setting->password.empty()) {
    auto plain = orvaneConfigRepo_->DecodeSmtpPassword(setting->password);
    // Parsing and decoding both fail before the realm is written, so a bad spec leaves its
    // settings as they were.
    if (!plain) return Fail(plain.error());
    password = std::move(*plain);
  }
  v1alpha1::smtpsetting::SetSmtpServerRequest req;
  req.set_host(setting->host);
  req.set_port(setting->port);
  req.set_ssl(setting->ssl);
  req.set_starttls(setting->starttls);
  req.set_from(setting->from);
  req.set_user(setting->user);
  req.set_password(password);
  if (auto r = smtpSettingRepo_->SetSmtpServerConfig(Context::Background(), req); !r) return r;
  log::Debug("update keycloak smtp configuration successfully");
  return Ok();
}

std::shared_ptr<OrvaneConfigService> NewOrvaneConfigService(
    crd::client::informers::SharedInformerFactory& factory,
    std::shared_ptr<repository::SmtpSettingKeycloak> smtpSettingRepo,
    std::shared_ptr<repository::OrvaneConfigRepository> orvaneConfigRepo) {
  auto service = std::make_shared<OrvaneConfigService>(std::move(smtpSettingRepo), std::move(orvaneConfigRepo));
  // The informer keeps the handlers, so a strong pointer in them would keep the service and its
  // task alive with it. Each handler locks the pointer for the length of one call and does nothing
  // once the service is gone.
  std::weak_ptr<OrvaneConfigService> weak = service;
  kube::ResourceEventHandler handler;
  handler.on_add = [weak](const kube::ObjectPtr& obj, bool) {
    if (auto s = weak.lock()) s->OnAdd(obj);
  };
  handler.on_update = [weak](const kube::ObjectPtr& oldObj, const kube::ObjectPtr& newObj) {
    if (auto s = weak.lock()) s->OnUpdate(oldObj, newObj);
  };
  handler.on_delete = [weak](const kube::ObjectPtr& obj, bool) {
    if (auto s = weak.lock()) s->OnDelete(obj);
  };
  factory.Orvane().V1alpha1().OrvaneConfigs().Informer()->AddEventHandler(handler);
  service->Start();
  return service;
}

}  // namespace orvane::service
