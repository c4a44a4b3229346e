// The builders of the user, group, role and current-user services.
#include "internal/apiserver/audit_table/audit_builders.h"
#include "internal/apiserver/audit_table/request_fields.h"
#include "internal/apiserver/audit_table/table_audit_builder.h"
#include "internal/infra/log/log.h"
#include "internal/infra/utils/field_cipher.h"

namespace orvane::audit {
namespace {

// Only a missing or non-text field gives the dash; a field that is present but empty comes back as
// an empty name.
std::string RequestTextOrDash(const rpc::Message& request, std::string_view field) {
  auto text = TextFieldValue(request, field);
  return text ? std::move(*text) : std::string(kUnresolvedName);
}

// The request's `id`, or nothing when it is missing or empty: an empty id
// names no record, and the stores would not look it up as one.
std::optional<std::string> RequestId(const rpc::Message& request) {
  auto id = TextFieldValue(request, "Id");
  if (!id || id->empty()) return std::nullopt;
  return id;
}

// The row's Field decides where the name comes from: the request itself, the user store by id, or
// the caller's token. Whatever goes wrong on the way ends in the dash and not in an error, so the
// base still returns the row for the record.
class UserAudit final : public TableAuditBuilder {
 public:
  explicit UserAudit(AuditLookups lookups) : TableAuditBuilder("Users"), lookups_(std::move(lookups)) {}

 private:
  std::string ResourceName(const Context& ctx, const rpc::Message& request, std::string_view,
                           AuditGrpcMethodInfo& row) const override {
    if (row.Field == "Name") {
      auto name = TextFieldValue(request, "Name");
      if (!name) return std::string(kUnresolvedName);
      // The console may send the new user's name encrypted like a password.
      if (auto plain = utils::ChaCha20Decrypt(*name)) return std::move(*plain);
      // Text that does not decrypt is taken to be the plain name and recorded as sent.
      return std::move(*name);
    }
    if (row.Field == "Id") {
      auto id = RequestId(request);
      if (!id) return std::string(kUnresolvedName);
      // The look-up may be unset, so it is tested before the call; the record then gets the dash
      // without a warning.
      if (!lookups_.GetUser) return std::string(kUnresolvedName);
      auto user = lookups_.GetUser(ctx, *id);
      if (!user) {
        log::Warnw("audit: get user failed", "id", *id, "error", user.error());
        return std::string(kUnresolvedName);
      }
      return user->Name;
    }
    // The request is not read for these rows: the name comes from the token in the call's context.
    if (row.Field == "Token") return CallerNameOrDash(ctx);
    return std::string(kUnresolvedName);
  }
  AuditLookups lookups_;
};

// Names groups as UserAudit names users, with two differences: a name in the request is recorded
// as it stands, with no attempt to decrypt it, and there is no Token case, so a row with that
// field gets the dash.
class GroupAudit final : public TableAuditBuilder {
 public:
  explicit GroupAudit(AuditLookups lookups) : TableAuditBuilder("Group"), lookups_(std::move(lookups)) {}

 private:
  std::string ResourceName(const Context& ctx, const rpc::Message& request, std::string_view,
                           AuditGrpcMethodInfo& row) const override {
    if (row.Field == "Name") return RequestTextOrDash(request, "Name");
    if (row.Field == "Id") {
      auto id = RequestId(request);
      // A missing id and an unset look-up both end here silently; the warning below is kept for a
      // look-up that ran and failed.
      if (!id || !lookups_.GetGroup) return std::string(kUnresolvedName);
      auto group = lookups_.GetGroup(ctx, *id);
      if (!group) {
        log::Warnw("audit: get group failed", "id", *id, "error", group.error());
        return std::string(kUnresolvedName);
      }
      return group->Name;
    }
    return std::string(kUnresolvedName);
  }
  AuditLookups lookups_;
};

// Holds no look-ups, so a role can be named only from the request's own text. A role row keyed by
// an id would get the dash until a look-up is added here.
class RoleAudit final : public TableAuditBuilder {
 public:
  RoleAudit() : TableAuditBuilder("Role") {}

 private:
  std::string ResourceName(const Context&, const rpc::Message& request, std::string_view,
                           AuditGrpcMethodInfo& row) const override {
    if (row.Field == "Name") return RequestTextOrDash(request, "Name");
    return std::string(kUnresolvedName);
  }
};

// The current user's own account, whatever the row's field says: an access
// key's id or a new password never names the record.
class CurrentUserAudit final : public TableAuditBuilder {
 public:
  CurrentUserAudit() : TableAuditBuilder("Account") {}

 private:
  // Neither request nor row is used, so a new row for this service needs no change here. Without a
  // verified token the name is the dash.
  std::string ResourceName(const Context& ctx, const rpc::Message&, std::string_view,
                           AuditGrpcMethodInfo&) const override {
    return CallerNameOrDash(ctx);
  }
};

}  // namespace

// The builder takes its own copy of the look-ups, so the caller's struct need not outlive this
// call; whatever the look-ups themselves refer to must.
std::shared_ptr<const AuditBuilder> NewUserAudit(const AuditLookups& lookups) {
  return std::make_shared<UserAudit>(lookups);
}
std::shared_ptr<const AuditBuilder> NewGroupAudit(const AuditLookups& lookups) {
  return std::make_shared<GroupAudit>(lookups);
}
std::shared_ptr<const AuditBuilder> NewRoleAudit() { return std::make_shared<RoleAudit>(); }
std::shared_ptr<const AuditBuilder> NewCurrentUserAudit() { return std::make_shared<CurrentUserAudit>(); }

}  // namespace orvane::audit
