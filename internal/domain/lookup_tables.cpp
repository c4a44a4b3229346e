/*
 * Serves small lookup tables by reference, each held in a function-local static, so it is built
 * once on the first call, even when several threads make that call together. Callers share the one
 * object and get no copy. Only the client-id set can grow later, through an accessor private to
 * this file that both the read and the add go through.
 */
#include "internal/domain/lookup_tables.h"

namespace orvane::domain {
namespace {

std::set<std::string, std::less<>>& MutableInternalClient() {
  static std::set<std::string, std::less<>> clients{"account", "account-console", "admin-cli",
                                                    "broker", "realm-management", "security-admin-console"};
  return clients;
}

}  // namespace

const std::map<int32_t, std::chrono::seconds>& AuditTimeType() {
  // Every span is held in seconds: unit 0 reads as 86400, unit 1 as 3600, unit 2 as 60.
  static const std::map<int32_t, std::chrono::seconds> table{
      {0, std::chrono::hours(24)}, {1, std::chrono::hours(1)}, {2, std::chrono::minutes(1)}};
  return table;
}

const std::map<std::string, ExportTarget, std::less<>>& ExportUri() {
  static const std::map<std::string, ExportTarget, std::less<>> table{
      {"audit", {"/apis/orvane.io/v1alpha3/audits/export", "GET"}},
      {"kube_audit", {"/apis/orvane.io/v1alpha3/audits/kube/export", "GET"}},
  };
  return table;
}

const std::map<std::string, CertifySubjectCode, std::less<>>& CertifySubjectMap() {
  static const std::map<std::string, CertifySubjectCode, std::less<>> table{
      {std::string(kCertifySubjectIndividual), CertifySubjectCode::Individual},
      {std::string(kCertifySubjectEnterprise), CertifySubjectCode::Enterprise},
      {std::string(kCertifySubjectCollege), CertifySubjectCode::College},
  };
  return table;
}

const std::map<CertifySubjectCode, std::string>& CertifySubjectReverseMap() {
  // The same three pairs as CertifySubjectMap, written out separately, so a new subject has to go
  // into both.
  static const std::map<CertifySubjectCode, std::string> table{
      {CertifySubjectCode::Individual, std::string(kCertifySubjectIndividual)},
      {CertifySubjectCode::Enterprise, std::string(kCertifySubjectEnterprise)},
      {CertifySubjectCode::College, std::string(kCertifySubjectCollege)},
  };
  return table;
}

const std::set<std::string, std::less<>>& InternalClient() { return MutableInternalClient(); }

// No lock guards the set, so an insert must not overlap a lookup on another thread. An id already
// present, such as "account", changes nothing.
void AddInternalClient(std::string client_id) { MutableInternalClient().insert(std::move(client_id)); }

const std::map<std::string, std::string, std::less<>>& ScopeSubResourceType() {
  // Lookups go one level deep: "cluster" gives "cluster-namespace", which has no entry itself.
  static const std::map<std::string, std::string, std::less<>> table{
      {"cluster", "cluster-namespace"}, {"mesh", "mesh-namespace"}, {"fentilor", "fentilor-namespace"}};
  return table;
}

const std::vector<std::string>& ExclusiveResourceTypes() {
  static const std::vector<std::string> list{"cluster-namespace", "cluster", "mesh", "mesh-namespace"};
  return list;
}

const std::vector<std::string>& SharedResources() {
  static const std::vector<std::string> list{"shared-cluster"};
  return list;
}

const std::vector<std::string>& InternalWorkspaceResourceTypes() {
  static const std::vector<std::string> list{"registry", "dravinel-registry", "dravinel-project"};
  return list;
}

}  // namespace orvane::domain
