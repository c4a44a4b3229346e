// JSON forms of the domain records that have one (nlohmann::json and
// nlohmann::ordered_json alike; ordered_json keeps the field order, which the
// User form depends on). Times are whole Unix milliseconds; nullable times
// are null when absent. Reading a malformed time throws
// nlohmann::json::other_error with the integer parser's text; catch it at
// the boundary.
#pragma once

#include <nlohmann/json.hpp>

#include "internal/domain/distributed_lock.h"
#include "internal/domain/folder.h"
#include "internal/domain/role.h"
#include "internal/domain/user.h"
#include "internal/domain/workspace_resource.h"

namespace orvane::domain::json_detail {

// Gives a bare JSON number, never a string or null. A default Time comes out as 0, so a record
// whose time was never set still carries the member. Callers must name J, as in
// TimeToJson<J>(v.CreatedAt), because it appears only in the return type and cannot be deduced.
template <class J>
J TimeToJson(const types::Time& t) {
  return J(t.UnixMS());
}
// Turns the JSON value back into text and hands that to the Time parser, so the parser alone
// decides what counts as a time. The number 12 arrives as the text 12, while the string "12"
// arrives with its quotes and is refused.
template <class J>
types::Time TimeFromJson(const J& j) {
  types::Time t;
  // The same exception type is thrown whether J is json or ordered_json, so one catch clause
  // serves both. Passing &j lets the library attach the failing value to its diagnostics.
  if (auto r = t.UnmarshalJSON(j.dump()); !r) throw nlohmann::json::other_error::create(501, r.error().text(), &j);
  return t;
}
// Both branches are built as J so that the conditional has a single type. An absent time becomes
// null and not 0, because 0 is itself a valid time.
template <class J>
J OptionalTimeToJson(const std::optional<types::Time>& t) {
  return t ? J(t->UnixMS()) : J(nullptr);
}
// Null is tested before parsing, so it means an absent time here and never reaches the integer
// parser.
template <class J>
std::optional<types::Time> OptionalTimeFromJson(const J& j) {
  if (j.is_null()) return std::nullopt;
  return TimeFromJson(j);
}
// A member read when present; absent members keep their value.
template <class J, class T>
void Read(const J& j, const char* key, T& out) {
  // Null counts as absent too and leaves out as it was. find also returns end() when j is not an
  // object, so such a value changes nothing and raises no error. A member of the wrong type does
  // throw, from get_to, as a type_error.
  if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(out);
}
// Unlike Read, this does not skip null: a null member goes to the parser like any other value.
// Only an absent key leaves out unchanged.
template <class J>
void ReadTime(const J& j, const char* key, types::Time& out) {
  if (auto it = j.find(key); it != j.end()) out = TimeFromJson(*it);
}
// Three cases differ: an absent key keeps the current value, null clears it, and a number replaces
// it. Using Read here would lose the second case, since it ignores null.
template <class J>
void ReadOptionalTime(const J& j, const char* key, std::optional<types::Time>& out) {
  if (auto it = j.find(key); it != j.end()) out = OptionalTimeFromJson(*it);
}

}  // namespace orvane::domain::json_detail

