// The LDAP federation API schema as clients see it: the service and its 13
// REST routes served by the gateway with their path and body bindings, the
// field numbers and names of the wire contract (one setting under three
// numberings), the vendor enumeration, and the messages in JSON.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/protogen/v1alpha2/ldap/ldap.grpc.pb.h"
#include "api/protogen/v1alpha2/ldap/ldap.pb.h"
#include "google/api/annotations.pb.h"
#include "pkg/rpc/method_table.h"
#include "pkg/rpc/status.h"
#include "test/support/schema_test_support.h"

namespace orvane::ldap_schema_test {
namespace {

namespace ld = v1alpha2::ldap;
using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::ServiceDescriptor;
using testsupport::ErrorMessage;
using testsupport::FieldSignature;
using testsupport::HttpPath;
using testsupport::HttpVerb;
using testsupport::MessageJson;

// Compares what the generated descriptors, the gateway and the JSON and binary writers produce
// with tables written out by hand, so a renamed, renumbered or rerouted field shows up as a failed
// row. The schema tests read the descriptor pool and send nothing. The route tests share a fixture
// whose calls_ holds the calls that reached a method and whose fail_with_ makes a method answer an
// error, so both are cleared between requests. The JSON and wire tests build messages directly and
// compare exact text or bytes.
constexpr const char* kService = "v1alpha2.ldap.Ldap";
// Joined in front of the paths in the route tables below, which therefore start at "/ldap",
// "/ldaps" or "/testLdap...".
constexpr const char* kPrefix = "/apis/orvane.io/v1alpha2";

// Looks the service up by name among the descriptors linked into the program, which own the
// result. An unknown name gives null; the first test asserts on that, and the others use the
// result directly.
const ServiceDescriptor* Service() { return DescriptorPool::generated_pool()->FindServiceByName(kService); }

// ---------------------------------------------------------------------------
// Shape of the schema

TEST(LdapSchema, ServiceMethodsInOrderWithTheirMessagesAndRoutes) {
  // The last column of the table is the body binding: "*" maps the JSON body onto the request
  // message, and the empty text means the route takes no body. The meaning of {id} depends on the
  // path: before or without "/group" it is the federation, while in "/ldaps/{ldap_id}/group/{id}"
  // the federation moves to ldap_id and id is the group.
  const ServiceDescriptor* sd = Service();
  ASSERT_NE(sd, nullptr);
  // The std::string makes this a comparison of characters; two char pointers would be compared by
  // address.
  EXPECT_EQ(ld::Ldap::service_full_name(), std::string(kService));
  testsupport::ExpectUnaryRoutes(sd, "v1alpha2.ldap", kPrefix, {
      {"ListLdaps", "GET", "/ldaps", ""},
      {"GetLdap", "GET", "/ldaps/{id}", ""},
      {"CreateLdap", "POST", "/ldap", "*"},
      {"TestLdapConnection", "POST", "/testLdapConnection", "*"},
      {"TestLdapAuthentication", "POST", "/testLdapAuthentication", "*"},
      {"UpdateLdap", "PUT", "/ldaps/{id}", "*"},
      {"SyncUsers", "GET", "/ldaps/{id}/sync", ""},
      {"DeleteLdap", "DELETE", "/ldaps/{id}", ""},
      {"GetLdapGroup", "GET", "/ldaps/{id}/group", ""},
      {"CreateLdapGroup", "POST", "/ldaps/{id}/group", "*"},
      {"UpdateLdapGroup", "PUT", "/ldaps/{ldap_id}/group/{id}", "*"},
      {"DeleteLdapGroup", "DELETE", "/ldaps/{ldap_id}/group/{id}", ""},
      {"SyncLdapGroups", "GET", "/ldaps/{ldap_id}/group/{id}/sync", ""},
  });
}

// The federation setting, numbered from `first` (1 after id, or 1 without id).
std::string Setting(int first) {
  // Declaration order is what assigns the numbers here, so a field inserted in the middle shifts
  // the ones after it. With first = 1, bind_dn is sixth and gets 6; with first = 2 it gets 7. The
  // twenty entries end at 20 or 21.
  const std::pair<const char*, const char*> fields[] = {
      {"name", "string"},
      {"vendor", "LdapVendor"},
      {"start_tls", "string"},
      {"connection_url", "string"},
      {"users_dn", "string"},
      {"bind_dn", "string"},
      {"bind_credential", "string"},
      {"user_object_classes", "string"},
      {"username_ldap_attribute", "string"},
      {"full_sync_period", "string"},
      {"rdn_ldap_attribute", "string"},
      {"uuid_ldap_attribute", "string"},
      {"edit_mode", "string"},
      {"read_timeout", "string"},
      {"first_name", "string"},
      {"last_name", "string"},
      {"email", "string"},
      {"enabled", "bool"},
      {"username", "string"},
      {"user_ldap_filter", "string"},
  };
  // Builds "name=1:string vendor=2:LdapVendor start_tls=3:string ...", the form FieldSignature is
  // compared with. There is no space at either end, so a caller that puts an id in front must add
  // the separator itself, as in "id=1:string " + Setting(2).
  std::string out;
  int n = first;
  for (const auto& [name, type] : fields) {
    if (!out.empty()) out += ' ';
    // The number is raised after use, so the first field gets `first` itself.
    out += std::string(name) + "=" + std::to_string(n++) + ":" + type;
  }
  return out;
}

// The comparison goes by position: moving a message in the schema fails here even though it
// changes nothing on the wire.
TEST(LdapSchema, MessagesInDeclarationOrderWithTheirFields) {
  // Shared by the user sync and group sync responses, which must keep the same six fields under
  // the same numbers.
  const std::string sync =
      "ignored=1:bool added=2:int32 updated=3:int32 removed=4:int32 failed=5:int32 status=6:string";
  // Fields 4 to 8 are the same in both test requests. Their first three fields are the same texts
  // in a different order: the connection test starts with connection_url, the authentication test
  // with bind_dn, so a number must not be carried over from one to the other.
  const std::string tail =
      "connection_timeout=4:string action=5:string start_tls=6:string use_truststore_spi=7:string "
      "component_id=8:string";
  // The vendor is the LdapVendor enumeration in the setting but plain text in ListLdap, so the
  // list does not restrict it to declared names.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"ListLdapsRequest", ""},
      {"ListLdapsResponse", "items=1:[]ListLdap"},
      {"ListLdap", "id=1:string name=2:string vendor=3:string enabled=4:bool"},
      {"GetLdapRequest", "id=1:string"},
      {"GetLdapResponse", "id=1:string " + Setting(2)},
      {"CreateLdapRequest", Setting(1)},
      {"CreateLdapResponse", "id=1:string"},
      {"TestLdapConnectionRequest", "connection_url=1:string bind_dn=2:string bind_credential=3:string " + tail},
      {"TestLdapConnectionResponse", ""},
      {"TestLdapAuthenticationRequest", "bind_dn=1:string bind_credential=2:string connection_url=3:string " + tail},
      {"TestLdapAuthenticationResponse", ""},
      {"UpdateLdapRequest", "id=1:string " + Setting(2)},
      {"UpdateLdapResponse", ""},
      {"SyncUsersRequest", "id=1:string"},
      {"SyncUsersResponse", sync},
      {"DeleteLdapRequest", "id=1:string"},
      {"DeleteLdapResponse", ""},
      {"GetLdapGroupRequest", "id=1:string"},
      {"GetLdapGroupResponse",
       "id=1:string group_dn=2:string group_object_classes=3:string group_name_ldap_attribute=4:string"},
      {"CreateLdapGroupRequest",
       "id=1:string group_dn=2:string group_object_classes=3:string group_name_ldap_attribute=4:string"},
      {"CreateLdapGroupResponse", "id=1:string"},
      {"UpdateLdapGroupRequest",
       "ldap_id=1:string id=2:string group_dn=3:string group_object_classes=4:string "
       "group_name_ldap_attribute=5:string"},
      {"UpdateLdapGroupResponse", ""},
      {"DeleteLdapGroupRequest", "ldap_id=1:string id=2:string"},
      {"DeleteLdapGroupResponse", ""},
      {"SyncLdapGroupsRequest", "ldap_id=1:string id=2:string"},
      {"SyncLdapGroupsResponse", sync},
  };
  const FileDescriptor* file = Service()->file();
  EXPECT_EQ(file->package(), "v1alpha2.ldap");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(file->service_count(), 1);
  EXPECT_EQ(file->extension_count(), 0);
  // Must be an assertion that stops the test, because the loop indexes `want` by the schema's own
  // count and would run past its end if a message were added.
  ASSERT_EQ(file->message_type_count(), static_cast<int>(want.size()));
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    SCOPED_TRACE(d->name());
    EXPECT_EQ(d->name(), want[i].first);
    EXPECT_EQ(FieldSignature(d), want[i].second);
    EXPECT_EQ(d->nested_type_count(), 0);
    // An optional scalar in proto3 brings a synthetic oneof with it, so this count also catches a
    // field that was made optional.
    EXPECT_EQ(d->oneof_decl_count(), 0);
    for (int f = 0; f < d->field_count(); ++f) {
      const FieldDescriptor* fd = d->field(f);
      // A scalar without presence cannot tell "not sent" from its zero value: a client that omits
      // enabled and one that sends false produce the same request. Message fields have presence by
      // nature and are left out of the check.
      EXPECT_FALSE(fd->has_presence() && fd->type() != FieldDescriptor::TYPE_MESSAGE) << fd->name();
      // No field declares a JSON name of its own, so the names in the JSON tests follow from the
      // schema names by the standard rule: bind_dn becomes bindDn.
      EXPECT_FALSE(fd->has_json_name()) << fd->name();
    }
  }
}

