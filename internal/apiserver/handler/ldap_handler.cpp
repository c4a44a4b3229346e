/*
 * Answers the LDAP federation and LDAP group calls by translating between protobuf messages and
 * the domain service, which does the actual work. A call runs from request validation (ListLdaps
 * and GetLdap go without it) through conversion to a domain value and one service call to a
 * response message. Failures pass through a small set of error helpers in the unnamed namespace,
 * and the helper chosen decides which status code and text the client sees. RegisterToServer must
 * have bound the methods to the method table before calls can arrive through it, and it registers
 * the gateway last.
 */
#include "internal/apiserver/handler/ldap_handler.h"
#include "internal/apiserver/handler/method_registration.h"
#include "internal/apiserver/handler/registration.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include "internal/infra/errs/i18n_error.h"
#include "pkg/base/gofmt.h"
#include "pkg/rpc/status.h"
#include "pkg/validate/validate.h"

namespace orvane::apiserver::handler {
namespace {

using rpc::Code;

// Keeps the error's own text and changes only the status code, so the wording from the validator
// or the service reaches the client as it is.
Error LdapInvalid(const Error& err) { return rpc::StatusError(Code::kInvalidArgument, err.text()); }

// Callers run this before touching the service, so a request that breaks its validation rules ends
// as kInvalidArgument and causes no service call.
Result<void> LdapValidate(const google::protobuf::Message& req) {
  if (auto v = validate::ValidateAll(&req); !v) return Fail(LdapInvalid(v.error()));
  return Ok();
}

// The errors the store gives in this system's own words: a federation or
// group mapper that is not there, and the stored credential used elsewhere.
std::optional<Error> LdapOwnError(const Error& err) {
  // An empty result means the error is none of the known ones, and the caller then applies its own
  // fallback. For that reason the other helpers ask here first: a missing federation stays
  // kNotFound instead of being flattened to kInvalidArgument.
  if (err.Is(domain::ErrLdapNotFound()) || err.Is(domain::ErrLdapGroupNotFound())) {
    return rpc::StatusError(Code::kNotFound, err.text());
  }
  if (err.Is(domain::ErrLdapMaskElsewhere())) return LdapInvalid(err);
  return std::nullopt;
}

// Create and update: the translated error, which tells a failed connection
// (the identity server's text speaks of a test) from a rejected setting.
Error LdapConfError(const Error& err) {
  if (auto own = LdapOwnError(err)) return *own;
  // Lowercasing a copy makes the search ignore case: "Test failed" becomes "test failed", contains
  // "test" and gives LdapConfConnErr, while "invalid users DN" gives LdapConfErr. The original
  // text only steers this choice and is not passed on to the client.
  std::string lowered = err.text();
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char may hold for non-ASCII bytes.
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
  auto type = lowered.find("test") != std::string::npos ? errs::ErrType::LdapConfConnErr : errs::ErrType::LdapConfErr;
  return errs::NewI18n(type, Code::kInvalidArgument);
}

// Fallback for the sync, delete and group calls: unlike LdapConfError it passes the service's text
// through untranslated.
Error LdapPlainError(const Error& err) {
  if (auto own = LdapOwnError(err)) return *own;
  return LdapInvalid(err);
}

// A stored truth value as the boolean reader takes it.
std::optional<bool> LdapParseBool(const std::string& s) {
  // Only these exact spellings count. Mixed case such as "tRUE", surrounding spaces and the empty
  // string all give nullopt, and each caller decides what that means: ListLdaps shows false,
  // GetLdap fails.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// The vendor is held by its enum name, not its number. A number the enum does not define becomes
// an empty text, which GetLdap would report as other if it were stored that way.
std::string LdapVendorText(int vendor) {
  return ldappb::LdapVendor_IsValid(vendor) ? ldappb::LdapVendor_Name(static_cast<ldappb::LdapVendor>(vendor)) : "";
}

// A template because the create and update requests are separate message types that share these
// accessor names. The ID is left unset here; UpdateLdap fills it in afterwards, since only that
// call already has one.
template <class Req>
domain::Ldap LdapFromRequest(const Req& r) {
  domain::Ldap l;
  l.Name = r.name();
  l.Vendor = LdapVendorText(r.vendor());
  l.StartTls = r.start_tls();
  l.ConnectionUrl = r.connection_url();
  l.UsersDn = r.users_dn();
  l.BindDn = r.bind_dn();
  // Taken over exactly as received. No comparison with the mask that GetLdap sends out happens in
  // the handler, so a client that returns the mask has it handed on to the service.
  l.BindCredential = r.bind_credential();
  l.UserObjectClasses = r.user_object_classes();
  l.UsernameLdapAttribute = r.username_ldap_attribute();
  l.RDNLdapAttribute = r.rdn_ldap_attribute();
  l.UUIDLdapAttribute = r.uuid_ldap_attribute();
  l.FullSyncPeriod = r.full_sync_period();
  // Written as text because the domain field is a string; both spellings are among those
  // LdapParseBool accepts on the way back.
  l.Enabled = r.enabled() ? "true" : "false";
  l.EditMode = r.edit_mode();
  l.ReadTimeout = r.read_timeout();
  l.Email = r.email();
  l.FirstName = r.first_name();
  l.LastName = r.last_name();
  l.Username = r.username();
  l.UserLdapFilter = r.user_ldap_filter();
  return l;
}

// The values are matched to LdapConnection by position, not by name. Several neighbours are
// strings, so swapping two of them could still compile and send, for instance, the DN as the
// credential.
template <class Req>
domain::LdapConnection LdapConnFromRequest(const Req& r) {
  return {r.bind_credential(), r.bind_dn(), r.connection_url(), r.action(), r.connection_timeout(), r.start_tls(),
          r.use_truststore_spi(), r.component_id()};
}

using LdapTestFunc = Result<void> (domain::ILdapService::*)(const Context&, const domain::LdapConnection&);

// The connection and bind tests: the request checked, the test run, and a
// failed test answered as the translated `failure` unless it is one of this
// system's own errors.
template <class Resp, class Req>
Result<Resp> LdapProbe(const Context& ctx, const Req& req, domain::ILdapService& service, LdapTestFunc test,
                       errs::ErrType failure) {
  if (auto v = LdapValidate(req); !v) return Fail(v.error());
  if (auto r = (service.*test)(ctx, LdapConnFromRequest(req)); !r) {
    if (auto own = LdapOwnError(r.error())) return Fail(*own);
    // The service's own text is dropped here; the client gets only the translated message for the
    // kind of test that failed.
    return Fail(errs::NewI18n(failure, Code::kInvalidArgument));
  }
  return Resp();
}

// Shared by the user and group syncs, whose response types have the same setters. Entries counted
// in Failed do not make the call fail: whenever the service returns a result, the client gets a
// normal answer and has to read the counts.
template <class Resp>
Resp LdapSyncAnswer(const domain::LdapSyncResult& s) {
  Resp out;
  out.set_ignored(s.Ignored);
  out.set_added(s.Added);
  out.set_updated(s.Updated);
  out.set_removed(s.Removed);
  out.set_failed(s.Failed);
  out.set_status(s.Status);
  return out;
}

}  // namespace

// The handler has to be owned by a shared_ptr, because RegisterToServer calls shared_from_this,
// which throws std::bad_weak_ptr on an object without such an owner.
std::shared_ptr<LdapV2Handler> NewLdapV2Handler(std::shared_ptr<domain::ILdapService> service) {
  return std::make_shared<LdapV2Handler>(std::move(service));
}

// Gives the same object as NewLdapV2Handler, seen through the general IHandler interface for code
// that treats handlers alike.
std::shared_ptr<IHandler> MakeLdapV2Handler(std::shared_ptr<domain::ILdapService> ldap) {
  return NewLdapV2Handler(std::move(ldap));
}

// Both targets are checked before the first bind, so a missing gateway is reported while the
// method table is still untouched.
Result<void> LdapV2Handler::RegisterToServer(const ServerOptions& opts) {
  if (!opts.Methods || opts.GatewayMux == nullptr) {
    return Fail("ldap handler: the method table and the gateway are needed");
  }
  using H = LdapV2Handler;
  // The binder is given a shared pointer to this handler rather than a raw one.
  MethodBinder<H> bind(*opts.Methods, kLdapServiceName, shared_from_this());
  // In the order of the service descriptor.
  for (auto r : {
           // The braced list is built completely before the loop body runs, so all the bind calls
           // are made even when an early one fails. The loop then returns the first failure in
           // list order, and the gateway is not registered in that case.
           bind("ListLdaps", &H::ListLdaps),
           bind("GetLdap", &H::GetLdap),
           bind("CreateLdap", &H::CreateLdap),
           bind("TestLdapConnection", &H::TestLdapConnection),
           bind("TestLdapAuthentication", &H::TestLdapAuthentication),
           bind("UpdateLdap", &H::UpdateLdap),
           bind("SyncUsers", &H::SyncUsers),
           bind("DeleteLdap", &H::DeleteLdap),
           bind("GetLdapGroup", &H::GetLdapGroup),
           bind("CreateLdapGroup", &H::CreateLdapGroup),
           bind("UpdateLdapGroup", &H::UpdateLdapGroup),
           bind("DeleteLdapGroup", &H::DeleteLdapGroup),
           bind("SyncLdapGroups", &H::SyncLdapGroups),
       }) {
    if (!r) return r;
  }
  return opts.GatewayMux->RegisterFromEndpoint(kLdapServiceName, opts.GRPCAddr, opts.GRPCDialOpt);
}

// Any service error becomes kInvalidArgument with its text. An empty list is a success with no
// items.
Result<ldappb::ListLdapsResponse> LdapV2Handler::ListLdaps(const Context& ctx, const ldappb::ListLdapsRequest&) {
  auto list = LdapService->ListLdaps(ctx);
  if (!list) return Fail(LdapInvalid(list.error()));
  ldappb::ListLdapsResponse out;
  for (const auto& l : *list) {
    auto* item = out.add_items();
    item->set_id(l.ID);
    item->set_name(l.Name);
    item->set_vendor(l.Vendor);
    // A stored value that cannot be read, such as "yes", is shown as disabled so that one bad
    // entry does not spoil the whole list. GetLdap is strict and fails on the same value.
    item->set_enabled(LdapParseBool(l.Enabled).value_or(false));
  }
  return out;
}

Result<ldappb::GetLdapResponse> LdapV2Handler::GetLdap(const Context& ctx, const ldappb::GetLdapRequest& req) {
  auto l = LdapService->GetLdapById(ctx, req.id());
  if (!l) {
    // A component that is not an LDAP federation is as unknown here as to
    // the other methods, not an empty federation.
    if (l.error().Is(domain::ErrLdapNotFound())) return Fail(rpc::StatusError(Code::kNotFound, l.error().text()));
    // Every other service error is reported with this prefix, so "timeout" reaches the client as
    // "failed to get ldap config: timeout".
    return Fail(LdapInvalid(Error(gofmt::Sprintf("failed to get ldap config: %v", l.error().text()))));
  }
  auto enabled = LdapParseBool(l->Enabled);
  if (!enabled) {
    return Fail(rpc::StatusError(Code::kUnknown,
                                 gofmt::Sprintf("strconv.ParseBool: parsing %q: invalid syntax", l->Enabled)));
  }
  ldappb::LdapVendor vendor = ldappb::other;
  // Reverses LdapVendorText by looking the stored name up in the enum. A name the enum does not
  // know, including an empty one, falls back to other instead of failing the call.
  if (!ldappb::LdapVendor_Parse(l->Vendor, &vendor)) vendor = ldappb::other;
  ldappb::GetLdapResponse out;
  out.set_id(l->ID);
  out.set_name(l->Name);
  out.set_vendor(vendor);
  out.set_start_tls(l->StartTls);
  out.set_connection_url(l->ConnectionUrl);
  out.set_users_dn(l->UsersDn);
  out.set_bind_dn(l->BindDn);
  // The stored credential never leaves through this response. The client sees the fixed mask when
  // one is set and an empty text when there is none, so it can still tell the two cases apart.
  out.set_bind_credential(l->BindCredential.empty() ? "" : std::string(domain::kLdapCredentialMask));
  out.set_user_object_classes(l->UserObjectClasses);
  out.set_username_ldap_attribute(l->UsernameLdapAttribute);
  out.set_full_sync_period(l->FullSyncPeriod);
  out.set_rdn_ldap_attribute(l->RDNLdapAttribute);
  out.set_uuid_ldap_attribute(l->UUIDLdapAttribute);
  out.set_edit_mode(l->EditMode);
  out.set_read_timeout(l->ReadTimeout);
  out.set_first_name(l->FirstName);
  out.set_last_name(l->LastName);
  out.set_email(l->Email);
  out.set_enabled(*enabled);
  out.set_username(l->Username);
  out.set_user_ldap_filter(l->UserLdapFilter);
  return out;
}

Result<ldappb::CreateLdapResponse> LdapV2Handler::CreateLdap(const Context& ctx, const ldappb::CreateLdapRequest& req) {
  if (auto v = LdapValidate(req); !v) return Fail(v.error());
  // The service returns the new federation's id, the only field of the answer. Its errors go
  // through LdapConfError because saving a configuration can fail on the connection as well as on
  // a setting.
  auto id = LdapService->CreateLdapV2(ctx, LdapFromRequest(req));
  if (!id) return Fail(LdapConfError(id.error()));
  ldappb::CreateLdapResponse out;
  out.set_id(*id);
  return out;
}

Result<ldappb::TestLdapConnectionResponse> LdapV2Handler::TestLdapConnection(
    const Context& ctx, const ldappb::TestLdapConnectionRequest& req) {
  return LdapProbe<ldappb::TestLdapConnectionResponse>(ctx, req, *LdapService, &domain::ILdapService::TestLdapConnection,
                                                       errs::ErrType::LdapConnErr);
}

Result<ldappb::TestLdapAuthenticationResponse> LdapV2Handler::TestLdapAuthentication(
    const Context& ctx, const ldappb::TestLdapAuthenticationRequest& req) {
  return LdapProbe<ldappb::TestLdapAuthenticationResponse>(
      ctx, req, *LdapService, &domain::ILdapService::TestLdapAuthentication, errs::ErrType::LdapAuthErr);
}

Result<ldappb::UpdateLdapResponse> LdapV2Handler::UpdateLdap(const Context& ctx, const ldappb::UpdateLdapRequest& req) {
  if (auto v = LdapValidate(req); !v) return Fail(v.error());
  auto l = LdapFromRequest(req);
  // LdapFromRequest leaves the ID unset, so it must be filled in before the service call to name
  // the federation being changed.
  l.ID = req.id();
  if (auto r = LdapService->UpdateLdapV2(ctx, l); !r) return Fail(LdapConfError(r.error()));
  return ldappb::UpdateLdapResponse();
}

Result<ldappb::SyncUsersResponse> LdapV2Handler::SyncUsers(const Context& ctx, const ldappb::SyncUsersRequest& req) {
  if (auto v = LdapValidate(req); !v) return Fail(v.error());
  auto counts = LdapService->SyncUsers(ctx, req.id());
  if (!counts) return Fail(LdapPlainError(counts.error()));
  return LdapSyncAnswer<ldappb::SyncUsersResponse>(*counts);
}

Result<ldappb::DeleteLdapResponse> LdapV2Handler::DeleteLdap(const Context& ctx, const ldappb::DeleteLdapRequest& req) {
  if (auto v = LdapValidate(req); !v) return Fail(v.error());
  if (auto r = LdapService->DeleteLdap(ctx, req.id()); !r) return Fail(LdapPlainError(r.error()));
  return ldappb::DeleteLdapResponse();
}

Result<ldappb::GetLdapGroupResponse> LdapV2Handler::GetLdapGroup(const Context& ctx,
                                                                 const ldappb::GetLdapGroupRequest& req) {
  if (auto v = LdapValidate(req); !v) return Fail(v.error());
  auto g = LdapService->GetLdapGroup(ctx, req.id());
  if (!g) {
    // A missing group mapper is a normal answer here, an empty response with success. The update,
    // delete and sync calls report the same error as kNotFound through LdapPlainError.
    if (g.error().Is(domain::ErrLdapGroupNotFound())) return ldappb::GetLdapGroupResponse();
    return Fail(rpc::StatusError(Code::kUnknown, g.error().text()));
  }
  ldappb::GetLdapGroupResponse out;
  out.set_id(g->ID);
  out.set_group_dn(g->GroupsDn);
  out.set_group_object_classes(g->GroupObjectClasses);
  out.set_group_name_ldap_attribute(g->GroupNameLdapAttribute);
  return out;
}

Result<ldappb::CreateLdapGroupResponse> LdapV2Handler::CreateLdapGroup(const Context& ctx,
                                                                       const ldappb::CreateLdapGroupRequest& req) {
  if (auto v = LdapValidate(req); !v) return Fail(v.error());
  // In this request id is the federation's id, and it goes into the slot that UpdateLdapGroup
  // fills with ldap_id. The second slot, the mapper's own id, stays empty because the service
  // hands that id back on creation.
  domain::LdapGroup g{req.id(), "", req.group_dn(), req.group_object_classes(), req.group_name_ldap_attribute()};
  auto id = LdapService->CreateLdapGroupV2(ctx, req.id(), g);
  if (!id) return Fail(LdapPlainError(id.error()));
  ldappb::CreateLdapGroupResponse out;
  out.set_id(*id);
  return out;
}

Result<ldappb::UpdateLdapGroupResponse> LdapV2Handler::UpdateLdapGroup(const Context& ctx,
                                                                       const ldappb::UpdateLdapGroupRequest& req) {
  if (auto v = LdapValidate(req); !v) return Fail(v.error());
  // Here ldap_id names the federation and id the mapper, in that order. Both come first in the
  // struct, so keep the order when changing the initialiser.
  domain::LdapGroup g{req.ldap_id(), req.id(), req.group_dn(), req.group_object_classes(),
                      req.group_name_ldap_attribute()};
  if (auto r = LdapService->UpdateLdapGroup(ctx, g); !r) return Fail(LdapPlainError(r.error()));
  return ldappb::UpdateLdapGroupResponse();
}

Result<ldappb::DeleteLdapGroupResponse> LdapV2Handler::DeleteLdapGroup(const Context& ctx,
                                                                       const ldappb::DeleteLdapGroupRequest& req) {
  if (auto v = LdapValidate(req); !v) return Fail(v.error());
  if (auto r = LdapService->DeleteLdapGroup(ctx, req.ldap_id(), req.id()); !r) return Fail(LdapPlainError(r.error()));
  return ldappb::DeleteLdapGroupResponse();
}

Result<ldappb::SyncLdapGroupsResponse> LdapV2Handler::SyncLdapGroups(const Context& ctx,
                                                                     const ldappb::SyncLdapGroupsRequest& req) {
  if (auto v = LdapValidate(req); !v) return Fail(v.error());
  // The federation id goes first and the mapper id second, as in DeleteLdapGroup.
  auto counts = LdapService->SyncLdapGroups(ctx, req.ldap_id(), req.id());
  if (!counts) return Fail(LdapPlainError(counts.error()));
  return LdapSyncAnswer<ldappb::SyncLdapGroupsResponse>(*counts);
}

}  // namespace orvane::apiserver::handler
