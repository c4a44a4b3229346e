// The admin REST operations: one HTTP exchange each, under
// {base}/auth/admin/realms/{realm}, every path value escaped as one segment.
#include "internal/infra/keycloak/kelvoro/client.h"
#include "internal/infra/keycloak/kelvoro/request.h"
#include "pkg/base/gofmt.h"

namespace orvane::keycloak::kelvoro {

namespace {

// Sent as the type query value when user storage components are read. It is the name of a Keycloak
// interface, so it has to match the server's spelling exactly.
const char kUserStorageType[] = "org.keycloak.storage.UserStorageProvider";
// Sent as the type query value by GetUserStorageMappers, to pick LDAP mappers out of the realm's
// components.
const char kLdapMapperType[] = "org.keycloak.storage.ldap.mappers.LDAPStorageMapper";

// The general case. The overloads below win for their own types because an exact match beats a
// conversion to Rep, so a type that needs fields forced into its JSON gets its own overload and
// the callers stay the same.
Json Body(const Rep& r) { return r.json(); }

// flowId and description are always written, as null when unset.
Json Body(const ModifyAuthenticationExecutionRepresentation& e) {
  Json j = e.json();
  // Tests for the key, not the value, so a field that is already there is never overwritten, even
  // when it holds null.
  if (!j.contains("flowId")) j["flowId"] = nullptr;
  if (!j.contains("description")) j["description"] = nullptr;
  return j;
}

// config is always written, as null when unset.
Json Body(const IdentityProviderMapper& m) {
  Json j = m.json();
  // A mapper holding only a name is sent as the name plus "config": null; a config that is present
  // goes out unchanged.
  if (!j.contains("config")) j["config"] = nullptr;
  return j;
}

Json Body(const std::vector<Role>& roles) {
  // Starting from an explicit array matters for an empty vector: it is sent as [], where a default
  // Json would be sent as null.
  Json j = Json::array();
  for (const auto& r : roles) j.push_back(r.json());
  return j;
}

// Shared by the two group counts. {"count": 7} gives 7, while a missing key or a non-numeric value
// such as "7" gives 0, so a caller can't tell an odd answer from a real zero.
int64_t GroupsCountOf(const Json& body) {
  auto it = body.find("count");
  return it != body.end() && it->is_number() ? it->get<int64_t>() : 0;
}

// Puts the operation in front of the cause and hands the cause on with the new error. For example,
// "could not update group" and "ID of a group required" become "could not update group: ID of a
// group required".
Error Wrap(std::string_view message, const Error& cause) {
  return Error(gofmt::Sprintf("%s: %s", message, cause.text()), cause);
}

}  // namespace

// The shared path of nearly all operations below. A method builds its URL with A or Root and its
// JSON with Body, then picks a helper by what it needs from the answer: one object, a list, a new
// id, just success, or the raw answer. The helpers are static and hold no state. The URL is passed
// on as a Result, so a failed URL travels inside the request and no operation has to check it
// first.
struct Exchange {
  using Request = Kelvoro::Request;
  using E = Request::Expect;

  static Result<Kelvoro::Answer> Send(Kelvoro& c, const Context& ctx, Request r, std::string_view msg) {
    return c.Send(ctx, std::move(r), msg);
  }

  // GETs one JSON object and converts it to T. T must be constructible both from Json and with no
  // arguments.
  template <class T>
  static Result<T> One(Kelvoro& c, const Context& ctx, const std::string& token, Result<std::string> url,
                       std::string_view msg, QueryParams query = {}) {
    Request r = Request::WithBearer("GET", std::move(url), token);
    r.query = std::move(query);
    r.expect = E::kObject;
    auto answer = c.Send(ctx, std::move(r), msg);
    if (!answer) return Fail(answer.error());
    // A success without a body is not an error here: the caller gets a default T, which for a
    // representation means one with its fields unset.
    return answer->body ? T(*answer->body) : T();
  }

  // GETs a JSON array and builds one T per element, in the server's order. Paging and filters come
  // in through query; there is no loop over further pages, so a caller that limits the result must
  // ask for the rest itself.
  template <class T>
  static Result<std::vector<T>> List(Kelvoro& c, const Context& ctx, const std::string& token, Result<std::string> url,
                                     std::string_view msg, QueryParams query = {}) {
    Request r = Request::WithBearer("GET", std::move(url), token);
    r.query = std::move(query);
    r.expect = E::kArray;
    auto answer = c.Send(ctx, std::move(r), msg);
    if (!answer) return Fail(answer.error());
    std::vector<T> out;
    // No body leaves the vector empty, the same result as an empty array.
    if (answer->body) {
      for (const auto& item : *answer->body) out.emplace_back(item);
    }
    return out;
  }

  // POSTs a new object and returns its id. The request sets no expectation for the answer's body,
  // because the id is taken from the headers.
  static Result<std::string> Create(Kelvoro& c, const Context& ctx, const std::string& token, Result<std::string> url,
                                    Json body, std::string_view msg) {
    Request r = Request::WithBearer("POST", std::move(url), token);
    r.json_body = std::move(body);
    auto answer = c.Send(ctx, std::move(r), msg);
    if (!answer) return Fail(answer.error());
    // Reached only after a successful answer, so a refused creation returns the server's error and
    // not a missing id.
    return getID(answer->headers);
  }

  // The general form, which hands back the whole answer. Used directly when the result is neither
  // a plain object nor a list, or when an object comes back from a POST. A body of nullopt sends
  // no JSON; expect defaults to kNothing, so a caller that wants to read the body has to say which
  // shape it needs.
  static Result<Kelvoro::Answer> Call(Kelvoro& c, const Context& ctx, const std::string& token, std::string method,
                                      Result<std::string> url, std::optional<Json> body, std::string_view msg,
                                      QueryParams query = {}, E expect = E::kNothing) {
    Request r = Request::WithBearer(std::move(method), std::move(url), token);
    r.json_body = std::move(body);
    r.query = std::move(query);
    r.expect = expect;
    return c.Send(ctx, std::move(r), msg);
  }

  // For operations where only success or failure counts. The answer is dropped, along with any id
  // in its headers.
  static Result<void> Do(Kelvoro& c, const Context& ctx, const std::string& token, std::string method,
                         Result<std::string> url, std::optional<Json> body, std::string_view msg, QueryParams query = {}) {
    auto answer = Call(c, ctx, token, std::move(method), std::move(url), std::move(body), msg, std::move(query));
    if (!answer) return Fail(answer.error());
    return Ok();
  }