namespace orvane::domain {

// This pair and those below are found by nlohmann through argument-dependent lookup, so they must
// stay in the namespace of the record types. Without that, a plain conversion such as J j = v
// would not compile.
template <class J>
void to_json(J& j, const DistributedLock& v) {
  // A braced list whose entries are all pairs starting with a string becomes a JSON object. One
  // entry of another shape would turn the whole value into an array.
  j = J{{"lock_name", v.LockName}, {"locked_by", v.LockedBy}, {"created_at", json_detail::TimeToJson<J>(v.CreatedAt)}};
}
// Reading updates v in place, member by member. After get<DistributedLock>() missing members hold
// their defaults, but with get_to on a filled record they keep the old values. If a member throws,
// those read before it have already been assigned.
template <class J>
void from_json(const J& j, DistributedLock& v) {
  json_detail::Read(j, "lock_name", v.LockName);
  json_detail::Read(j, "locked_by", v.LockedBy);
  json_detail::ReadTime(j, "created_at", v.CreatedAt);
}

template <class J>
void to_json(J& j, const Folder& v) {
  // IsWorkspace goes out as the stored number, not as a boolean: a value of 2 is written as 2,
  // although FolderIsWorkspace() is true only for 1.
  j = J{{"id", v.Id},
        {"name", v.Name},
        {"is_workspace", v.IsWorkspace},
        {"alias", v.Alias},
        {"created_at", json_detail::TimeToJson<J>(v.CreatedAt)},
        {"updated_at", json_detail::TimeToJson<J>(v.UpdatedAt)}};
}
// The stored number is taken as it comes, without a check that it is 0 or 1. Both times follow the
// stricter ReadTime rule, so null is not skipped for them as it is for the name.
template <class J>
void from_json(const J& j, Folder& v) {
  json_detail::Read(j, "id", v.Id);
  json_detail::Read(j, "name", v.Name);
  json_detail::Read(j, "is_workspace", v.IsWorkspace);
  json_detail::Read(j, "alias", v.Alias);
  json_detail::ReadTime(j, "created_at", v.CreatedAt);
  json_detail::ReadTime(j, "updated_at", v.UpdatedAt);
}

// Same members as Folder plus parent_id, placed before the times. The two lists are separate, so a
// member added to Folder has to be added here and in the reader below as well.
template <class J>
void to_json(J& j, const FullFolderTree& v) {
  j = J{{"id", v.Id},
        {"name", v.Name},
        {"is_workspace", v.IsWorkspace},
        {"alias", v.Alias},
        {"parent_id", v.ParentId},
        {"created_at", json_detail::TimeToJson<J>(v.CreatedAt)},
        {"updated_at", json_detail::TimeToJson<J>(v.UpdatedAt)}};
}
// A missing or null parent_id leaves ParentId as it was, so the input cannot reveal afterwards
// whether a parent was given.
template <class J>
void from_json(const J& j, FullFolderTree& v) {
  json_detail::Read(j, "id", v.Id);
  json_detail::Read(j, "name", v.Name);
  json_detail::Read(j, "is_workspace", v.IsWorkspace);
  json_detail::Read(j, "alias", v.Alias);
  json_detail::Read(j, "parent_id", v.ParentId);
  json_detail::ReadTime(j, "created_at", v.CreatedAt);
  json_detail::ReadTime(j, "updated_at", v.UpdatedAt);
}

// This record has no times, so reading it back can fail only with the library's own type errors,
// not with the time parser's.
template <class J>
void to_json(J& j, const FolderTree& v) {
  j = J{{"ancestor_id", v.AncestorId}, {"descendant_id", v.DescendantId}, {"distance", v.Distance}};
}
template <class J>
void from_json(const J& j, FolderTree& v) {
  json_detail::Read(j, "ancestor_id", v.AncestorId);
  json_detail::Read(j, "descendant_id", v.DescendantId);
  json_detail::Read(j, "distance", v.Distance);
}

// The member and role names are written beside the ids as this record holds them; nothing is
// looked up during conversion.
template <class J>
void to_json(J& j, const MemberRoleFolder& v) {
  j = J{{"id", v.Id},
        {"member_id", v.MemberId},
        {"member_name", v.MemberName},
        {"member_type", v.MemberType},
        {"role_name", v.RoleName},
        {"folder_id", v.FolderId},
        {"created_at", json_detail::TimeToJson<J>(v.CreatedAt)},
        {"updated_at", json_detail::TimeToJson<J>(v.UpdatedAt)}};
}
// The keys must match the writer's exactly. A misspelt key raises no error here: the member is
// simply taken as absent and keeps its value.
template <class J>
void from_json(const J& j, MemberRoleFolder& v) {
  json_detail::Read(j, "id", v.Id);
  json_detail::Read(j, "member_id", v.MemberId);
  json_detail::Read(j, "member_name", v.MemberName);
  json_detail::Read(j, "member_type", v.MemberType);
  json_detail::Read(j, "role_name", v.RoleName);
  json_detail::Read(j, "folder_id", v.FolderId);
  json_detail::ReadTime(j, "created_at", v.CreatedAt);
  json_detail::ReadTime(j, "updated_at", v.UpdatedAt);
}

template <class J>
void to_json(J& j, const Role& v) {
  // Permissions and Description are strings that themselves hold JSON text, and they are written
  // as strings. Permissions of ["a"] therefore appears as the escaped string "[\"a\"]", not as a
  // nested array.
  j = J{{"name", v.Name},
        {"alias", v.Alias},
        {"description", v.Description},
        {"type", v.Type},
        {"auth_scope", v.AuthScope},
        {"qproduct", v.QProduct},
        {"permissions", v.Permissions},
        {"created_at", json_detail::TimeToJson<J>(v.CreatedAt)},
        {"updated_at", json_detail::TimeToJson<J>(v.UpdatedAt)}};
}
template <class J>
void from_json(const J& j, Role& v) {
  json_detail::Read(j, "name", v.Name);
  json_detail::Read(j, "alias", v.Alias);
  json_detail::Read(j, "description", v.Description);
  json_detail::Read(j, "type", v.Type);
  json_detail::Read(j, "auth_scope", v.AuthScope);
  json_detail::Read(j, "qproduct", v.QProduct);
  // Expects the string form that the writer gives. A real JSON array here would throw a
  // type_error, and the text inside the string is not parsed until GetPermissions is called.
  json_detail::Read(j, "permissions", v.Permissions);
  json_detail::ReadTime(j, "created_at", v.CreatedAt);
  json_detail::ReadTime(j, "updated_at", v.UpdatedAt);
}

// expired_at is always present: null for a key without an expiry, otherwise a number, so an expiry
// of 1 ms is written as 1.
template <class J>
void to_json(J& j, const SSHKey& v) {
  j = J{{"id", v.Id},
        {"user_id", v.UserID},
        {"ssh_key_name", v.SSHKeyName},
        {"public_key_base64", v.PublicKeyBase64},
        {"enabled", v.Enabled},
        {"expired_at", json_detail::OptionalTimeToJson<J>(v.ExpiredAt)},
        {"created_at", json_detail::TimeToJson<J>(v.CreatedAt)},
        {"updated_at", json_detail::TimeToJson<J>(v.UpdatedAt)}};
}
template <class J>
void from_json(const J& j, SSHKey& v) {
  json_detail::Read(j, "id", v.Id);
  json_detail::Read(j, "user_id", v.UserID);
  json_detail::Read(j, "ssh_key_name", v.SSHKeyName);
  json_detail::Read(j, "public_key_base64", v.PublicKeyBase64);
  json_detail::Read(j, "enabled", v.Enabled);
  // An explicit null removes an expiry already held by v, while leaving the key out keeps it.
  json_detail::ReadOptionalTime(j, "expired_at", v.ExpiredAt);
  json_detail::ReadTime(j, "created_at", v.CreatedAt);
  json_detail::ReadTime(j, "updated_at", v.UpdatedAt);
}

template <class J>
void to_json(J& j, const UserInfo& v) {
  j = J{{"id", v.ID},
        {"locale", v.Locale},
        {"created_at", json_detail::TimeToJson<J>(v.CreatedAt)},
        {"updated_at", json_detail::TimeToJson<J>(v.UpdatedAt)}};
}
// Every member is optional for the reader, so an empty object is accepted and changes nothing.
template <class J>
void from_json(const J& j, UserInfo& v) {
  json_detail::Read(j, "id", v.ID);
  json_detail::Read(j, "locale", v.Locale);
  json_detail::ReadTime(j, "created_at", v.CreatedAt);
  json_detail::ReadTime(j, "updated_at", v.UpdatedAt);
}

template <class J>
void to_json(J& j, const WorkspaceResource& v) {
  // QuotaHard is quota text and stays one string; {"limits.cpu":"1"} is not expanded into an
  // object.
  j = J{{"id", v.Id},
        {"resource_name", v.ResourceName},
        {"workspace_id", v.WorkspaceId},
        {"resource_type", v.ResourceType},
        {"qproduct", v.QProduct},
        {"resource_scope", v.ResourceScope},
        {"quota_hard", v.QuotaHard},
        {"created_at", json_detail::TimeToJson<J>(v.CreatedAt)},
        {"updated_at", json_detail::TimeToJson<J>(v.UpdatedAt)}};
}
// The quota text is copied without being parsed, so invalid quota text passes here unnoticed.
template <class J>
void from_json(const J& j, WorkspaceResource& v) {
  json_detail::Read(j, "id", v.Id);
  json_detail::Read(j, "resource_name", v.ResourceName);
  json_detail::Read(j, "workspace_id", v.WorkspaceId);
  json_detail::Read(j, "resource_type", v.ResourceType);
  json_detail::Read(j, "qproduct", v.QProduct);
  json_detail::Read(j, "resource_scope", v.ResourceScope);
  json_detail::Read(j, "quota_hard", v.QuotaHard);
  json_detail::ReadTime(j, "created_at", v.CreatedAt);
  json_detail::ReadTime(j, "updated_at", v.UpdatedAt);
}

// All three times are optional in this record, unlike the created_at and updated_at of most
// records above. An order without a finish time still has finished_at, as null.
template <class J>
void to_json(J& j, const CertifyOrder& v) {
  j = J{{"user_id", v.UserID},
        {"real_name", v.RealName},
        {"id_card", v.IDCard},
        {"order_id", v.OrderID},
        {"channel", v.Channel},
        {"certify_id", v.CertifyID},
        {"created_at", json_detail::OptionalTimeToJson<J>(v.CreatedAt)},
        {"updated_at", json_detail::OptionalTimeToJson<J>(v.UpdatedAt)},
        {"finished_at", json_detail::OptionalTimeToJson<J>(v.FinishedAt)}};
}
// Null clears any of the three times, so output of the writer restores absent times even into a
// record that already had them.
template <class J>
void from_json(const J& j, CertifyOrder& v) {
  json_detail::Read(j, "user_id", v.UserID);
  json_detail::Read(j, "real_name", v.RealName);
  json_detail::Read(j, "id_card", v.IDCard);
  json_detail::Read(j, "order_id", v.OrderID);
  json_detail::Read(j, "channel", v.Channel);
  json_detail::Read(j, "certify_id", v.CertifyID);
  json_detail::ReadOptionalTime(j, "created_at", v.CreatedAt);
  json_detail::ReadOptionalTime(j, "updated_at", v.UpdatedAt);
  json_detail::ReadOptionalTime(j, "finished_at", v.FinishedAt);
}

// Both times may be absent and are then null, as in CertifyOrder.
template <class J>
void to_json(J& j, const UserCertifyInfo& v) {
  j = J{{"user_id", v.UserID},
        {"real_name", v.RealName},
        {"id_card", v.IDCard},
        {"subject", v.Subject},
        {"created_at", json_detail::OptionalTimeToJson<J>(v.CreatedAt)},
        {"updated_at", json_detail::OptionalTimeToJson<J>(v.UpdatedAt)}};
}
template <class J>
void from_json(const J& j, UserCertifyInfo& v) {
  json_detail::Read(j, "user_id", v.UserID);
  json_detail::Read(j, "real_name", v.RealName);
  json_detail::Read(j, "id_card", v.IDCard);
  json_detail::Read(j, "subject", v.Subject);
  json_detail::ReadOptionalTime(j, "created_at", v.CreatedAt);
  json_detail::ReadOptionalTime(j, "updated_at", v.UpdatedAt);
}

// Empty members are left out as the JSON names say; the phone number, the
// company and the registration flag are never written.
template <class J>
void to_json(J& j, const User& v) {
  // Starting from an empty object drops whatever j held before, so a member left out below cannot
  // survive from an earlier conversion. With ordered_json the order of the statements is the order
  // of the output.
  j = J::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  if (!v.Email.empty()) j["email"] = v.Email;
  if (!v.Description.empty()) j["description"] = v.Description;
  if (!v.Locale.empty()) j["locale"] = v.Locale;
  if (!v.FirstName.empty()) j["firstname"] = v.FirstName;
  if (!v.LastName.empty()) j["lastname"] = v.LastName;
  // A false flag is left out, so the member is either true or missing; a workspace of 0 is treated
  // the same way below.
  if (v.Enabled) j["enabled"] = true;
  if (!v.Source.empty()) j["source"] = v.Source;
  if (v.Workspace != 0) j["workspace"] = v.Workspace;
  if (!v.Groups.empty()) j["groups"] = v.Groups;
  // LastLoginAt is a string and is written as it stands, not as milliseconds like the two times
  // that follow.
  if (!v.LastLoginAt.empty()) j["last_login"] = v.LastLoginAt;
  j["created_at"] = json_detail::TimeToJson<J>(v.CreatedAt);
  j["updated_at"] = json_detail::TimeToJson<J>(v.UpdatedAt);
}
// Since the writer omits empty members, its output should be read into a fresh User. Read over a
// filled one, a cleared email or a false enabled flag would leave the old value in place. The
// phone number, company and registration flag are not read either, so a round trip loses them.
template <class J>
void from_json(const J& j, User& v) {
  json_detail::Read(j, "id", v.ID);
  json_detail::Read(j, "name", v.Name);
  json_detail::Read(j, "email", v.Email);
  json_detail::Read(j, "description", v.Description);
  json_detail::Read(j, "locale", v.Locale);
  json_detail::Read(j, "firstname", v.FirstName);
  json_detail::Read(j, "lastname", v.LastName);
  json_detail::Read(j, "enabled", v.Enabled);
  json_detail::Read(j, "source", v.Source);
  json_detail::Read(j, "workspace", v.Workspace);
  json_detail::Read(j, "groups", v.Groups);
  json_detail::Read(j, "last_login", v.LastLoginAt);
  json_detail::ReadTime(j, "created_at", v.CreatedAt);
  json_detail::ReadTime(j, "updated_at", v.UpdatedAt);
}

}  // namespace orvane::domain