// The names are part of the contract as much as the numbers, since they appear in JSON and are
// looked up by exact spelling.
TEST(LdapSchema, VendorEnumerationAndLookups) {
  const FileDescriptor* file = Service()->file();
  ASSERT_EQ(file->enum_type_count(), 1);
  const EnumDescriptor* e = file->enum_type(0);
  // Comparing pointers is enough, because the generated pool holds one descriptor for a type.
  EXPECT_EQ(e, ld::LdapVendor_descriptor());
  EXPECT_EQ(e->full_name(), "v1alpha2.ldap.LdapVendor");
  ASSERT_EQ(e->value_count(), 2);
  EXPECT_EQ(e->value(0)->name(), "other");
  EXPECT_EQ(e->value(0)->number(), 0);
  EXPECT_EQ(e->value(1)->name(), "ad");
  EXPECT_EQ(e->value(1)->number(), 1);
  // The handler stores the vendor as its name and reads the name back.
  EXPECT_EQ(ld::LdapVendor_Name(ld::ad), "ad");
  EXPECT_EQ(ld::LdapVendor_Name(ld::other), "other");
  // Starts from the value that is not expected, so the check after the parse proves that the parse
  // wrote to it.
  ld::LdapVendor v = ld::other;
  EXPECT_TRUE(ld::LdapVendor_Parse("ad", &v));
  EXPECT_EQ(v, ld::ad);
  // The lookup is case-sensitive and has no fallback: neither "AD" nor the empty text becomes
  // other.
  EXPECT_FALSE(ld::LdapVendor_Parse("AD", &v));
  EXPECT_FALSE(ld::LdapVendor_Parse("", &v));
  // Two is the first number past the declared ones. A proto3 field can still hold such a number,
  // so IsValid is the way to find out whether it has a name.
  EXPECT_FALSE(ld::LdapVendor_IsValid(2));
  // An absent vendor reads as other.
  EXPECT_EQ(ld::CreateLdapRequest().vendor(), ld::other);
}

