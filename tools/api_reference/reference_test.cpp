#include "tools/api_reference/reference.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>

#include "api/protogen/v1alpha1/login/login.pb.h"
#include "api/protogen/v1alpha1/user/user.pb.h"
#include "google/api/annotations.pb.h"

namespace orvane::api_reference {
namespace {

namespace pb = google::protobuf;

// What the reference says a route needs, as the API server's tables decide it.
TEST(ApiReferenceAccess, RoutesReadTheAuthorizationTables) {
  struct Case {
    const char* verb;
    const char* path;
    const char* method;
    const char* want;
  } cases[] = {
      // A variable matches a "*" key segment, never a literal one: the public
      // name check does not open the user record behind it.
      {"GET", "/apis/orvane.io/v1alpha1/users/check/{username}", "/v1alpha1.user.Users/CheckUser", "public"},
      {"GET", "/apis/orvane.io/v1alpha1/users/{id}", "/v1alpha1.user.Users/GetUser", "`orvane.user.get`"},
      {"GET", "/apis/orvane.io/v1alpha1/users/{id}/roles", "/v1alpha1.role.Role/ListUserRoles", "`orvane.role.get`"},
      // Methods compare without regard to case, as the router's check does.
      {"get", "/apis/orvane.io/v1alpha1/users/{id}", "/v1alpha1.user.Users/GetUser", "`orvane.user.get`"},
      // Several permissions: any one, sorted.
      {"GET", "/apis/orvane.io/v1alpha1/roles/check-role-name/{name}", "/v1alpha1.role.Role/CheckRoleName",
       "one of `orvane.role.create`, `orvane.role.update`"},
      // A public key opens only the methods it lists.
      {"PUT", "/apis/orvane.io/v1alpha1/users/check/{username}", "/v1alpha1.user.Users/CheckUser", "refused"},
      {"GET", "/apis/orvane.io/v1alpha1/no-such-route", "/v1alpha1.none.None/None", "refused"},
      // REST refuses them; direct callers are checked by their own rule.
      {"POST", "/apis/orvane.io/v1alpha1/authenticate-with-password", "/v1alpha1.login.Login/AuthenticateWithPassword",
       "refused; direct gRPC callers: public"},
      {"GET", "/apis/orvane.io/v1alpha1/oidc/orvane-client-config", "/v1alpha1.oidc.OIDC/OrvaneClientConfig",
       "refused; direct gRPC callers: `orvane.client.get`"},
      // Let through by the tables, checked by their handlers: the entry the
      // handlers take their checks from is named.
      {"GET", "/apis/orvane.io/v1alpha1/roles/{name}", "/v1alpha1.role.Role/GetRole",
       "handler: `orvane.role.get`, or one of `orvane.folder.authorize`, `orvane.workspace.authorize` through any "
       "role"},
      {"POST", "/apis/orvane.io/v1alpha1/publish/messages", "/v1alpha1.publish.Publish/PublishMessage",
       "handler: `orvane.smtp.update`"},
      {"GET", "/apis/orvane.io/v1alpha1/folderrolenames", "/v1alpha1.role.Role/ListFolderRoleNames",
       "handler: `orvane.folder.authorize` through any role"},
      {"GET", "/apis/orvane.io/v1alpha1/workspacerolenames", "/v1alpha1.role.Role/ListWorkspaceRoleNames",
       "handler: one of `orvane.folder.authorize`, `orvane.workspace.authorize` through any role"},
      // Keys written with their own version prefix.
      {"GET", "/apis/orvane.io/v1alpha3/audits/{id}", "/v1alpha3.audit.Audit/GetAudit", "`orvane.audit.get`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RouteAccess(c.verb, c.path, c.method), c.want) << c.verb << " " << c.path;
  }
  EXPECT_EQ(GrpcOnlyAccess("/v1alpha1.user.Users/ListUsersSSHPublicKeys"), "`orvane.user.get`");
  EXPECT_EQ(GrpcOnlyAccess("/v1alpha1.login.Login/AuthenticateWithPassword"), "public");
  EXPECT_EQ(GrpcOnlyAccess("/v1alpha1.none.None/None"), "refused");
}

// Through a message of each, so that the linker keeps the schemas' code.
const pb::FileDescriptor* UserSchema() { return v1alpha1::user::GetUserRequest::descriptor()->file(); }
const pb::FileDescriptor* LoginSchema() { return v1alpha1::login::AuthenticateWithPasswordRequest::descriptor()->file(); }

size_t At(const std::string& text, const std::string& what) {
  const size_t at = text.find(what);
  EXPECT_NE(at, std::string::npos) << "missing: " << what;
  return at;
}

TEST(ApiReferenceRender, RoutesMethodsAndMessagesOfTheSchemas) {
  const std::string doc = Render({UserSchema(), LoginSchema()}, {});
  // The index row and the route's own section.
  At(doc, "| GET | `/apis/orvane.io/v1alpha1/users` | `v1alpha1.user.Users/ListUsers` | `orvane.user.get` |\n");
  At(doc,
     "#### POST `/apis/orvane.io/v1alpha1/users`\n\n"
     "- gRPC method: `v1alpha1.user.Users/CreateUser`\n"
     "- Permission: `orvane.user.create`\n"
     "- Request: [`v1alpha1.user.CreateUserRequest`](#v1alpha1.user.CreateUserRequest); body: the request message "
     "as JSON\n"
     "- Response: [`v1alpha1.user.CreateUserResponse`](#v1alpha1.user.CreateUserResponse)\n");
  // Routes by path, then GET before POST before PUT, whatever the schema's order.
  EXPECT_LT(At(doc, "#### GET `/apis/orvane.io/v1alpha1/users`\n"), At(doc, "#### POST `/apis/orvane.io/v1alpha1/users`\n"));
  EXPECT_LT(At(doc, "#### POST `/apis/orvane.io/v1alpha1/users`\n"),
            At(doc, "#### PUT `/apis/orvane.io/v1alpha1/users/certify`\n"));
  // Services by name: login before user.
  EXPECT_LT(At(doc, "### `v1alpha1.login.Login`\n"), At(doc, "### `v1alpha1.user.Users`\n"));
  // Methods without a route, with what direct callers need.
  At(doc, "| `v1alpha1.user.Users/ListUsersSSHPublicKeys` | [`v1alpha1.user.ListUsersSSHPublicKeysRequest`]");
  At(doc, "| [`v1alpha1.user.ListUsersSSHPublicKeysResponse`](#v1alpha1.user.ListUsersSSHPublicKeysResponse) | "
          "`orvane.user.get` |\n");
  // A message reached only through a field, and one through a map value.
  At(doc, "### <a id=\"v1alpha1.user.Pagination\"></a>`v1alpha1.user.Pagination`\n");
  At(doc, "| `values` | map of `string` to [`v1alpha1.user.UserSSHKeys`](#v1alpha1.user.UserSSHKeys) |");
  At(doc, "### <a id=\"v1alpha1.user.UserSSHKeys\"></a>");
  // JSON name first, the schema name beside it when it differs.
  At(doc, "| `pageSize` (`page_size`) | `int32` |");
  // Map entries are shown as maps, not as messages of their own.
  EXPECT_EQ(doc.find("ValuesEntry"), std::string::npos);
}

TEST(ApiReferenceRender, SameTextWhateverTheOrderOfFiles) {
  EXPECT_EQ(Render({UserSchema(), LoginSchema()}, {}), Render({LoginSchema(), UserSchema()}, {}));
}

TEST(ApiReferenceRender, AuditServerServicesNameTheIntakeToken) {
  Options options;
  options.auditServerServices.insert("v1alpha1.login.Login");
  const std::string doc = Render({UserSchema(), LoginSchema()}, options);
  const size_t auditRoutes = At(doc, "## Audit server routes\n");
  const size_t login = At(doc, "| POST | `/apis/orvane.io/v1alpha1/login` | `v1alpha1.login.Login/OIDCLogin` | the audit intake token |");
  EXPECT_GT(login, auditRoutes);
  EXPECT_LT(At(doc, "## API server services\n"), At(doc, "## Audit server services\n\n### `v1alpha1.login.Login`"));
}

// Comments come from the schema's source information: a field's comment
// becomes one table cell (lines joined, "|" escaped), a method's and a
// message's stay paragraphs.
TEST(ApiReferenceRender, CommentsOfTheSchema) {
  pb::FileDescriptorProto proto;
  ASSERT_TRUE(pb::TextFormat::ParseFromString(R"pb(
    name: "api/protogen/v1test/thing/thing.proto"
    package: "v1test.thing"
    dependency: "google/api/annotations.proto"
    syntax: "proto3"
    message_type {
      name: "Thing"
      field { name: "thing_id" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING json_name: "thingId" }
      field { name: "kind" number: 2 label: LABEL_OPTIONAL type: TYPE_ENUM type_name: ".v1test.thing.Kind" json_name: "kind" }
    }
    enum_type {
      name: "Kind"
      value { name: "PLAIN" number: 0 }
      value { name: "FANCY" number: 1 }
    }
    service {
      name: "Things"
      method {
        name: "GetThing"
        input_type: ".v1test.thing.Thing"
        output_type: ".v1test.thing.Thing"
        options { [google.api.http] { get: "/apis/orvane.io/v1alpha1/things/{thing_id}" } }
      }
    }
    source_code_info {
      location { path: [ 4, 0 ] span: [ 1, 0, 1 ] leading_comments: " One thing.\n\n A second paragraph.\n" }
      location { path: [ 4, 0, 2, 0 ] span: [ 2, 0, 1 ] trailing_comments: " the id | or the name\n of the thing\n" }
      location { path: [ 5, 0, 2, 1 ] span: [ 3, 0, 1 ] trailing_comments: " with frills\n" }
      location { path: [ 6, 0, 2, 0 ] span: [ 4, 0, 1 ] leading_comments: " Reads one thing.\n" }
    }
  )pb",
                                          &proto));
  pb::DescriptorPool pool(pb::DescriptorPool::generated_pool());
  const pb::FileDescriptor* file = pool.BuildFile(proto);
  ASSERT_NE(file, nullptr);
  const std::string doc = Render({file}, {});
  At(doc, "#### GET `/apis/orvane.io/v1alpha1/things/{thing_id}`\n");
  At(doc, "- Permission: refused\n");
  At(doc, "\nReads one thing.\n");
  At(doc, "`v1test.thing.Thing`\n\nOne thing.\n\nA second paragraph.\n\n| Field | Type | Description |\n");
  At(doc, "| `thingId` (`thing_id`) | `string` | the id \\| or the name of the thing |\n");
  At(doc, "| `kind` | [`v1test.thing.Kind`](#v1test.thing.Kind) |");
  At(doc, "| `FANCY` | 1 | with frills |\n");
}

}  // namespace
}  // namespace orvane::api_reference
