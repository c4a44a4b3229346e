// What the API schema tests share: the descriptor read-outs they compare with
// their tables, and a gateway serving every method of one service in process
// where each method records the request it was given.
//
//   class GroupRoutes : public testsupport::GatewayRoutesTest {
//    protected:
//     GroupRoutes() : GatewayRoutesTest("v1alpha1.group.Group", {.content_type = "text/plain"}) {}
//   };
//   TEST_F(GroupRoutes, X) {
//     http::Response r = Serve("GET", "/apis/orvane.io/v1alpha1/groups?page=1");
//     ASSERT_EQ(calls_.size(), 1u);   // calls_[0].method, .request_json (protojson)
//   }
//
// The header stays light: protobuf, the gateway and JSON are only declared
// here; the tests include the generated headers they check.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/http/message.h"

namespace google::protobuf {
class Descriptor;
class EnumDescriptor;
class Message;
class MethodDescriptor;
class ServiceDescriptor;
}  // namespace google::protobuf

namespace google::api {
class HttpRule;
}  // namespace google::api

namespace orvane {
class Context;
namespace gateway {
class ServeMux;
}  // namespace gateway
namespace rpc {
class MethodTable;
}  // namespace rpc
}  // namespace orvane

namespace orvane::testsupport {

// The service of the generated pool by full name ("v1alpha1.group.Group"),
// nullptr when unknown.
const google::protobuf::ServiceDescriptor* FindService(std::string_view full_name);

// A message's fields as "name=number:type" separated by spaces, "[]" marking
// a repeated field and "map<K,V>" a map; message and enumeration types by
// their short names, scalars by their type names ("string", "int32").
std::string FieldSignature(const google::protobuf::Descriptor* d);

// Each value of an enumeration as "NAME=number" in declaration order.
std::vector<std::string> EnumTable(const google::protobuf::EnumDescriptor* e);

// The verb ("GET", ..., "?" for none or custom) and the path of an HTTP rule.
std::string HttpVerb(const google::api::HttpRule& rule);
std::string HttpPath(const google::api::HttpRule& rule);

// One method of a service as a schema test expects it: its name, HTTP verb,
// path after the API prefix, and body binding ("*" or "").
struct UnaryRoute {
  const char* method;
  const char* verb;
  const char* path;
  const char* body;
};

// Checks that `sd` declares exactly `routes`, in their order: unary methods
// of messages <package>.<Method>Request and <package>.<Method>Response, each
// with one HTTP rule of the given verb, `prefix` + path and body, no response
// body and no additional bindings.
void ExpectUnaryRoutes(const google::protobuf::ServiceDescriptor* sd, const std::string& package,
                       const std::string& prefix, const std::vector<UnaryRoute>& routes);

// The message as the gateway writes it (protojson); a failure to marshal is
// a test failure and gives "".
std::string MessageJson(const google::protobuf::Message& m);

// The "message" member of a gateway error body, or "<no message> <body>".
std::string ErrorMessage(const http::Response& r);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The gateway's routes over in-process method tables, fed with requests
// built as a client sends them (loopback peer, given Content-Type).
class InProcessGateway {
 public:
  // With `forward_location`, a method's "location" response header becomes
  // a 302 redirect, as the API server's gateway does.
  explicit InProcessGateway(bool forward_location = false);
  ~InProcessGateway();
  InProcessGateway(const InProcessGateway&) = delete;
  InProcessGateway& operator=(const InProcessGateway&) = delete;

  Result<void> Register(std::string_view service, std::shared_ptr<const rpc::MethodTable> methods);

  // Serves one request; `target` is the path with its query string. The
  // headers are set after Content-Type, so they may replace it.
  http::Response Serve(const std::string& verb, const std::string& target, const std::string& body = "",
                       const std::string& content_type = "application/json", const HeaderList& headers = {}) const;

  struct RouteMatch {
    std::string full_method;
    std::string path_template;
  };
  std::optional<RouteMatch> Lookup(std::string_view verb, std::string_view path) const;

 private:
  std::unique_ptr<gateway::ServeMux> mux_;
};

// One call a recording method received: its name ("ListGroups"), the request
// as protojson, and the first "authorization" metadata value ("" if none).
struct RecordedCall {
  std::string method;
  std::string request_json;
  std::string authorization;
};

struct GatewayRoutesOptions {
  std::string content_type = "application/json";  // of every request Serve sends
  bool forward_location = false;                   // see InProcessGateway
};

// Every method of one service served through the gateway in process. Each
// method records its call, then fails with `fail_with_` when set, else
// answers Reply(), else an empty response message.
class GatewayRoutesTest : public ::testing::Test {
 protected:
  using Options = GatewayRoutesOptions;
  explicit GatewayRoutesTest(std::string service, Options options = {});
  ~GatewayRoutesTest() override;

  void SetUp() override;

  // A method's answer when it does not fail; nullptr for the empty message.
  // Runs on the calling thread with the call's context (headers may be set).
  virtual std::unique_ptr<google::protobuf::Message> Reply(const Context& ctx,
                                                           const google::protobuf::MethodDescriptor& method);

  http::Response Serve(const std::string& verb, const std::string& target, const std::string& body = "",
                       const HeaderList& headers = {});
  std::optional<InProcessGateway::RouteMatch> Lookup(std::string_view verb, std::string_view path) const;

  std::vector<RecordedCall> calls_;
  std::optional<Error> fail_with_;

 private:
  std::string service_;
  Options options_;
  InProcessGateway gateway_;
};

}  // namespace orvane::testsupport
