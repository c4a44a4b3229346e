/*
 * Reads protobuf descriptors back as short strings that tests compare with their tables, and runs
 * HTTP requests through a gateway mux inside the test process. GatewayRoutesTest ties the two
 * together: SetUp looks the service up by name, adds a recording handler for each of its methods
 * to a MethodTable and registers that with its InProcessGateway. Serve then builds a request, the
 * mux routes it to a handler, and the handler's record lands in calls_ while the reply comes back
 * as an http::Response.
 */
#include "test/support/schema_test_support.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <nlohmann/json.hpp>

#include "google/api/annotations.pb.h"
#include "pkg/gateway/mux.h"
#include "pkg/http/reply_capture_test_support.h"
#include "pkg/protojson/protojson.h"
#include "pkg/rpc/call.h"
#include "pkg/rpc/method_table.h"

namespace orvane::testsupport {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// The generated pool knows the protos whose generated code is linked into the test binary, so a
// correct name still gives nullptr when that code is missing from the link.
const google::protobuf::ServiceDescriptor* FindService(std::string_view full_name) {
  return google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(std::string(full_name));
}

namespace {

// Message and enumeration types are tried first because type_name() would give just "message" or
// "enum" for them.
std::string TypeOf(const FieldDescriptor* f) {
  if (f->message_type() != nullptr) return f->message_type()->name();
  if (f->enum_type() != nullptr) return f->enum_type()->name();
  return f->type_name();
}

}  // namespace

// Fields come in declaration order, not by number. A string `name` = 1, a repeated int32 `ids` = 2
// and a map `tags` = 3 from string to a message Tag give "name=1:string ids=2:[]int32
// tags=3:map<string,Tag>".
std::string FieldSignature(const Descriptor* d) {
  std::string out;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (!out.empty()) out += ' ';
    out += f->name() + "=" + std::to_string(f->number()) + ":";
    // Tested before is_repeated(), as a map is also a repeated field of a synthesized entry
    // message and would otherwise print as "[]" with that entry's name.
    if (f->is_map()) {
      const Descriptor* entry = f->message_type();
      out += std::string("map<") + entry->map_key()->type_name() + "," + TypeOf(entry->map_value()) + ">";
      continue;
    }
    if (f->is_repeated()) out += "[]";
    out += TypeOf(f);
  }
  return out;
}

std::vector<std::string> EnumTable(const google::protobuf::EnumDescriptor* e) {
  std::vector<std::string> out;
  for (int i = 0; i < e->value_count(); ++i) out.push_back(e->value(i)->name() + "=" + std::to_string(e->value(i)->number()));
  return out;
}

std::string HttpVerb(const google::api::HttpRule& rule) {
  switch (rule.pattern_case()) {
    case google::api::HttpRule::kGet: return "GET";
    case google::api::HttpRule::kPost: return "POST";
    case google::api::HttpRule::kPut: return "PUT";
    case google::api::HttpRule::kDelete: return "DELETE";
    case google::api::HttpRule::kPatch: return "PATCH";
    default: return "?";
  }
}

std::string HttpPath(const google::api::HttpRule& rule) {
  switch (rule.pattern_case()) {
    case google::api::HttpRule::kGet: return rule.get();
    case google::api::HttpRule::kPost: return rule.post();
    case google::api::HttpRule::kPut: return rule.put();
    case google::api::HttpRule::kDelete: return rule.delete_();
    case google::api::HttpRule::kPatch: return rule.patch();
    default: return "";
  }
}

// The ASSERT macros return from this function but not from its caller; a test that must not go on
// after a failure here has to check HasFatalFailure().
void ExpectUnaryRoutes(const google::protobuf::ServiceDescriptor* sd, const std::string& package,
                       const std::string& prefix, const std::vector<UnaryRoute>& routes) {
  ASSERT_NE(sd, nullptr);
  // The counts must agree before the loop, which indexes `routes` by method position. A method
  // inserted in the middle fails here instead of shifting every later comparison.
  ASSERT_EQ(sd->method_count(), static_cast<int>(routes.size()));
  for (int i = 0; i < sd->method_count(); ++i) {
    const auto* m = sd->method(i);
    const UnaryRoute& want = routes[static_cast<size_t>(i)];
    SCOPED_TRACE(m->name());
    EXPECT_EQ(m->name(), want.method);
    EXPECT_FALSE(m->client_streaming() || m->server_streaming());
    EXPECT_EQ(m->input_type()->full_name(), package + "." + std::string(m->name()) + "Request");
    EXPECT_EQ(m->output_type()->full_name(), package + "." + std::string(m->name()) + "Response");
    EXPECT_EQ(rpc::FullMethodName(m), "/" + std::string(sd->full_name()) + "/" + std::string(m->name()));
    // Without the annotation GetExtension would return an empty rule, and the checks below would
    // report a wrong verb and path rather than the missing rule.
    ASSERT_TRUE(m->options().HasExtension(google::api::http));
    const auto& rule = m->options().GetExtension(google::api::http);
    EXPECT_EQ(HttpVerb(rule), want.verb);
    EXPECT_EQ(HttpPath(rule), prefix + want.path);
    EXPECT_EQ(rule.body(), want.body);
    EXPECT_EQ(rule.response_body(), "");
    EXPECT_EQ(rule.additional_bindings_size(), 0);
  }
}

