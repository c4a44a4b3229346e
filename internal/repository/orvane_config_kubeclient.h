// The cache of the platform configuration objects (OrvaneConfig): a snapshot
// of every object as last listed from the informer's lister, replaced whole
// by Refresh and read without locks; writes of "smtp" go straight to the
// Kubernetes API and reach the snapshot only through the informer.
//
// The SMTP password is kept in its stored form (see smtp_password_cipher.h);
// the cipher is null when the deployment configures no key, and then only
// empty passwords can be stored.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/crd/apis/orvane/v1alpha1/kinds.h"
#include "api/crd/client/clientset/versioned/clientset.h"
#include "api/crd/client/informers/externalversions/factory.h"
#include "internal/domain/orvane_config.h"
#include "internal/infra/utils/smtp_password_cipher.h"
#include "pkg/kube/retry.h"

namespace orvane::repository {

using OrvaneConfigPtr = std::shared_ptr<const crd::v1alpha1::OrvaneConfig>;
using OrvaneConfigList = std::vector<OrvaneConfigPtr>;

class OrvaneConfigRepository : public domain::IOrvaneConfigCacheRepository {
 public:
  using ListFunc = std::function<Result<OrvaneConfigList>()>;

  // `list` lists the cached objects (the OrvaneConfig lister); `clientset`
  // writes. The snapshot is absent until the first Refresh. `retry` paces
  // the retries of a conflicting write (5 attempts, 10 ms + up to 10 %).
  OrvaneConfigRepository(ListFunc list, std::shared_ptr<const crd::client::Clientset> clientset,
                         std::shared_ptr<const utils::SmtpPasswordCipher> cipher,
                         kube::Backoff retry = kube::kDefaultRetry);

  Result<domain::SmtpSetting> GetSmtpConfig(const Context& ctx) override;
  std::optional<domain::SystemMessage> GetSystemMessageConfig(const Context& ctx) override;
  // Reads "smtp" from the API (not the snapshot): creates it without status
  // when missing; otherwise updates the object with the new spec, then sets
  // the "TriggerChange" condition through the status subresource. Conflicts
  // (of either write) are retried from the read; other errors return at
  // once.
  Result<void> SetSmtpConfig(const Context& ctx, const domain::SmtpSetting& setting) override;

  Result<std::string> EncodeSmtpPassword(std::string_view plain) const override;
  Result<std::string> DecodeSmtpPassword(std::string_view stored) const override;

  // The first object of the snapshot named exactly `name`; nothing before
  // the first refresh.
  OrvaneConfigPtr QueryOrvaneConfigByResourceName(const std::string& name) const;
  // Lists again and replaces the snapshot; a failed list is logged at warn
  // level and keeps the old one.
  void Refresh();

 private:
  ListFunc list_;
  std::shared_ptr<const crd::client::Clientset> clientset_;
  std::shared_ptr<const utils::SmtpPasswordCipher> cipher_;
  kube::Backoff retry_;
  std::atomic<std::shared_ptr<const OrvaneConfigList>> store_;
};

// The repository over the factory's OrvaneConfig lister (asking the factory
// for the informer, so that it is started with the others).
std::shared_ptr<OrvaneConfigRepository> NewOrvaneConfigRepository(
    crd::client::informers::SharedInformerFactory& factory, std::shared_ptr<const crd::client::Clientset> clientset,
    std::shared_ptr<const utils::SmtpPasswordCipher> cipher);

}  // namespace orvane::repository