// ---------------------------------------------------------------------------
// Routes: every method reached through the gateway, in process

class LdapRoutes : public testsupport::GatewayRoutesTest {
 protected:
  // The base fixture gets the service name and supplies Lookup, Serve, calls_ and fail_with_ to
  // the tests below.
  LdapRoutes() : GatewayRoutesTest(kService) {}
};

template <class M>
std::string JsonOf(std::function<void(M&)> fill) {
  // Starts from an empty message, so fields that `fill` leaves alone appear with their defaults,
  // and a row need not spell out twenty fields. M has to be named at the call, since it cannot be
  // deduced from a lambda. Expected and received text come from the same kind of printing here;
  // the rows with literal JSON and the JSON tests below pin the form itself.
  M m;
  fill(m);
  return MessageJson(m);
}

// Each row is checked twice: Lookup must give the right method and template, and Serve must then
// deliver the expected request to that method.
TEST_F(LdapRoutes, EveryRouteReachesItsMethodWithTheBoundRequest) {
  struct Case {
    const char* verb;
    const char* path;  // after the prefix
    const char* body;
    const char* method;
    const char* template_;  // after the prefix
    std::string request;    // the request the method got, as JSON
  };
  const Case cases[] = {
      // No route reads the query string.
      {"GET", "/ldaps?id=X&x=%zz", "", "ListLdaps", "/ldaps", "{}"},
      // GetLdap takes any id; SyncUsers is its own route.
      {"GET", "/ldaps/not-a-uuid?id=other", "", "GetLdap", "/ldaps/{id}", R"({"id":"not-a-uuid"})"},
      {"GET", "/ldaps/not-a-uuid/sync", "", "SyncUsers", "/ldaps/{id}/sync", R"({"id":"not-a-uuid"})"},
      // An empty body is an empty request; the validation comes later.
      {"POST", "/ldap", "", "CreateLdap", "/ldap", MessageJson(ld::CreateLdapRequest())},
      // Vendor by name or number, an undeclared number kept; both spellings of a field name.
      {"POST", "/ldap",
       R"({"name":"corp","vendor":"ad","start_tls":"false","connectionUrl":"ldap://dir","usersDn":"ou=u",)"
       R"("bind_dn":"cn=admin","bindCredential":"pw","userObjectClasses":"person","editMode":"READ_ONLY",)"
       R"x("enabled":true,"user_ldap_filter":"(uid=*)","unknown":1})x",
       "CreateLdap", "/ldap",
       JsonOf<ld::CreateLdapRequest>([](auto& m) {
         // Eleven fields come from the body; the other nine stay at their defaults and are still
         // printed. The key "unknown" leaves no trace in the request and does not make it fail.
         m.set_name("corp");
         m.set_vendor(ld::ad);
         m.set_start_tls("false");
         m.set_connection_url("ldap://dir");
         m.set_users_dn("ou=u");
         m.set_bind_dn("cn=admin");
         m.set_bind_credential("pw");
         m.set_user_object_classes("person");
         m.set_edit_mode("READ_ONLY");
         m.set_enabled(true);
         m.set_user_ldap_filter("(uid=*)");
       })},
      {"POST", "/ldap", R"({"vendor":1})", "CreateLdap", "/ldap",
       JsonOf<ld::CreateLdapRequest>([](auto& m) { m.set_vendor(ld::ad); })},
      {"POST", "/ldap", R"({"vendor":7})", "CreateLdap", "/ldap",
       JsonOf<ld::CreateLdapRequest>([](auto& m) { m.set_vendor(static_cast<ld::LdapVendor>(7)); })},
      {"POST", "/testLdapConnection",
       R"({"connectionUrl":"ldap://dir","action":"testConnection","use_truststore_spi":"never","componentId":"c"})",
       "TestLdapConnection", "/testLdapConnection",
       R"({"connectionUrl":"ldap://dir","bindDn":"","bindCredential":"","connectionTimeout":"",)"
       R"("action":"testConnection","startTls":"","useTruststoreSpi":"never","componentId":"c"})"},
      {"POST", "/testLdapAuthentication", R"({"bindDn":"cn=a","bind_credential":"pw","connectionTimeout":"5000"})",
       "TestLdapAuthentication", "/testLdapAuthentication",
       R"({"bindDn":"cn=a","bindCredential":"pw","connectionUrl":"","connectionTimeout":"5000",)"
       R"("action":"","startTls":"","useTruststoreSpi":"","componentId":""})"},
      // Body, then path: the path's id wins.
      {"PUT", "/ldaps/A?id=C", R"({"id":"B","name":"n"})", "UpdateLdap", "/ldaps/{id}",
       JsonOf<ld::UpdateLdapRequest>([](auto& m) {
         // Three ids compete here: A in the path, B in the body and C in the query. A replaces B
         // and C is not read, while the name from the body survives.
         m.set_id("A");
         m.set_name("n");
       })},
      {"DELETE", "/ldaps/L", "not JSON", "DeleteLdap", "/ldaps/{id}", R"({"id":"L"})"},
      {"GET", "/ldaps/L/group", "", "GetLdapGroup", "/ldaps/{id}/group", R"({"id":"L"})"},
      {"POST", "/ldaps/L/group", R"({"id":"other","groupDn":"ou=g","group_name_ldap_attribute":"cn"})",
       "CreateLdapGroup", "/ldaps/{id}/group",
       R"({"id":"L","groupDn":"ou=g","groupObjectClasses":"","groupNameLdapAttribute":"cn"})"},
      {"PUT", "/ldaps/L/group/G", R"({"ldapId":"X","id":"Y","groupObjectClasses":"groupOfNames"})",
       "UpdateLdapGroup", "/ldaps/{ldap_id}/group/{id}",
       R"({"ldapId":"L","id":"G","groupDn":"","groupObjectClasses":"groupOfNames","groupNameLdapAttribute":""})"},
      {"DELETE", "/ldaps/L/group/G", "", "DeleteLdapGroup", "/ldaps/{ldap_id}/group/{id}",
       R"({"ldapId":"L","id":"G"})"},
      {"GET", "/ldaps/L/group/G/sync?ldap_id=x", "", "SyncLdapGroups", "/ldaps/{ldap_id}/group/{id}/sync",
       R"({"ldapId":"L","id":"G"})"},
  };
  // Counts by method name, so the four CreateLdap rows fill one entry and the sixteen rows give
  // thirteen.
  std::map<std::string, int> reached;
  for (const Case& c : cases) {
    const std::string target = std::string(kPrefix) + c.path;
    SCOPED_TRACE(std::string(c.verb) + " " + target + " " + c.body);
    // Lookup takes the bare path, while Serve below gets the target with its query. Without a '?',
    // find returns npos and substr keeps the whole text.
    auto found = Lookup(c.verb, target.substr(0, target.find('?')));
    // Stops the test on a missing route, because the next lines dereference the result.
    ASSERT_TRUE(found);
    EXPECT_EQ(found->full_method, std::string("/v1alpha2.ldap.Ldap/") + c.method);
    EXPECT_EQ(found->path_template, std::string(kPrefix) + c.template_);

    // Drops the calls of the previous row, so index 0 below is the call of this one.
    calls_.clear();
    http::Response r = Serve(c.verb, target, c.body);
    EXPECT_EQ(r.status, 200) << r.body;
    // Reading calls_[0] needs exactly one call. A row that fails here is reported and skipped, the
    // remaining rows still run, and its method goes uncounted in `reached`.
    if (calls_.size() != 1) {
      ADD_FAILURE() << calls_.size() << " calls";
      continue;
    }
    EXPECT_EQ(calls_[0].method, c.method);
    EXPECT_EQ(calls_[0].request_json, c.request);
    ++reached[c.method];
  }
  // Holds the table to the whole service: removing the last row of a method fails here even if the
  // other rows pass.
  EXPECT_EQ(reached.size(), 13u);
}

