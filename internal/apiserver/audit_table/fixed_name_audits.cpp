// The builders whose records carry one fixed resource name.
#include "internal/apiserver/audit_table/audit_builders.h"
#include "internal/apiserver/audit_table/table_audit_builder.h"

namespace orvane::audit {
namespace {

// The service string does double duty in the base class: GetGrpcServiceName returns it and
// MethodTableOf picks the rows by it. The name goes only into the record, so the two may differ.
class FixedNameAudit final : public TableAuditBuilder {
 public:
  FixedNameAudit(std::string service, std::string name)
      : TableAuditBuilder(std::move(service)), name_(std::move(name)) {}

 private:
  // Reached only once the base has found a row for the method. Request and context are ignored,
  // and the row copy stays as the table has it.
  std::string ResourceName(const Context&, const rpc::Message&, std::string_view, AuditGrpcMethodInfo&) const override {
    return name_;
  }
  std::string name_;
};

}  // namespace

std::shared_ptr<const AuditBuilder> NewSecurityPolicyAudit() {
  return std::make_shared<FixedNameAudit>("SecurityPolicy", "SecurityPolicy");
}
// The mail server's setting carries its password: the record names only "Mail".
std::shared_ptr<const AuditBuilder> NewMailAudit() { return std::make_shared<FixedNameAudit>("SmtpSetting", "Mail"); }
std::shared_ptr<const AuditBuilder> NewAuditSvcV1alpha3() { return std::make_shared<FixedNameAudit>("Audit", "Audit"); }
std::shared_ptr<const AuditBuilder> NewLdapAudit() { return std::make_shared<FixedNameAudit>("Ldap", "Ldap"); }
// Here the two strings differ: the rows are those of TopNavigator, while the record says TopNav.
std::shared_ptr<const AuditBuilder> NewTopNavAudit() {
  return std::make_shared<FixedNameAudit>("TopNavigator", "TopNav");
}
std::shared_ptr<const AuditBuilder> NewLoginPageAudit() {
  return std::make_shared<FixedNameAudit>("LoginPage", "LoginPage");
}

}  // namespace orvane::audit
