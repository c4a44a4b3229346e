/*
 * Serves platform configuration from a shared snapshot and writes the SMTP settings to the
 * Kubernetes API. Refresh lists the objects and publishes them as one immutable list; the getters
 * load that list, find an object by name and parse its raw spec on every call. SetSmtpConfig
 * leaves the snapshot alone, so a getter shows a write only after the lister has it and Refresh
 * has run again. A read that finds nothing usable yields a default or no value and a log line, not
 * an error.
 */
#include "internal/repository/orvane_config_kubeclient.h"

#include <exception>

#include "internal/infra/log/log.h"
#include "pkg/kube/conditions.h"
#include "pkg/kube/status_error.h"

namespace orvane::repository {
namespace {

namespace crdv1 = ::orvane::crd::v1alpha1;

constexpr char kTriggerChange[] = "TriggerChange";
constexpr char kConfigModified[] = "OrvaneConfigModified";

// Sets the condition of `type` on the object: the entry of that type is
// replaced (its transition time kept unless its status changes), or one is
// appended.
void SetCondition(crdv1::OrvaneConfig& config, const std::string& type, const std::string& status,
                  const std::string& reason) {
  auto& conditions = config.Status.Conditions;
  // An object that never had a condition has no list at all, so one is created before the loop
  // walks it.
  if (!conditions) conditions.emplace();
  const std::string now = kube::FormatTime(std::chrono::system_clock::now());
  for (auto& c : *conditions) {
    if (c.type != type) continue;
    // The comparison must come before the new status is assigned. Going from "True" to "True"
    // keeps the old time, "False" to "True" takes the present one, and an empty time is filled in
    // either way.
    if (c.status != status || c.lastTransitionTime.empty()) c.lastTransitionTime = now;
    c.status = status;
    c.reason = reason;
    return;
  }
  crdv1::Condition c;
  c.type = type;
  c.status = status;
  c.reason = reason;
  c.lastTransitionTime = now;
  conditions->push_back(std::move(c));
}

}  // namespace

// Nothing is listed here. A null `list` makes Refresh log a warning, and a null `clientset` makes
// SetSmtpConfig fail.
OrvaneConfigRepository::OrvaneConfigRepository(ListFunc list, std::shared_ptr<const crd::client::Clientset> clientset,
                                               std::shared_ptr<const utils::SmtpPasswordCipher> cipher,
                                               kube::Backoff retry)
    : list_(std::move(list)), clientset_(std::move(clientset)), cipher_(std::move(cipher)), retry_(retry) {}

void OrvaneConfigRepository::Refresh() {
  try {
    auto configs = list_ ? list_() : Result<OrvaneConfigList>(Fail("no lister of platform configuration"));
    if (!configs) {
      log::Warnf("list orvane configs error: %v", configs.error());
      return;
    }
    // Readers that loaded the previous list keep it alive through their own pointer, so the swap
    // never pulls it from under them.
    store_.store(std::make_shared<const OrvaneConfigList>(std::move(*configs)));
  } catch (const std::exception& e) {
    // The refresh task outlives a bad list: the old snapshot stays.
    log::Warnf("list orvane configs error: %s", e.what());
  }
}

OrvaneConfigPtr OrvaneConfigRepository::QueryOrvaneConfigByResourceName(const std::string& name) const {
  // The list is loaded once, so the whole search sees a single snapshot even if Refresh swaps it
  // meanwhile. The returned pointer shares ownership and outlives that snapshot.
  auto configs = store_.load();
  if (!configs) return nullptr;
  for (const auto& c : *configs) {
    if (c && c->Name() == name) return c;
  }
  return nullptr;
}

std::optional<domain::SystemMessage> OrvaneConfigRepository::GetSystemMessageConfig(const Context&) {
  auto config = QueryOrvaneConfigByResourceName(domain::kOrvaneConfigSystemMessage);
  if (!config) {
    log::Debug("not matched ", domain::kOrvaneConfigSystemMessage);
    return std::nullopt;
  }
  auto message = domain::ParseSystemMessage(config->Spec.Raw);
  if (!message) {
    log::Warn(message.error().text());
    return std::nullopt;
  }
  return *message;
}

// Every path returns a success: a missing object and an unreadable spec both give default
// settings, and only the log level tells them apart.
Result<domain::SmtpSetting> OrvaneConfigRepository::GetSmtpConfig(const Context&) {
  auto config = QueryOrvaneConfigByResourceName(domain::kOrvaneConfigSmtp);
  if (!config) {
    log::Debug("not matched ", domain::kOrvaneConfigSmtp);
    return domain::SmtpSetting{};
  }
  auto setting = domain::ParseSmtpSetting(config->Spec.Raw);
  if (!setting) {
    log::Warn(setting.error().text());
    return domain::SmtpSetting{};
  }
  return *setting;
}

// The password is written as it stands in `setting`; the caller runs EncodeSmtpPassword
// beforehand.
Result<void> OrvaneConfigRepository::SetSmtpConfig(const Context& ctx, const domain::SmtpSetting& setting) {
  if (!clientset_) return Fail("no client of platform configuration");
  const nlohmann::json spec = domain::SmtpSettingToJson(setting);
  auto client = clientset_->OrvaneV1alpha1()->OrvaneConfigs();
  return kube::RetryOnConflict(
      retry_,
      [&]() -> Result<void> {
        // The read belongs inside the retried function: each attempt needs the current resource
        // version, as a stale one would conflict again.
        auto current = client.Get(ctx, domain::kOrvaneConfigSmtp);
        if (!current) {
          // Only "not found" leads to a create; a refusal such as 403 must not be taken for a
          // missing object.
          if (!kube::IsNotFound(current.error())) return Fail(current.error());
          crdv1::OrvaneConfig fresh;
          fresh.ObjectMeta["name"] = domain::kOrvaneConfigSmtp;
          fresh.Spec.Raw = spec;
          auto created = client.Create(ctx, fresh);
          if (!created) return Fail(created.error());
          return Ok();
        }
        // The kind has the status subresource: an update of the main
        // resource keeps the stored status whatever it sends, so the spec
        // goes there and the condition through /status, on the object the
        // first write answered (its resource version).
        current->Spec.Raw = spec;
        auto updated = client.Update(ctx, *current);
        if (!updated) return Fail(updated.error());
        SetCondition(*updated, kTriggerChange, "True", kConfigModified);
        auto marked = client.UpdateStatus(ctx, *updated);
        // The spec is already stored at this point. A conflict here runs the whole function again,
        // spec write included, which is harmless because the same spec is sent.
        if (!marked) return Fail(marked.error());
        return Ok();
      },
      ctx);
}

Result<std::string> OrvaneConfigRepository::EncodeSmtpPassword(std::string_view plain) const {
  // The cipher may be null: an empty password still encodes to an empty one, while any other is
  // refused.
  return utils::EncodeSmtpPassword(cipher_.get(), plain);
}

Result<std::string> OrvaneConfigRepository::DecodeSmtpPassword(std::string_view stored) const {
  return utils::DecodeSmtpPassword(cipher_.get(), stored);
}

std::shared_ptr<OrvaneConfigRepository> NewOrvaneConfigRepository(
    crd::client::informers::SharedInformerFactory& factory, std::shared_ptr<const crd::client::Clientset> clientset,
    std::shared_ptr<const utils::SmtpPasswordCipher> cipher) {
  auto lister = factory.Orvane().V1alpha1().OrvaneConfigs().Lister();
  // The lambda holds its own copy of the lister, so it keeps no reference to `factory`. The
  // snapshot stays absent until someone calls Refresh.
  return std::make_shared<OrvaneConfigRepository>([lister]() -> Result<OrvaneConfigList> { return lister.List(); },
                                                  std::move(clientset), std::move(cipher));
}

}  // namespace orvane::repository