// EXPECT_TRUE rather than ASSERT_TRUE, since the fatal macros work only in functions that return
// void.
std::string MessageJson(const google::protobuf::Message& m) {
  auto json = protojson::Marshal(m);
  EXPECT_TRUE(json) << json.error().text();
  return json ? *json : "";
}

// Parsing runs with exceptions off: a body that is not JSON becomes a discarded value, fails
// is_object() and is shown in the fallback text.
std::string ErrorMessage(const http::Response& r) {
  auto body = nlohmann::json::parse(r.body, nullptr, false);
  if (!body.is_object() || !body.contains("message") || !body["message"].is_string()) return "<no message> " + r.body;
  return body["message"].get<std::string>();
}

// ---------------------------------------------------------------------------

namespace {

using http::testsupport::ReplyCapture;

gateway::MuxOptions MuxOptionsFor(bool forward_location) {
  gateway::MuxOptions o;
  if (forward_location) o.forward_response_options.push_back(gateway::ResponseHeaderLocation());
  return o;
}

}  // namespace

InProcessGateway::InProcessGateway(bool forward_location)
    : mux_(std::make_unique<gateway::ServeMux>(MuxOptionsFor(forward_location))) {}

// Defined here because destroying the unique_ptr needs the complete ServeMux, which the header
// only declares.
InProcessGateway::~InProcessGateway() = default;

Result<void> InProcessGateway::Register(std::string_view service, std::shared_ptr<const rpc::MethodTable> methods) {
  return mux_->RegisterInProcess(service, std::move(methods));
}

http::Response InProcessGateway::Serve(const std::string& verb, const std::string& target, const std::string& body,
                                       const std::string& content_type, const HeaderList& headers) const {
  http::Request req;
  req.method = verb;
  req.target = target;
  const auto q = target.find('?');
  // Cut at the first question mark: "/groups?q=a?b" has the path "/groups" and the query "q=a?b".
  // Without one, substr(0, npos) keeps the whole target as the path.
  req.path = target.substr(0, q);
  req.query = q == std::string::npos ? "" : target.substr(q + 1);
  req.body = body;
  req.headers.Set("Content-Type", content_type);
  for (const auto& [k, v] : headers) req.headers.Set(k, v);
  req.remote_address = "127.0.0.1:1000";
  ReplyCapture w;
  mux_->ServeHTTP(req, w);
  // The explicit move is needed: a member of a local object is not moved implicitly on return, so
  // the response would be copied.
  return std::move(w.response);
}

std::optional<InProcessGateway::RouteMatch> InProcessGateway::Lookup(std::string_view verb,
                                                                    std::string_view path) const {
  auto found = mux_->Lookup(verb, path);
  if (!found) return std::nullopt;
  return RouteMatch{found->full_method, found->path_template};
}

// ---------------------------------------------------------------------------

GatewayRoutesTest::GatewayRoutesTest(std::string service, Options options)
    : service_(std::move(service)), options_(std::move(options)), gateway_(options_.forward_location) {}

GatewayRoutesTest::~GatewayRoutesTest() = default;

// The default nullptr makes the handler in SetUp answer with an empty message of the method's
// output type.
std::unique_ptr<google::protobuf::Message> GatewayRoutesTest::Reply(const Context&,
                                                                    const google::protobuf::MethodDescriptor&) {
  return nullptr;
}

// A derived fixture that overrides SetUp has to call this one, or no route exists. The handlers
// capture `this` and so must not run after the fixture is gone.
void GatewayRoutesTest::SetUp() {
  auto table = std::make_shared<rpc::MethodTable>();
  const auto* sd = FindService(service_);
  ASSERT_NE(sd, nullptr) << service_;
  for (int i = 0; i < sd->method_count(); ++i) {
    const auto* m = sd->method(i);
    // The factory owns the prototype and keeps it for the life of the process, so the handler can
    // hold the bare pointer and call New() for each reply.
    const auto* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(m->output_type());
    ASSERT_TRUE(table->Add(rpc::FullMethodName(m), [this, m, prototype](const Context& ctx, const rpc::Message& req)
                                                        -> Result<rpc::MessagePtr> {
      auto json = protojson::Marshal(req);
      if (!json) return Fail(json.error());
      const auto& auth = rpc::IncomingMetadataOf(ctx).Get("authorization");
      // Recorded before fail_with_ is looked at, so a test of an error path still sees the request
      // that reached the method. fail_with_ is read at call time and can be set or cleared between
      // requests.
      calls_.push_back({m->name(), *json, auth.empty() ? "" : auth.front()});
      if (fail_with_) return Fail(*fail_with_);
      if (auto reply = Reply(ctx, *m)) return rpc::MessagePtr(std::move(reply));
      return rpc::MessagePtr(prototype->New());
    }));
  }
  ASSERT_TRUE(gateway_.Register(service_, table));
}

http::Response GatewayRoutesTest::Serve(const std::string& verb, const std::string& target, const std::string& body,
                                        const HeaderList& headers) {
  return gateway_.Serve(verb, target, body, options_.content_type, headers);
}

std::optional<InProcessGateway::RouteMatch> GatewayRoutesTest::Lookup(std::string_view verb,
                                                                     std::string_view path) const {
  return gateway_.Lookup(verb, path);
}

}  // namespace orvane::testsupport