// Covers wrong enum names, a body that is an array, values of the wrong type, plain text and
// cut-off JSON. An undeclared vendor number such as 7 is accepted in the test above, but an
// undeclared name has no number to keep and is refused. The DELETE row above gets through with
// "not JSON" because its route takes no body.
TEST_F(LdapRoutes, UndecodableBodiesAnswer400WithoutCallingTheMethod) {
  struct Case {
    const char* verb;
    const char* path;
    const char* body;
  } cases[] = {
      {"POST", "/ldap", R"({"vendor":"AD"})"},  // a name outside the table
      {"POST", "/ldap", R"({"vendor":"microsoft"})"},
      {"POST", "/ldap", "[]"},
      {"POST", "/testLdapConnection", R"({"connectionUrl":5})"},
      {"PUT", "/ldaps/A", R"({"enabled":"yes"})"},
      {"POST", "/ldaps/L/group", "not JSON"},
      {"PUT", "/ldaps/L/group/G", R"({"id":)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + " " + c.path + " " + c.body);
    calls_.clear();
    http::Response r = Serve(c.verb, std::string(kPrefix) + c.path, c.body);
    EXPECT_EQ(r.status, 400);
    // Code 3 is the gRPC status INVALID_ARGUMENT, which the gateway answers as HTTP 400.
    EXPECT_TRUE(r.body.starts_with(R"({"code":3,)")) << r.body;
    EXPECT_NE(ErrorMessage(r), "");
    // A refused body must stop before the method, so no handler sees a half-filled request.
    EXPECT_TRUE(calls_.empty());
  }
}

TEST_F(LdapRoutes, MethodErrorsAndPathsWithoutARoute) {
  // A text in the shape the validation produces, with its cause. It has to reach the client
  // unchanged, including the "|" and the colons.
  const std::string text =
      "invalid SyncUsersRequest.Id: value must be a valid UUID | caused by: invalid uuid format";
  // From here until the reset, the method that is reached answers this error instead of a
  // response.
  fail_with_ = rpc::StatusError(rpc::Code::kInvalidArgument, text);
  http::Response r = Serve("GET", std::string(kPrefix) + "/ldaps/x/sync");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.body.starts_with(R"({"code":3,)")) << r.body;
  EXPECT_EQ(ErrorMessage(r), text);
  // Has to come before the loop below: with the error still set, a path that wrongly matched a
  // route would also answer something other than 200 and pass unnoticed.
  fail_with_.reset();

  calls_.clear();
  // Near misses of real routes: the plural path for creating, the singular one for reading, a
  // single group that can be changed or deleted but not read, a path in the wrong case, an extra
  // segment, and a verb no route uses.
  struct {
    const char* verb;
    const char* path;
  } none[] = {
      {"POST", "/ldaps"},        {"GET", "/ldaps/L/group/G"},   {"GET", "/ldap"},
      {"PUT", "/ldap"},          {"DELETE", "/ldaps"},          {"GET", "/testLdapConnection"},
      {"POST", "/testldapconnection"}, {"GET", "/ldaps/L/sync/x"}, {"POST", "/ldaps/L/group/G"},
      {"PATCH", "/ldaps/L"},
  };
  for (const auto& c : none) {
    SCOPED_TRACE(std::string(c.verb) + " " + c.path);
    EXPECT_FALSE(Lookup(c.verb, std::string(kPrefix) + c.path));
    // Asks for any status but 200 and leaves open which one the gateway chooses for an unknown
    // path or a wrong verb.
    EXPECT_NE(Serve(c.verb, std::string(kPrefix) + c.path).status, 200);
  }
  EXPECT_TRUE(calls_.empty());
}