  // Like Create, but with a free choice of method, an optional body and a query; the id is again
  // read from the response headers.
  static Result<std::string> DoWithID(Kelvoro& c, const Context& ctx, const std::string& token, std::string method,
                                      Result<std::string> url, std::optional<Json> body, std::string_view msg,
                                      QueryParams query = {}) {
    auto answer = Call(c, ctx, token, std::move(method), std::move(url), std::move(body), msg, std::move(query));
    if (!answer) return Fail(answer.error());
    return getID(answer->headers);
  }

  // Builds an admin URL within a realm. With no segments it addresses the realm itself. The
  // segments are only views, but the result owns its string, so temporaries written in the same
  // call expression live long enough.
  static Result<std::string> A(const Kelvoro& c, const std::string& realm, std::initializer_list<std::string_view> segs) {
    return c.AdminURL(realm, segs);
  }
  // Same as A, but for the realm's public endpoints, which are used without a token.
  static Result<std::string> P(const Kelvoro& c, const std::string& realm, std::initializer_list<std::string_view> segs) {
    return c.PublicURL(realm, segs);
  }
  // The collection of realms, with a trailing slash and no realm name: with the usual settings
  // this is /auth/admin/realms/. Needed to create a realm, since at that point there is no realm
  // to address.
  static std::string Root(const Kelvoro& c) { return c.basePath_ + "/" + c.config_.authAdminRealms + "/"; }
};

using X = Exchange;

// ---- groups ----

Result<std::string> Kelvoro::CreateGroup(const Context& ctx, const std::string& token, const std::string& realm,
                                         const Group& group) {
  // The id comes back in the response headers, so the caller can go on to address the group
  // without looking it up.
  return X::Create(*this, ctx, token, X::A(*this, realm, {"groups"}), Body(group), "could not create group");
}

// Looks up by the server's id, not by name. To find a group by name, use GetGroups with its search
// parameters and take the id from the result.
Result<Group> Kelvoro::GetGroup(const Context& ctx, const std::string& token, const std::string& realm,
                                const std::string& group_id) {
  return X::One<Group>(*this, ctx, token, X::A(*this, realm, {"groups", group_id}), "could not get group");
}

// Parameters travel as the query string, so filtering and paging are done by the server and the
// result is only the part that was asked for.
Result<std::vector<Group>> Kelvoro::GetGroups(const Context& ctx, const std::string& token, const std::string& realm,
                                              const GetGroupsParams& params) {
  return X::List<Group>(*this, ctx, token, X::A(*this, realm, {"groups"}), "could not get groups",
                        GetQueryParams(params));
}

// Asks for an object because the count arrives wrapped as {"count": n}, unlike GetUserCount, which
// gets a bare number.
Result<int64_t> Kelvoro::GetGroupsCount(const Context& ctx, const std::string& token, const std::string& realm,
                                        const GetGroupsParams& params) {
  auto answer = X::Call(*this, ctx, token, "GET", X::A(*this, realm, {"groups", "count"}), std::nullopt,
                        "could not get groups count", GetQueryParams(params), X::E::kObject);
  // The message is passed to the exchange and also put in front of the error here, so it can
  // appear in the text in addition to what the exchange adds. GetUserGroupsCount returns the error
  // as it is.
  if (!answer) return Fail(Wrap("could not get groups count", answer.error()));
  if (!answer->body) return 0;
  return GroupsCountOf(*answer->body);
}

// Takes the group listing's parameter type for its query although the elements are users.
Result<std::vector<User>> Kelvoro::GetGroupMembers(const Context& ctx, const std::string& token,
                                                   const std::string& realm, const std::string& group_id,
                                                   const GetGroupsParams& params) {
  return X::List<User>(*this, ctx, token, X::A(*this, realm, {"groups", group_id, "members"}),
                       "could not get group members", GetQueryParams(params));
}

// Sends the whole representation, not a difference, so the usual order is to get the group, change
// it and pass it back.
Result<void> Kelvoro::UpdateGroup(const Context& ctx, const std::string& token, const std::string& realm,
                                  const Group& group) {
  auto id = group.ID();
  // Refuses an unset or empty id before any request is made. With an empty last segment the PUT
  // would no longer name a single group.
  if (!id || id->empty()) return Fail(Wrap("could not update group", Error("ID of a group required")));
  return X::Do(*this, ctx, token, "PUT", X::A(*this, realm, {"groups", *id}), Body(group), "could not update group");
}

// The id in the path says everything, so no body is sent. Keycloak removes the subgroups along
// with their parent.
Result<void> Kelvoro::DeleteGroup(const Context& ctx, const std::string& token, const std::string& realm,
                                  const std::string& group_id) {
  return X::Do(*this, ctx, token, "DELETE", X::A(*this, realm, {"groups", group_id}), std::nullopt,
               "could not delete group");
}

// ---- components ----

Result<std::string> Kelvoro::CreateComponent(const Context& ctx, const std::string& token, const std::string& realm,
                                             const Component& component) {
  // LDAP providers and their mappers are components too: GetUserStorage and GetUserStorageMappers
  // read from this same path, told apart by type.
  return X::Create(*this, ctx, token, X::A(*this, realm, {"components"}), Body(component),
                   "could not create component");
}

// Needs the component's id, as returned by CreateComponent or found in a listing. It works for
// each kind of component, storage providers included.
Result<void> Kelvoro::DeleteComponent(const Context& ctx, const std::string& token, const std::string& realm,
                                      const std::string& component_id) {
  return X::Do(*this, ctx, token, "DELETE", X::A(*this, realm, {"components", component_id}), std::nullopt,
               "could not delete component");
}

// ---- clients ----

Result<std::string> Kelvoro::CreateClient(const Context& ctx, const std::string& token, const std::string& realm,
                                          const Client& client) {
  // The id returned is the server's internal one, not the clientId that applications log in with.
  // The other client operations take this internal id as id_of_client.
  return X::Create(*this, ctx, token, X::A(*this, realm, {"clients"}), Body(client), "could not create client");
}

// Needs the internal id. A caller that only knows the clientId searches with GetClients first,
// which sends a query such as clients?clientId=orvane.
Result<Client> Kelvoro::GetClient(const Context& ctx, const std::string& token, const std::string& realm,
                                  const std::string& id_of_client) {
  return X::One<Client>(*this, ctx, token, X::A(*this, realm, {"clients", id_of_client}), "could not get client");
}

// The way from a clientId to the internal id: the match is still a list, so the caller has to deal
// with an empty one.
Result<std::vector<Client>> Kelvoro::GetClients(const Context& ctx, const std::string& token,
                                                const std::string& realm, const GetClientsParams& params) {
  return X::List<Client>(*this, ctx, token, X::A(*this, realm, {"clients"}), "could not get clients",
                         GetQueryParams(params));
}

// Replaces the stored client with the given JSON, including fields set by name that have no
// accessor of their own. Start from a client that was read from the server, so that settings meant
// to stay are sent along.
Result<void> Kelvoro::UpdateClient(const Context& ctx, const std::string& token, const std::string& realm,
                                   const Client& client) {
  auto id = client.ID();
  // The id is checked locally, so a client built by hand without one fails with a clear message
  // and no request goes out.
  if (!id || id->empty()) return Fail(Wrap("could not update client", Error("ID of a client required")));
  return X::Do(*this, ctx, token, "PUT", X::A(*this, realm, {"clients", *id}), Body(client),
               "could not update client");
}

// Takes the internal id, like the reads. The client's roles go with it in Keycloak.
Result<void> Kelvoro::DeleteClient(const Context& ctx, const std::string& token, const std::string& realm,
                                   const std::string& id_of_client) {
  return X::Do(*this, ctx, token, "DELETE", X::A(*this, realm, {"clients", id_of_client}), std::nullopt,
               "could not delete client");
}

// Only reads the current secret. RegenerateClientSecret uses the same path with POST, so the
// method alone decides whether the secret changes.
Result<CredentialRepresentation> Kelvoro::GetClientSecret(const Context& ctx, const std::string& token,
                                                          const std::string& realm, const std::string& id_of_client) {
  return X::One<CredentialRepresentation>(*this, ctx, token,
                                          X::A(*this, realm, {"clients", id_of_client, "client-secret"}),
                                          "could not get client secret");
}

// Makes Keycloak issue a new secret and returns it; applications still configured with the old one
// have to be given the new value. Goes through Call because the object helper One is fixed to GET.
Result<CredentialRepresentation> Kelvoro::RegenerateClientSecret(const Context& ctx, const std::string& token,
                                                                 const std::string& realm,
                                                                 const std::string& id_of_client) {
  auto answer = X::Call(*this, ctx, token, "POST", X::A(*this, realm, {"clients", id_of_client, "client-secret"}),
                        std::nullopt, "could not regenerate client secret", {}, X::E::kObject);
  if (!answer) return Fail(answer.error());
  // A success without a body gives an empty credential, so a caller should check for a value
  // before storing it.
  return answer->body ? CredentialRepresentation(*answer->body) : CredentialRepresentation();
}

// Reads the number of sessions from an object of the form {"count": n}.
Result<ClientSessionCount> Kelvoro::GetClientSessionCount(const Context& ctx, const std::string& token,
                                                          const std::string& realm, const std::string& id_of_client) {
  auto answer = X::Call(*this, ctx, token, "GET", X::A(*this, realm, {"clients", id_of_client, "session-count"}),
                        std::nullopt, "could not get client sessions count", {}, X::E::kObject);
  if (!answer) return Fail(answer.error());
  ClientSessionCount out;
  if (answer->body) {
    auto it = answer->body->find("count");
    // A missing or non-numeric count leaves the field at its default instead of failing the call.
    if (it != answer->body->end() && it->is_number()) out.Count = it->get<int64_t>();
  }
  return out;
}

// Adds one mapper, which shapes the claims in this client's tokens. The path ends in
// protocol-mappers/models, and the id returned is the mapper's, not the client's.
Result<std::string> Kelvoro::CreateClientProtocolMapper(const Context& ctx, const std::string& token,
                                                        const std::string& realm, const std::string& id_of_client,
                                                        const ProtocolMapperRepresentation& mapper) {
  return X::Create(*this, ctx, token, X::A(*this, realm, {"clients", id_of_client, "protocol-mappers", "models"}),
                   Body(mapper), "could not create client protocol mapper");
}

// Lists the scopes defined in the realm, not those assigned to one client; there is no client id
// in the path.
Result<std::vector<ClientScope>> Kelvoro::GetClientScopes(const Context& ctx, const std::string& token,
                                                          const std::string& realm) {
  return X::List<ClientScope>(*this, ctx, token, X::A(*this, realm, {"client-scopes"}),
                              "could not get client scopes");
}

// ---- client roles ----

Result<std::string> Kelvoro::CreateClientRole(const Context& ctx, const std::string& token, const std::string& realm,
                                              const std::string& id_of_client, const Role& role) {
  // Roles live below their client, so the same role name may exist in several clients. The name in
  // the body is what GetClientRole later uses in its path.
  return X::Create(*this, ctx, token, X::A(*this, realm, {"clients", id_of_client, "roles"}), Body(role),
                   "could not create client role");
}

// Finds the role by name within one client. When only the role's id is known, GetClientRoleByID
// does the same without needing the client.
Result<Role> Kelvoro::GetClientRole(const Context& ctx, const std::string& token, const std::string& realm,
                                    const std::string& id_of_client, const std::string& role_name) {
  return X::One<Role>(*this, ctx, token, X::A(*this, realm, {"clients", id_of_client, "roles", role_name}),
                      "could not get client role");
}

// Returns the roles the client defines, regardless of who holds them; the look-ups by user or
// group below answer that other question.
Result<std::vector<Role>> Kelvoro::GetClientRoles(const Context& ctx, const std::string& token,
                                                  const std::string& realm, const std::string& id_of_client,
                                                  const GetRoleParams& params) {
  return X::List<Role>(*this, ctx, token, X::A(*this, realm, {"clients", id_of_client, "roles"}),
                       "could not get client roles", GetQueryParams(params));
}

// The role name in the path and the one in the body come from the same object. Other fields such
// as the description can be changed this way, but not the name, because the path would already
// carry the new one.
Result<void> Kelvoro::UpdateRole(const Context& ctx, const std::string& token, const std::string& realm,
                                 const std::string& id_of_client, const Role& role) {
  return X::Do(*this, ctx, token, "PUT",
               X::A(*this, realm, {"clients", id_of_client, "roles", role.Name().value_or("")}), Body(role),
               "could not update role");
}

// Deletes by name within a client. DeleteClientRoleById reports the same message, so the error
// text does not show which of the two was called.
Result<void> Kelvoro::DeleteClientRole(const Context& ctx, const std::string& token, const std::string& realm,
                                       const std::string& id_of_client, const std::string& role_name) {
  return X::Do(*this, ctx, token, "DELETE", X::A(*this, realm, {"clients", id_of_client, "roles", role_name}),
               std::nullopt, "could not delete client role");
}

// Goes through roles-by-id, where the id alone is enough and no client appears in the path. Its
// failure message is the same as that of GetClientRole.
Result<Role> Kelvoro::GetClientRoleByID(const Context& ctx, const std::string& token, const std::string& realm,
                                        const std::string& role_id) {
  return X::One<Role>(*this, ctx, token, X::A(*this, realm, {"roles-by-id", role_id}), "could not get client role");
}

// Returns the roles of this client that are mapped to the user directly. Roles reached through a
// group or a composite role are found only by GetCompositeClientRolesByUserID.
Result<std::vector<Role>> Kelvoro::GetClientRolesByUserID(const Context& ctx, const std::string& token,
                                                          const std::string& realm, const std::string& id_of_client,
                                                          const std::string& user_id) {
  return X::List<Role>(*this, ctx, token,
                       X::A(*this, realm, {"users", user_id, "role-mappings", "clients", id_of_client}),
                       "could not client roles by user id");
}

// The same look-up for a group, again limited to direct mappings for one client.
Result<std::vector<Role>> Kelvoro::GetClientRolesByGroupID(const Context& ctx, const std::string& token,
                                                           const std::string& realm, const std::string& id_of_client,
                                                           const std::string& group_id) {
  return X::List<Role>(*this, ctx, token,
                       X::A(*this, realm, {"groups", group_id, "role-mappings", "clients", id_of_client}),
                       "could not get client roles by group id");
}

// Starts from a role, not a user: lists the roles of the given client that the composite role
// role_id contains.
Result<std::vector<Role>> Kelvoro::GetCompositeClientRolesByRoleID(const Context& ctx, const std::string& token,
                                                                   const std::string& realm,
                                                                   const std::string& id_of_client,
                                                                   const std::string& role_id) {
  return X::List<Role>(*this, ctx, token,
                       X::A(*this, realm, {"roles-by-id", role_id, "composites", "clients", id_of_client}),
                       "could not get composite client roles by role id");
}

// The added composite segment makes Keycloak resolve composite roles and group membership, so this
// is the set the user effectively has. Use it for permission checks, and GetClientRolesByUserID to
// see what can be unassigned from the user.
Result<std::vector<Role>> Kelvoro::GetCompositeClientRolesByUserID(const Context& ctx, const std::string& token,
                                                                   const std::string& realm,
                                                                   const std::string& id_of_client,
                                                                   const std::string& user_id) {
  return X::List<Role>(*this, ctx, token,
                       X::A(*this, realm, {"users", user_id, "role-mappings", "clients", id_of_client, "composite"}),
                       "could not get composite client roles by user id");
}

// All roles go out as one array in a single request. They must belong to the client named in the
// path, and the caller passes the role representations themselves, not just their names.
Result<void> Kelvoro::AddClientRoleToUser(const Context& ctx, const std::string& token, const std::string& realm,
                                          const std::string& id_of_client, const std::string& user_id,
                                          const std::vector<Role>& roles) {
  return X::Do(*this, ctx, token, "POST",
               X::A(*this, realm, {"users", user_id, "role-mappings", "clients", id_of_client}), Body(roles),
               "could not add client role to user");
}

// This DELETE carries a body: the path names only the user and the client, and the array says
// which mappings to remove. Dropping the body would change which roles the request is about. The
// roles themselves stay defined.
Result<void> Kelvoro::DeleteClientRoleFromUser(const Context& ctx, const std::string& token, const std::string& realm,
                                               const std::string& id_of_client, const std::string& user_id,
                                               const std::vector<Role>& roles) {
  return X::Do(*this, ctx, token, "DELETE",
               X::A(*this, realm, {"users", user_id, "role-mappings", "clients", id_of_client}), Body(roles),
               "could not delete client role from user");
}

// Members of the group gain the roles through their membership, so they show up in a user's
// composite roles but not in the direct ones.
Result<void> Kelvoro::AddClientRoleToGroup(const Context& ctx, const std::string& token, const std::string& realm,
                                           const std::string& id_of_client, const std::string& group_id,
                                           const std::vector<Role>& roles) {
  return X::Do(*this, ctx, token, "POST",
               X::A(*this, realm, {"groups", group_id, "role-mappings", "clients", id_of_client}), Body(roles),
               "could not add client role to group");
}

// As for users, the array in the DELETE body selects the mappings to remove from the group.
Result<void> Kelvoro::DeleteClientRoleFromGroup(const Context& ctx, const std::string& token,
                                                const std::string& realm, const std::string& id_of_client,
                                                const std::string& group_id, const std::vector<Role>& roles) {
  return X::Do(*this, ctx, token, "DELETE",
               X::A(*this, realm, {"groups", group_id, "role-mappings", "clients", id_of_client}), Body(roles),
               "could not client role from group");
}

// role_id is the containing role, and the array holds the roles to put inside it. Since the path
// has no client, the contained roles may come from different clients.
Result<void> Kelvoro::AddClientRoleComposite(const Context& ctx, const std::string& token, const std::string& realm,
                                             const std::string& role_id, const std::vector<Role>& roles) {
  return X::Do(*this, ctx, token, "POST", X::A(*this, realm, {"roles-by-id", role_id, "composites"}), Body(roles),
               "could not add client role composite");
}

// Takes the listed roles out of the containing role. Neither that role nor the listed ones are
// deleted.
Result<void> Kelvoro::DeleteClientRoleComposite(const Context& ctx, const std::string& token,
                                                const std::string& realm, const std::string& role_id,
                                                const std::vector<Role>& roles) {
  return X::Do(*this, ctx, token, "DELETE", X::A(*this, realm, {"roles-by-id", role_id, "composites"}), Body(roles),
               "could not delete client role composite");
}

// The reverse look-up: from a role to its users. Keycloak lists the users who hold the role
// directly, so those who have it through a group have to be found by way of
// GetGroupsByClientRoleName.
Result<std::vector<User>> Kelvoro::GetUsersByClientRoleName(const Context& ctx, const std::string& token,
                                                            const std::string& realm,
                                                            const std::string& id_of_client,
                                                            const std::string& role_name,
                                                            const GetUsersByRoleParams& params) {
  return X::List<User>(*this, ctx, token, X::A(*this, realm, {"clients", id_of_client, "roles", role_name, "users"}),
                       "could not get users by client role name", GetQueryParams(params));
}

// Lists the groups mapped to the role. Together with GetGroupMembers this leads to the users who
// hold the role by membership.
Result<std::vector<Group>> Kelvoro::GetGroupsByClientRoleName(const Context& ctx, const std::string& token,
                                                              const std::string& realm,
                                                              const std::string& id_of_client,
                                                              const std::string& role_name,
                                                              const GetGroupsByRoleParams& params) {
  return X::List<Group>(*this, ctx, token,
                        X::A(*this, realm, {"clients", id_of_client, "roles", role_name, "groups"}),
                        "could not get groups by client role name", GetQueryParams(params));
}

// Needs just the role's id, which suits callers that kept the id from a listing and not the client
// it belongs to.
Result<void> Kelvoro::DeleteClientRoleById(const Context& ctx, const std::string& token, const std::string& realm,
                                           const std::string& role_id) {
  return X::Do(*this, ctx, token, "DELETE", X::A(*this, realm, {"roles-by-id", role_id}), std::nullopt,
               "could not delete client role");
}

// ---- realms ----

Result<RealmRepresentation> Kelvoro::GetRealm(const Context& ctx, const std::string& token,
                                              const std::string& realm) {
  // The empty segment list makes the URL end at the realm name, which addresses the realm's own
  // settings.
  return X::One<RealmRepresentation>(*this, ctx, token, X::A(*this, realm, {}), "could not get realm");
}

Result<std::string> Kelvoro::CreateRealm(const Context& ctx, const std::string& token,
                                         const RealmRepresentation& realm) {
  // Posts to the collection, because the new realm's name is known only from the body. The request
  // therefore goes to /auth/admin/realms/ with its trailing slash.
  return X::Create(*this, ctx, token, X::Root(*this), Body(realm), "could not create realm");
}

// The realm to change is named by the representation itself; there is no separate argument. Path
// and body thus carry the same name, and a realm can't be renamed through this call. Read it with
// GetRealm, change the fields and pass it back.
Result<void> Kelvoro::UpdateRealm(const Context& ctx, const std::string& token, const RealmRepresentation& realm) {
  return X::Do(*this, ctx, token, "PUT", X::A(*this, realm.Realm().value_or(""), {}), Body(realm),
               "could not update realm");
}

// Removes the realm with everything in it, such as its users, clients and groups.
Result<void> Kelvoro::DeleteRealm(const Context& ctx, const std::string& token, const std::string& realm) {
  return X::Do(*this, ctx, token, "DELETE", X::A(*this, realm, {}), std::nullopt, "could not delete realm");
}

// ---- authentication flows ----

Result<std::vector<AuthenticationFlowRepresentation>> Kelvoro::GetAuthenticationFlows(const Context& ctx,
                                                                                      const std::string& token,
                                                                                      const std::string& realm) {
  // Lists the realm's top-level flows. Comparing their aliases tells a caller whether a flow has
  // already been created.
  return X::List<AuthenticationFlowRepresentation>(*this, ctx, token,
                                                   X::A(*this, realm, {"authentication", "flows"}),
                                                   "could not retrieve authentication flows");
}

// Does not return an id. The execution calls below address the flow by its alias, which the caller
// chose itself, so the id is needed only for deleting.
Result<void> Kelvoro::CreateAuthenticationFlow(const Context& ctx, const std::string& token, const std::string& realm,
                                               const AuthenticationFlowRepresentation& flow) {
  return X::Do(*this, ctx, token, "POST", X::A(*this, realm, {"authentication", "flows"}), Body(flow),
               "could not create authentication flows");
}

// Takes the flow's id, unlike the execution calls, which take the alias. A caller that has only
// the alias finds the id through GetAuthenticationFlows.
Result<void> Kelvoro::DeleteAuthenticationFlow(const Context& ctx, const std::string& token, const std::string& realm,
                                               const std::string& flow_id) {
  return X::Do(*this, ctx, token, "DELETE", X::A(*this, realm, {"authentication", "flows", flow_id}), std::nullopt,
               "could not delete authentication flows");
}

// flow is the alias, as in flows/auto_link_flow/executions. The elements come in the order in
// which the flow runs them, and each can be changed and handed back to
// UpdateAuthenticationExecution.
Result<std::vector<ModifyAuthenticationExecutionRepresentation>> Kelvoro::GetAuthenticationExecutions(
    const Context& ctx, const std::string& token, const std::string& realm, const std::string& flow) {
  return X::List<ModifyAuthenticationExecutionRepresentation>(
      *this, ctx, token, X::A(*this, realm, {"authentication", "flows", flow, "executions"}),
      "could not retrieve authentication flows");
}

// Adds a step at the end of the flow, using the singular execution below executions. The new
// step's id is not returned, so setting its requirement takes two more calls: list the executions,
// then update the one found. For two steps that makes two POSTs, one GET and two PUTs.
Result<void> Kelvoro::CreateAuthenticationExecution(const Context& ctx, const std::string& token,
                                                    const std::string& realm, const std::string& flow,
                                                    const CreateAuthenticationExecutionRepresentation& execution) {
  return X::Do(*this, ctx, token, "POST",
               X::A(*this, realm, {"authentication", "flows", flow, "executions", "execution"}), Body(execution),
               "could not create authentication execution");
}

// The PUT goes to the whole collection, with no execution id in the path. The id inside the body
// selects the step, so pass an element obtained from GetAuthenticationExecutions and not one built
// from scratch.
Result<void> Kelvoro::UpdateAuthenticationExecution(const Context& ctx, const std::string& token,
                                                    const std::string& realm, const std::string& flow,
                                                    const ModifyAuthenticationExecutionRepresentation& execution) {
  return X::Do(*this, ctx, token, "PUT", X::A(*this, realm, {"authentication", "flows", flow, "executions"}),
               Body(execution), "could not update authentication execution");
}

// ---- users ----

Result<std::string> Kelvoro::CreateUser(const Context& ctx, const std::string& token, const std::string& realm,
                                        const User& user) {
  // The id taken from the headers is what the other user calls expect as user_id; it is not the
  // username.
  return X::Create(*this, ctx, token, X::A(*this, realm, {"users"}), Body(user), "could not create user");
}

Result<User> Kelvoro::GetUserByID(const Context& ctx, const std::string& token, const std::string& realm,
                                  const std::string& user_id) {
  // An empty id would leave the path pointing at the list of users, whose answer is not a single
  // user. It is refused here with a message that names the argument.
  if (user_id.empty()) return Fail(Wrap("could not get user by id", Error("userID shall not be empty")));
  return X::One<User>(*this, ctx, token, X::A(*this, realm, {"users", user_id}), "could not get user by id");
}

// Search terms and paging limits are in params. Without a limit Keycloak applies its own default,
// so a short list does not prove that there are no further users.
Result<std::vector<User>> Kelvoro::GetUsers(const Context& ctx, const std::string& token, const std::string& realm,
                                            const GetUsersParams& params) {
  return X::List<User>(*this, ctx, token, X::A(*this, realm, {"users"}), "could not get users",
                       GetQueryParams(params));
}

// Uses the same parameter type as GetUsers, so one filter can serve both the page and its total.
Result<int64_t> Kelvoro::GetUserCount(const Context& ctx, const std::string& token, const std::string& realm,
                                      const GetUsersParams& params) {
  auto answer = X::Call(*this, ctx, token, "GET", X::A(*this, realm, {"users", "count"}), std::nullopt,
                        "could not get user count", GetQueryParams(params), X::E::kNumber);
  if (!answer) return Fail(Wrap("could not get user count", answer.error()));
  // The number is read without a type check of its own, which relies on kNumber having been
  // requested above: the body is a bare number such as 42, not an object.
  return answer->body ? answer->body->get<int64_t>() : 0;
}

// The path takes the id from the user itself, so pass a user that was read from the server or had
// its id filled in after CreateUser.
Result<void> Kelvoro::UpdateUser(const Context& ctx, const std::string& token, const std::string& realm,
                                 const User& user) {
  return X::Do(*this, ctx, token, "PUT", X::A(*this, realm, {"users", user.ID().value_or("")}), Body(user),
               "could not update user");
}

// Deletes by id, not by username. Sessions, role mappings and group memberships of the user go
// with it.
Result<void> Kelvoro::DeleteUser(const Context& ctx, const std::string& token, const std::string& realm,
                                 const std::string& user_id) {
  return X::Do(*this, ctx, token, "DELETE", X::A(*this, realm, {"users", user_id}), std::nullopt,
               "could not delete user");
}

// Mind the argument order: user_id comes before realm here, the other way round from the other
// calls. Both are strings, so swapping them still compiles.
Result<void> Kelvoro::SetPassword(const Context& ctx, const std::string& token, const std::string& user_id,
                                  const std::string& realm, const std::string& password, bool temporary) {
  SetPasswordRequest body;
  // With temporary set, Keycloak makes the user choose a new password at the next login; otherwise
  // the given one stays in force.
  body.Temporary = temporary;
  body.Value = password;
  return X::Do(*this, ctx, token, "PUT", X::A(*this, realm, {"users", user_id, "reset-password"}), body.ToJson(),
               "could not set password");
}

// Lists the groups the user is a member of. The filter and paging parameters are those of
// GetGroups, applied to this smaller set.
Result<std::vector<Group>> Kelvoro::GetUserGroups(const Context& ctx, const std::string& token,
                                                  const std::string& realm, const std::string& user_id,
                                                  const GetGroupsParams& params) {
  return X::List<Group>(*this, ctx, token, X::A(*this, realm, {"users", user_id, "groups"}),
                        "could not get user groups", GetQueryParams(params));
}

// Pairs with GetUserGroups: the same parameters give the total for a paged list. The answer is an
// object with a count, read by the rule in GroupsCountOf.
Result<int64_t> Kelvoro::GetUserGroupsCount(const Context& ctx, const std::string& token, const std::string& realm,
                                            const std::string& user_id, const GetGroupsParams& params) {
  auto answer = X::Call(*this, ctx, token, "GET", X::A(*this, realm, {"users", user_id, "groups", "count"}),
                        std::nullopt, "could not get user groups count", GetQueryParams(params), X::E::kObject);
  if (!answer) return Fail(answer.error());
  if (!answer->body) return 0;
  return GroupsCountOf(*answer->body);
}

// A PUT without a body: the two ids in the path are the whole statement. Repeating it for a user
// who is already a member leaves the membership as it is.
Result<void> Kelvoro::AddUserToGroup(const Context& ctx, const std::string& token, const std::string& realm,
                                     const std::string& user_id, const std::string& group_id) {
  return X::Do(*this, ctx, token, "PUT", X::A(*this, realm, {"users", user_id, "groups", group_id}), std::nullopt,
               "could not add user to group");
}

// Ends the membership only; user and group both stay. Roles the user had through the group are
// lost with it.
Result<void> Kelvoro::DeleteUserFromGroup(const Context& ctx, const std::string& token, const std::string& realm,
                                          const std::string& user_id, const std::string& group_id) {
  return X::Do(*this, ctx, token, "DELETE", X::A(*this, realm, {"users", user_id, "groups", group_id}),
               std::nullopt, "could not delete user from group");
}

// Lists the user's active online sessions across clients. GetClientSessionCount looks at sessions
// from the client's side.
Result<std::vector<UserSessionRepresentation>> Kelvoro::GetUserSessions(const Context& ctx, const std::string& token,
                                                                        const std::string& realm,
                                                                        const std::string& user_id) {
  return X::List<UserSessionRepresentation>(*this, ctx, token, X::A(*this, realm, {"users", user_id, "sessions"}),
                                            "could not get user sessions");
}

// Lists the links between this user and accounts at external identity providers; one entry stands
// for one linked provider.
Result<std::vector<FederatedIdentityRepresentation>> Kelvoro::GetUserFederatedIdentities(
    const Context& ctx, const std::string& token, const std::string& realm, const std::string& user_id) {
  return X::List<FederatedIdentityRepresentation>(*this, ctx, token,
                                                  X::A(*this, realm, {"users", user_id, "federated-identity"}),
                                                  "could not get user federeated identities");
}

// Links the user to an account at an external provider. provider_id is a path segment of its own,
// apart from the identity in the body, and the same value is needed to remove the link. No id is
// returned, since a link is addressed by user and provider.
Result<void> Kelvoro::CreateUserFederatedIdentity(const Context& ctx, const std::string& token,
                                                  const std::string& realm, const std::string& user_id,
                                                  const std::string& provider_id,
                                                  const FederatedIdentityRepresentation& identity) {
  return X::Do(*this, ctx, token, "POST",
               X::A(*this, realm, {"users", user_id, "federated-identity", provider_id}), Body(identity),
               "could not create user federeated identity");
}

// Removes the link from the user, so the body of the link is not needed. The user's account stays.
Result<void> Kelvoro::DeleteUserFederatedIdentity(const Context& ctx, const std::string& token,
                                                  const std::string& realm, const std::string& user_id,
                                                  const std::string& provider_id) {
  return X::Do(*this, ctx, token, "DELETE",
               X::A(*this, realm, {"users", user_id, "federated-identity", provider_id}), std::nullopt,
               "could not delete user federeated identity");
}

// The ids in this list are what DeleteCredentials needs. Keycloak leaves the secret values
// themselves out of the answer.
Result<std::vector<CredentialRepresentation>> Kelvoro::GetCredentials(const Context& ctx, const std::string& token,
                                                                      const std::string& realm,
                                                                      const std::string& user_id) {
  return X::List<CredentialRepresentation>(*this, ctx, token, X::A(*this, realm, {"users", user_id, "credentials"}),
                                           "could not get user credentials");
}

// Removes one credential, such as a password or a one-time code device, chosen by its id. The
// user's other credentials are untouched.
Result<void> Kelvoro::DeleteCredentials(const Context& ctx, const std::string& token, const std::string& realm,
                                        const std::string& user_id, const std::string& credential_id) {
  return X::Do(*this, ctx, token, "DELETE", X::A(*this, realm, {"users", user_id, "credentials", credential_id}),
               std::nullopt, "could not delete user credentials");
}

// ---- identity providers ----

Result<std::string> Kelvoro::CreateIdentityProvider(const Context& ctx, const std::string& token,
                                                    const std::string& realm,
                                                    const IdentityProviderRepresentation& provider) {
  // The alias in the body becomes the key for all later calls, which put it in the path; none of
  // them uses the id returned here.
  return X::Create(*this, ctx, token, X::A(*this, realm, {"identity-provider", "instances"}), Body(provider),
                   "could not create identity provider");
}

// Returns the configured providers of the realm, not the kinds of provider that Keycloak supports.
Result<std::vector<IdentityProviderRepresentation>> Kelvoro::GetIdentityProviders(const Context& ctx,
                                                                                  const std::string& token,
                                                                                  const std::string& realm) {
  return X::List<IdentityProviderRepresentation>(*this, ctx, token,
                                                 X::A(*this, realm, {"identity-provider", "instances"}),
                                                 "could not get identity providers");
}

// Looks up by alias, not by internal id. The object returned can be edited and passed to
// UpdateIdentityProvider.
Result<IdentityProviderRepresentation> Kelvoro::GetIdentityProvider(const Context& ctx, const std::string& token,
                                                                    const std::string& realm,
                                                                    const std::string& alias) {
  return X::One<IdentityProviderRepresentation>(*this, ctx, token,
                                                X::A(*this, realm, {"identity-provider", "instances", alias}),
                                                "could not get identity provider");
}

// The alias argument selects the provider to change, separately from whatever alias the body
// holds. A caller that changes the alias in the body must still pass the old one here.
Result<void> Kelvoro::UpdateIdentityProvider(const Context& ctx, const std::string& token, const std::string& realm,
                                             const std::string& alias,
                                             const IdentityProviderRepresentation& provider) {
  return X::Do(*this, ctx, token, "PUT", X::A(*this, realm, {"identity-provider", "instances", alias}),
               Body(provider), "could not update identity provider");
}

// Removes the provider by alias.
Result<void> Kelvoro::DeleteIdentityProvider(const Context& ctx, const std::string& token, const std::string& realm,
                                             const std::string& alias) {
  return X::Do(*this, ctx, token, "DELETE", X::A(*this, realm, {"identity-provider", "instances", alias}),
               std::nullopt, "could not delete identity provider");
}

Result<StringMap> Kelvoro::ImportIdentityProviderConfig(const Context& ctx, const std::string& token,
                                                        const std::string& realm, const std::string& from_url,
                                                        const std::string& provider_id) {
  // Keycloak fetches from_url itself and answers with the settings it found there, so the address
  // has to be reachable from the Keycloak server, not from this process. Nothing is stored: the
  // caller copies the returned settings into a provider and creates that.
  auto answer = X::Call(*this, ctx, token, "POST", X::A(*this, realm, {"identity-provider", "import-config"}),
                        Json{{"fromUrl", from_url}, {"providerId", provider_id}}, "could not import config", {},
                        X::E::kObject);
  if (!answer) return Fail(answer.error());
  StringMap out;
  if (answer->body) {
    for (auto it = answer->body->begin(); it != answer->body->end(); ++it) {
      // Only string values are kept, since the result maps strings to strings. An answer of {"a":
      // "x", "b": true} gives just a = x. Calling key() relies on the body being an object, which
      // kObject asks for.
      if (it->is_string()) out[it.key()] = it->get<std::string>();
    }
  }
  return out;
}

// The mapper hangs below the provider's alias. An unset config goes out as null, through the
// mapper's own Body overload.
Result<std::string> Kelvoro::CreateIdentityProviderMapper(const Context& ctx, const std::string& token,
                                                          const std::string& realm, const std::string& alias,
                                                          const IdentityProviderMapper& mapper) {
  return X::Create(*this, ctx, token, X::A(*this, realm, {"identity-provider", "instances", alias, "mappers"}),
                   Body(mapper), "could not create mapper for identity provider");
}

// Lists the mappers of one provider; the alias in the path keeps out those of the realm's other
// providers.
Result<std::vector<IdentityProviderMapper>> Kelvoro::GetIdentityProviderMappers(const Context& ctx,
                                                                                const std::string& token,
                                                                                const std::string& realm,
                                                                                const std::string& alias) {
  return X::List<IdentityProviderMapper>(*this, ctx, token,
                                         X::A(*this, realm, {"identity-provider", "instances", alias, "mappers"}),
                                         "could not get identity provider mappers");
}

// ---- user federation, tests, synchronisation, discovery ----

Result<ProviderJSON> Kelvoro::GetWellKnownConfig(const Context& ctx, const std::string& realm) {
  // Built by hand because the helpers put a bearer token on each request, while the discovery
  // document is public and is read without one. This also makes it usable before any login.
  Request r;
  r.url = X::P(*this, realm, {".well-known", "openid-configuration"});
  r.headers.Set("Content-Type", "application/json");
  r.expect = Request::Expect::kObject;
  auto answer = Send(ctx, std::move(r), "could not get openid configuration");
  if (!answer) return Fail(answer.error());
  // A success without a body gives an empty ProviderJSON, so endpoints read from it may be unset.
  return answer->body ? ProviderJSON::FromJson(*answer->body) : ProviderJSON{};
}

// Storage providers have no path of their own: they are read from the realm's components, with the
// type value in the query narrowing the list to user storage.
Result<std::vector<Component>> Kelvoro::GetUserStorage(const Context& ctx, const std::string& token,
                                                       const std::string& realm) {
  return X::List<Component>(*this, ctx, token, X::A(*this, realm, {"components"}), "could not get user storage",
                            {{"parentId", realm}, {"type", kUserStorageType}});
}

Result<Component> Kelvoro::GetUserStorageByID(const Context& ctx, const std::string& token, const std::string& realm,
                                              const std::string& component_id) {
  return X::One<Component>(*this, ctx, token, X::A(*this, realm, {"components", component_id}),
                           "could not get component", {{"parentId", realm}, {"type", kUserStorageType}});
}

// LDAP mappers are components as well, so the same path is used with the mapper type.
// federation_id is the id of the storage provider they belong to.
Result<std::vector<LdapMapperRepresentation>> Kelvoro::GetUserStorageMappers(const Context& ctx,
                                                                             const std::string& token,
                                                                             const std::string& realm,
                                                                             const std::string& federation_id) {
  return X::List<LdapMapperRepresentation>(*this, ctx, token, X::A(*this, realm, {"components"}),
                                           "could not get user federation mappers",
                                           {{"parent", federation_id}, {"type", kLdapMapperType}});
}

// Posts to the same path as CreateComponent but returns only success. To learn the new mapper's
// id, list the mappers afterwards.
Result<void> Kelvoro::CreateUserStorageMappers(const Context& ctx, const std::string& token, const std::string& realm,
                                               const LdapMapperRepresentation& mapper) {
  return X::Do(*this, ctx, token, "POST", X::A(*this, realm, {"components"}), Body(mapper),
               "could not create user federation mappers");
}

// Despite its name, this replaces a component, the storage provider with the id user_fed_id; it
// touches no user's identity links. The whole component is sent, so start from the one
// GetUserStorageByID returns.
Result<std::string> Kelvoro::UpdateUserFederatedIdentities(const Context& ctx, const std::string& token,
                                                           const std::string& realm, const std::string& user_fed_id,
                                                           const Component& component) {
  return X::DoWithID(*this, ctx, token, "PUT", X::A(*this, realm, {"components", user_fed_id}), Body(component),
                     "could not update component");
}

// Keycloak opens the connection, not this process, so the result shows what the Keycloak host can
// reach. The settings come from the argument, which allows trying them before they are saved in
// the realm. A failed attempt comes back as an error.
Result<std::string> Kelvoro::SmtpConnTest(const Context& ctx, const std::string& token, const std::string& realm,
                                          const SmtpConnectionRepresentation& conn) {
  return X::DoWithID(*this, ctx, token, "POST", X::A(*this, realm, {"testSMTPConnection"}), Body(conn),
                     "could not conn to smtp");
}

// Like the SMTP test, run from the Keycloak server with the settings passed in, so a provider can
// be tried before CreateComponent stores it.
Result<std::string> Kelvoro::LdapConnTest(const Context& ctx, const std::string& token, const std::string& realm,
                                          const LdapConnectionRepresentation& conn) {
  return X::DoWithID(*this, ctx, token, "POST", X::A(*this, realm, {"testLDAPConnection"}), Body(conn),
                     "could not conn to ldap");
}

// Starts a full import of the provider's users and returns Keycloak's summary of it. The request
// lasts as long as the import, so a large directory needs a context with enough time.
Result<LdapSyncUserJSON> Kelvoro::SyncLdapUsers(const Context& ctx, const std::string& token,
                                                const std::string& realm, const std::string& user_storage_id) {
  auto answer = X::Call(*this, ctx, token, "POST", X::A(*this, realm, {"user-storage", user_storage_id, "sync"}),
                        std::nullopt, "could async users", {{"action", "triggerFullSync"}}, X::E::kObject);
  if (!answer) return Fail(answer.error());
  return answer->body ? LdapSyncUserJSON(*answer->body) : LdapSyncUserJSON();
}

// Syncs through a single mapper of the provider, so both ids are in the path: mapper_id comes from
// GetUserStorageMappers. The direction value fedToKeycloak copies from the directory into Keycloak
// and not the other way.
Result<LdapSyncUserJSON> Kelvoro::SyncLdapGroups(const Context& ctx, const std::string& token,
                                                 const std::string& realm, const std::string& user_storage_id,
                                                 const std::string& mapper_id) {
  auto answer = X::Call(*this, ctx, token, "POST",
                        X::A(*this, realm, {"user-storage", user_storage_id, "mappers", mapper_id, "sync"}),
                        std::nullopt, "could async users", {{"direction", "fedToKeycloak"}}, X::E::kObject);
  if (!answer) return Fail(answer.error());
  return answer->body ? LdapSyncUserJSON(*answer->body) : LdapSyncUserJSON();
}

}  // namespace orvane::keycloak::kelvoro