// ---------------------------------------------------------------------------
// JSON forms

TEST(LdapJson, ResponsesWriteEveryFieldUnderItsJsonName) {
  struct Case {
    const char* name;
    // A factory rather than a message, because the rows hold different message types behind the
    // common base class.
    std::function<std::unique_ptr<google::protobuf::Message>()> make;
    const char* json;
  };
  const Case cases[] = {
      {"a disabled federation keeps enabled false", [] { return std::make_unique<ld::GetLdapResponse>(); },
       R"({"id":"","name":"","vendor":"other","startTls":"","connectionUrl":"","usersDn":"","bindDn":"",)"
       R"("bindCredential":"","userObjectClasses":"","usernameLdapAttribute":"","fullSyncPeriod":"",)"
       R"("rdnLdapAttribute":"","uuidLdapAttribute":"","editMode":"","readTimeout":"","firstName":"",)"
       R"("lastName":"","email":"","enabled":false,"username":"","userLdapFilter":""})"},
      {"list with the vendor as text",
       [] {
         // The vendor here is a text field, so "ad" is written as it was set and not looked up in
         // the enumeration.
         auto m = std::make_unique<ld::ListLdapsResponse>();
         auto* item = m->add_items();
         item->set_id("1");
         item->set_name("corp");
         item->set_vendor("ad");
         item->set_enabled(true);
         return m;
       },
       R"({"items":[{"id":"1","name":"corp","vendor":"ad","enabled":true}]})"},
      {"empty list", [] { return std::make_unique<ld::ListLdapsResponse>(); }, R"({"items":[]})"},
      {"user sync", [] {
         // Sets two of the six fields. The other counts must still appear as 0, and 32-bit counts
         // are written as JSON numbers, not as quoted text.
         auto m = std::make_unique<ld::SyncUsersResponse>();
         m->set_added(3);
         m->set_status("3 imported users");
         return m;
       },
       R"({"ignored":false,"added":3,"updated":0,"removed":0,"failed":0,"status":"3 imported users"})"},
      {"group sync", [] { return std::make_unique<ld::SyncLdapGroupsResponse>(); },
       R"({"ignored":false,"added":0,"updated":0,"removed":0,"failed":0,"status":""})"},
      {"group mapper", [] { return std::make_unique<ld::GetLdapGroupResponse>(); },
       R"({"id":"","groupDn":"","groupObjectClasses":"","groupNameLdapAttribute":""})"},
      {"create", [] { return std::make_unique<ld::CreateLdapResponse>(); }, R"({"id":""})"},
      {"create group", [] { return std::make_unique<ld::CreateLdapGroupResponse>(); }, R"({"id":""})"},
      {"connection test", [] { return std::make_unique<ld::TestLdapConnectionResponse>(); }, "{}"},
      {"delete group", [] { return std::make_unique<ld::DeleteLdapGroupResponse>(); }, "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MessageJson(*c.make()), c.json);
  }
}

// The three numberings of the setting on the wire: the same value under
// different field numbers.
TEST(LdapWire, TheSameFieldUnderItsNumbers) {
  // The first byte is the field number shifted left by three, plus 2 for a length-prefixed value:
  // 6 * 8 + 2 = 50, or 0x32. The second byte is the length, 1, and then comes the text. Unset
  // fields write nothing, so these three bytes are the whole message.
  ld::CreateLdapRequest create;
  create.set_bind_dn("b");
  // The literal is split before the b because a hex escape takes as many digits as follow: "\x01b"
  // would be read as the single character 0x1b.
  EXPECT_EQ(create.SerializeAsString(), std::string("\x32\x01" "b", 3));  // field 6
  ld::UpdateLdapRequest update;
  update.set_bind_dn("b");
  // The id takes number 1 in the update, which moves bind_dn up by one: 7 * 8 + 2 = 58, or 0x3a.
  EXPECT_EQ(update.SerializeAsString(), std::string("\x3a\x01" "b", 3));  // field 7
  ld::TestLdapConnectionRequest connection;
  connection.set_bind_dn("b");
  // 2 * 8 + 2 = 18, or 0x12. Bytes of a create request read as this message would put the value
  // under another field or none.
  EXPECT_EQ(connection.SerializeAsString(), std::string("\x12\x01" "b", 3));  // field 2
  ld::TestLdapAuthenticationRequest authentication;
  authentication.set_bind_dn("b");
  // 1 * 8 + 2 = 10, or 0x0a, since bind_dn leads the authentication test.
  EXPECT_EQ(authentication.SerializeAsString(), std::string("\x0a\x01" "b", 3));  // field 1
}

}  // namespace
}  // namespace orvane::ldap_schema_test
