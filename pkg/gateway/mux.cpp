/*
 * Turns HTTP requests into gRPC method calls and writes the results back as JSON, raw bytes or a
 * status error. Registration compiles a service's HTTP rules into routes, kept per verb beside an
 * index whose numbers are positions in that verb's route list. ServeHTTP takes a request through
 * matching, metadata, binding, the invoker and the reply, leaving through WriteError when a step
 * before the reply's head fails. A method may instead stream an HttpBody over the same writer,
 * after which no second reply may follow. Routes and strict sets are read without a lock, so
 * registration must be finished before serving.
 */
#include "pkg/gateway/mux.h"

#include <cctype>
#include <cstdint>
#include <typeinfo>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "google/api/annotations.pb.h"
#include "google/api/httpbody.pb.h"
#include "pkg/base/gofmt.h"
#include "pkg/gateway/body_stream.h"
#include "pkg/gateway/field_values.h"
#include "pkg/gateway/header_rules.h"
#include "pkg/gateway/path_template.h"
#include "pkg/protojson/protojson.h"
#include "pkg/rpc/nul_text.h"
#include "pkg/rpc/status.h"

namespace orvane::gateway {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::MethodDescriptor;

// One HTTP rule of one method, so a method with additional bindings has several routes sharing an
// invoker. Routes are const once stored, which lets concurrent requests read them freely.
struct ServeMux::Route {
  std::string verb;
  PathTemplate path;
  const MethodDescriptor* method;
  std::string full_method;
  std::string body;           // "*", a field name, or empty
  std::string response_body;  // a field name, or empty
  // Fields the path or the body already fills; the query string is bound with this list as its
  // filter.
  std::vector<std::string> query_filter;
  bool reads_query = false;
  std::shared_ptr<Invoker> invoker;
  // The request message's prototype, looked up once rather than per request.
  const Message* request_prototype = nullptr;
  // Whether the whole response is an HttpBody that may stream (StreamsBody).
  bool streams_body = false;
};

namespace {

// Used for failures in the request itself: bad metadata, timeout, body, path value or query.
Error InvalidArgument(std::string text) { return rpc::StatusError(rpc::Code::kInvalidArgument, std::move(text)); }

// The body stream of one call, over the request's writer.
class WriterBodyStream final : public BodyStream {
 public:
  // Holds references only, so the request, the writer and the options must outlive the stream.
  // ServeHTTP keeps it on its own stack for the length of one Invoke.
  WriterBodyStream(const http::Request& request, http::ResponseWriter& writer,
                   const std::vector<ForwardResponseOption>& options)
      : request_(request), writer_(writer), options_(options) {}

  // Builds and sends the head once; a second call fails and sends nothing. If a forward option
  // fails, started_ is still false and the writer untouched, so ServeHTTP can still send a full
  // error reply.
  Result<void> Start(std::string_view content_type, const Metadata& header) override {
    if (started_) return Fail("the response has started");
    // The head a returned HttpBody would get.
    http::Response response;
    AddResponseMetadataHeaders(header, response.headers);
    response.headers.Set("content-type", std::string(content_type));
    // The options expect a response message, but the bytes don't exist yet: they get an HttpBody
    // with the content type and empty data.
    google::api::HttpBody shown;
    shown.set_content_type(std::string(content_type));
    for (const auto& option : options_) {
      if (auto ok = option(request_, response, shown); !ok) return ok;
    }
    // Erased after the options have run, so none of them can leave framing behind: the length of a
    // streamed body is unknown here, and this stream sends no trailers.
    response.headers.Erase("Content-Length");
    response.headers.Erase("Transfer-Encoding");
    response.headers.Erase("Trailer");
    // Set before the head is written, not after: even a failed write has used the writer, and
    // ServeHTTP must then not try to send an error reply over it.
    started_ = true;
    if (!writer_.WriteHeader(response.status, response.headers)) {
      return Fail(rpc::StatusError(rpc::Code::kCanceled, "the client is gone"));
    }
    return Ok();
  }
  // Bytes before a successful Start are refused with false, since they would precede the head.
  bool Write(std::string_view bytes) override { return started_ && writer_.Write(bytes); }
  // Does nothing before the head is out, so ServeHTTP can call it for any exception without
  // spoiling a writer that may still carry a normal reply.
  void Abort() override {
    if (started_) writer_.Abort();
  }
  bool started() const override { return started_; }

 private:
  const http::Request& request_;
  http::ResponseWriter& writer_;
  const std::vector<ForwardResponseOption>& options_;
  bool started_ = false;
};

// A route whose whole response is an HttpBody may stream it.
bool StreamsBody(const MethodDescriptor* method, const std::string& response_body) {
  // With a response_body the reply is one field of the response, known only once the method
  // returns, so such a route never streams, even if that field is an HttpBody.
  return response_body.empty() && method->output_type()->full_name() == google::api::HttpBody::descriptor()->full_name();
}

// Looks for the raw byte and its escaped form. "a%00b" is caught; "a%2500b" is not, as it decodes
// to the plain text "a%00b".
bool HoldsEncodedNul(std::string_view text) {
  return text.find('\0') != std::string_view::npos || text.find("%00") != std::string_view::npos;
}

// "path" or "query" when that part of the request target holds NUL.
std::optional<std::string> NulInTarget(const http::Request& request) {
  const std::string_view target = request.target;
  const size_t q = target.find('?');
  // Without a '?' q is npos and substr takes the whole target. The path is tested first, so a
  // target with NUL in both parts is reported as "path".
  if (HoldsEncodedNul(target.substr(0, q)) || rpc::HoldsNul(request.path)) return "path";
  if ((q != std::string_view::npos && HoldsEncodedNul(target.substr(q + 1))) || HoldsEncodedNul(request.query)) {
    return "query";
  }
  return std::nullopt;
}

// The query string is read only when the request has fields that neither the
// path nor the body fill.
bool ReadsQuery(const MethodDescriptor* m, const std::string& body, const std::vector<std::string>& path_fields) {
  // With "*" the body stands for the whole request message, which leaves nothing for the query.
  if (body == "*") return false;
  const auto* d = m->input_type();
  for (int i = 0; i < d->field_count(); ++i) {
    const std::string& name = d->field(i)->name();
    if (name == body) continue;
    // Only whole top-level names count as filled. A path variable "role.name" does not cover the
    // field "role", so the query is still read for the other members of role.
    if (std::find(path_fields.begin(), path_fields.end(), name) != path_fields.end()) continue;
    return true;
  }
  return false;
}

constexpr std::string_view kTrailerPrefix = "Grpc-Trailer-";

// A client that says "TE: trailers" gets the call's trailer metadata as HTTP
// trailers; everyone else gets a plain, length-delimited reply.
bool AcceptsTrailers(const http::Request& request) {
  const auto* values = HeaderValues(request.headers, "te");
  if (values == nullptr) return false;
  for (const auto& te : *values) {
    std::string lower(te);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char above 127 may be.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A substring test, so a list such as "gzip, Trailers;q=0.5" is accepted as well.
    if (lower.find("trailers") != std::string::npos) return true;
  }
  return false;
}

// Appends the error body to `out`. Code 2 with the message "plain failure" and no details gives
// {"code":2,"message":"plain failure","details":[]}.
void AppendStatusJson(std::string& out, const rpc::Status& status) {
  out += "{\"code\":";
  out += std::to_string(static_cast<int>(status.code));
  out += ",\"message\":";
  protojson::AppendQuoted(out, status.message);
  out += ",\"details\":[";
  bool first = true;
  for (const auto& d : status.details) {
    google::protobuf::Any any;
    any.set_type_url(d.type_url);
    any.set_value(d.value);
    // Each detail is encoded into its own string, so one that can't be written as JSON is dropped
    // without leaving half its text in `out`. The comma follows `first`, not the position: if the
    // first of two details is dropped, the second still gets no leading comma.
    std::string one;
    if (!protojson::AppendMessage(one, any)) continue;
    if (!first) out += ',';
    first = false;
    out += one;
  }
  out += "]}";
}

}  // namespace

ForwardResponseOption ResponseHeaderLocation() {
  return [](const http::Request&, http::Response& response, const Message&) -> Result<void> {
    // The metadata headers must already be in the response when this runs; both places that run
    // the options add them first. A method thus redirects by sending the header metadata
    // "location".
    const auto* values = HeaderValues(response.headers, "grpc-metadata-location");
    if (values != nullptr && !values->empty()) {
      response.headers.Set("Location", values->front());
      response.status = 302;
    }
    return Ok();
  };
}

ServeMux::ServeMux(MuxOptions options) : options_(std::move(options)) {}
ServeMux::~ServeMux() = default;

// The name is compared with the descriptor's full name, such as "gatewaytest.Roles", and is not
// checked here: one that matches no service has no effect and raises no error.
void ServeMux::RejectUnknownBodyMembers(std::string_view service) { strict_services_.emplace(service); }

void ServeMux::RejectUnknownQueryParameters(std::string_view service) { strict_query_services_.emplace(service); }

// Works in two stages: all rules are parsed into `added` first, and the tables change only once
// every one is good. A failure therefore leaves the mux as it was.
Result<void> ServeMux::RegisterService(std::string_view service, std::shared_ptr<Invoker> invoker) {
  const auto* sd = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(std::string(service));
  if (sd == nullptr) return Fail(gofmt::Sprintf("service %s is not in the descriptor pool", service));
  std::vector<std::shared_ptr<const Route>> added;
  for (int i = 0; i < sd->method_count(); ++i) {
    const MethodDescriptor* m = sd->method(i);
    if (!m->options().HasExtension(google::api::http)) continue;
    const google::api::HttpRule& top = m->options().GetExtension(google::api::http);
    // A method's own rule comes first, then its additional bindings, one level deep; bindings
    // nested in those are not looked at.
    std::vector<const google::api::HttpRule*> rules = {&top};
    for (const auto& extra : top.additional_bindings()) rules.push_back(&extra);
    for (const google::api::HttpRule* rule : rules) {
      std::string verb, path;
      switch (rule->pattern_case()) {
        case google::api::HttpRule::kGet: verb = "GET", path = rule->get(); break;
        case google::api::HttpRule::kPut: verb = "PUT", path = rule->put(); break;
        case google::api::HttpRule::kPost: verb = "POST", path = rule->post(); break;
        case google::api::HttpRule::kDelete: verb = "DELETE", path = rule->delete_(); break;
        case google::api::HttpRule::kPatch: verb = "PATCH", path = rule->patch(); break;
        case google::api::HttpRule::kCustom: verb = rule->custom().kind(), path = rule->custom().path(); break;
        // This continues the loop over rules, so a rule without a pattern adds no route.
        default: continue;
      }
      auto tmpl = PathTemplate::Parse(path);
      if (!tmpl) return Fail(gofmt::Sprintf("%s: %s", rpc::FullMethodName(m), tmpl.error().text()));
      // Checked at registration so that ServeHTTP can look the body field up and use it without a
      // null test.
      if (!rule->body().empty() && rule->body() != "*" && m->input_type()->FindFieldByName(rule->body()) == nullptr) {
        return Fail(gofmt::Sprintf("%s: body field %q not in %s", rpc::FullMethodName(m), rule->body(),
                                   m->input_type()->full_name()));
      }
      // The values are given by position and must follow the order of Route's members. The filter
      // and reads_query start empty here and are filled below from the path template, which has
      // been moved into the route by then.
      auto route = std::make_shared<Route>(Route{verb, std::move(*tmpl), m, rpc::FullMethodName(m), rule->body(),
                                                 rule->response_body(), {}, false, invoker});
      route->query_filter = route->path.FieldPaths();
      if (!route->body.empty() && route->body != "*") route->query_filter.push_back(route->body);
      route->reads_query = ReadsQuery(m, route->body, route->path.FieldPaths());
      // The generated factory owns the prototype, so the route may keep the bare pointer.
      route->request_prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(m->input_type());
      route->streams_body = StreamsBody(m, route->response_body);
      added.push_back(std::move(route));
    }
  }
  // Each new route goes ahead of those its verb already has.
  std::set<std::string> verbs;
  for (auto& route : added) {
    // The verb is copied out before the route is moved into the list two lines down.
    verbs.insert(route->verb);
    auto& list = routes_[route->verb];
    // Going in at the front one by one reverses the order: rules A then B, added to a list holding
    // X, give B, A, X, and B is tried first.
    list.insert(list.begin(), std::move(route));
  }
  // Inserting at the front shifted the older routes' positions, so the index of each touched verb
  // is built anew over its whole list. A stale index would lead FirstMatch to the wrong routes.
  for (const auto& verb : verbs) {
    std::vector<const PathTemplate*> templates;
    for (const auto& r : routes_[verb]) templates.push_back(&r->path);
    indexes_[verb] = RouteIndex(templates);
  }
  return Ok();
}

template <class F>
const ServeMux::Route* ServeMux::FirstMatch(std::string_view verb, std::string_view path, F&& matches) const {
  // Both maps accept a string_view, so the lookup builds no string. A verb with no routes gives
  // null.
  auto routes = routes_.find(verb);
  auto index = indexes_.find(verb);
  if (routes == routes_.end() || index == indexes_.end()) return nullptr;
  // Kept from one request of this thread to the next: no allocation.
  thread_local std::vector<uint32_t> candidates;
  // The index only narrows the search: `matches` has the final say, and the first route it accepts
  // wins. As the list is shared by all calls on this thread, `matches` must not call FirstMatch
  // itself.
  index->second.Candidates(path, candidates);
  for (uint32_t i : candidates) {
    const Route* r = routes->second[i].get();
    if (matches(*r)) return r;
  }
  return nullptr;
}

Result<void> ServeMux::RegisterInProcess(std::string_view service, std::shared_ptr<const rpc::MethodTable> methods) {
  return RegisterService(service, InProcessInvoker(std::move(methods)));
}

Result<void> ServeMux::RegisterFromEndpoint(std::string_view service, const std::string& endpoint, LoopbackOptions options) {
  auto invoker = LoopbackInvoker(endpoint, std::move(options));
  // If the invoker can't be made, no route is added.
  if (!invoker) return Fail(invoker.error());
  return RegisterService(service, std::move(*invoker));
}

std::optional<ServeMux::RouteMatch> ServeMux::Lookup(std::string_view verb, std::string_view path) const {
  const Route* r = FirstMatch(verb, path, [&](const Route& route) { return route.path.Match(path).has_value(); });
  if (r == nullptr) return std::nullopt;
  return RouteMatch{r->full_method, r->path.text()};
}

http::Handler ServeMux::AsHandler() const {
  // The handler holds a bare `this`, so the mux must outlive it and stay where it is.
  return [this](const http::Request& request, http::ResponseWriter& writer) { ServeHTTP(request, writer); };
}

void ServeMux::WriteError(const http::Request& request, http::ResponseWriter& writer, const Error& error,
                          const Metadata& header) const {
  // Translation comes before the status is read, so a translator can change the code, and with it
  // the HTTP status, as well as the text.
  Error e = options_.translate_error ? options_.translate_error(request, error) : error;
  rpc::Status status = rpc::FromError(e);
  http::Response response;
  response.status = rpc::HTTPStatusFromCode(status.code);
  response.headers.Set("content-type", "application/json");
  if (status.code == rpc::Code::kUnauthenticated) response.headers.Set("www-authenticate", status.message);
  AddResponseMetadataHeaders(header, response.headers);
  // An error is one whole reply without trailers, so headers that announce other framing must not
  // go out with it.
  response.headers.Erase("Trailer");
  response.headers.Erase("Transfer-Encoding");
  AppendStatusJson(response.body, status);
  writer.Reply(std::move(response));
}

void ServeMux::ServeHTTP(const http::Request& request, http::ResponseWriter& writer) const {
  // NUL can reach a path or query value only as %00 or as the byte itself
  // (an escaped percent sign, %25, starts no escape): the raw target tells.
  if (auto where = NulInTarget(request)) return WriteError(request, writer, rpc::NulTextError(*where));
  std::string_view path = request.path;
  // A request may carry only its raw target; the path is then what precedes the '?', or all of it
  // when there is none.
  if (path.empty()) path = std::string_view(request.target).substr(0, request.target.find('?'));
  std::vector<std::pair<std::string, std::string>> bindings;
  const Route* route = FirstMatch(request.method, path, [&](const Route& r) {
    auto m = r.path.Match(path);
    // Keeps the variables found by the match that decides the route, so the path needn't be
    // matched again for binding.
    if (m) bindings = std::move(*m);
    return m.has_value();
  });
  if (route == nullptr) {
    // Reached only on a miss: a linear search of the other verbs tells a known path asked with the
    // wrong verb from an unknown path.
    for (const auto& [verb, list] : routes_) {
      if (verb == request.method) continue;
      for (const auto& r : list) {
        if (r->path.Match(path)) {
          WriteError(request, writer, rpc::StatusError(rpc::Code::kUnimplemented, "Method Not Allowed"));
          return;
        }
      }
    }
    WriteError(request, writer, rpc::StatusError(rpc::Code::kNotFound, "Not Found"));
    return;
  }

  // Headers to metadata, and the call's time limit.
  Metadata server_set;
  if (options_.set_headers) options_.set_headers(request, server_set);
  auto md = IncomingMetadataFromHeaders(request, options_.log_error, options_.forwarded_headers, &server_set);
  if (!md) return WriteError(request, writer, InvalidArgument(md.error().text()));
  auto timeout = GrpcTimeout(request);
  if (!timeout) return WriteError(request, writer, InvalidArgument(timeout.error().text()));

  // The request message: body, then path variables, then the query string.
  std::unique_ptr<Message> req(route->request_prototype->New());
  if (!route->body.empty()) {
    Result<void> decoded;
    protojson::UnmarshalOptions decode;
    decode.reject_unknown_members = strict_services_.contains(route->method->service()->full_name());
    // Without a bound on values, the text is still counted: its nesting is
    // bounded whatever the options say.
    decode.max_values = options_.max_json_values > 0 ? options_.max_json_values : SIZE_MAX;
    if (route->body == "*") {
      decoded = protojson::Unmarshal(request.body, req.get(), decode);
    } else {
      const FieldDescriptor* f = req->GetDescriptor()->FindFieldByName(route->body);
      // A body for a single message field is decoded straight into that field.
      if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && !f->is_repeated()) {
        // A scalar or repeated field has no message to decode into, so the body is wrapped as a
        // member: 5 for the field "count" becomes {"count":5}. A blank body is skipped, as
        // wrapping it would give invalid JSON, and the field stays unset.
        decoded = protojson::Unmarshal(request.body, req->GetReflection()->MutableMessage(req.get(), f), decode);
      } else if (request.body.find_first_not_of(" \t\r\n") != std::string::npos) {
        decoded = protojson::Unmarshal("{\"" + f->name() + "\":" + request.body + "}", req.get(), decode);
      }
    }
    if (!decoded) return WriteError(request, writer, InvalidArgument(decoded.error().text()));
  }
  for (const auto& [field, value] : bindings) {
    if (auto ok = PopulateFieldFromPath(req.get(), field, value); !ok) {
      return WriteError(request, writer,
                        InvalidArgument(gofmt::Sprintf("type mismatch, parameter: %s, error: %v", field, ok.error())));
    }
  }
  if (route->reads_query) {
    // The raw target serves as a fallback when the parsed query is empty but a '?' is present.
    auto values = ParseQuery(request.query.empty() && request.target.find('?') != std::string::npos
                                 ? std::string_view(request.target).substr(request.target.find('?') + 1)
                                 : std::string_view(request.query));
    if (!values) return WriteError(request, writer, InvalidArgument(values.error().text()));
    // Names are checked before any value is bound, so an unknown one is refused rather than merely
    // logged.
    if (strict_query_services_.contains(route->method->service()->full_name())) {
      if (auto ok = CheckQueryParameterNames(req->GetDescriptor(), *values); !ok) {
        return WriteError(request, writer, InvalidArgument(ok.error().text()));
      }
    }
    if (auto ok = PopulateQueryParameters(req.get(), *values, route->query_filter, options_.log_info); !ok) {
      return WriteError(request, writer, InvalidArgument(ok.error().text()));
    }
  }

  // The body's texts, and the path and query values as bound, before the
  // method runs (also for methods called in process, which no interceptor
  // sees).
  if (auto where = rpc::FindNulText(*req)) return WriteError(request, writer, rpc::NulTextError(*where));

  CallRequest call;
  call.method = route->method;
  call.full_method = route->full_method;
  // A borrowed pointer: `req` stays owned here and outlives the Invoke below.
  call.request = req.get();
  call.metadata = std::move(*md);
  call.peer = request.remote_address;
  call.timeout = *timeout;
  std::optional<WriterBodyStream> stream;
  if (route->streams_body) {
    stream.emplace(request, writer, options_.forward_response_options);
    // The context carries a pointer to the local stream, so a method must not use it after Invoke
    // has returned.
    call.ctx = WithBodyStream(call.ctx, &*stream);
  }
  CallOutcome outcome;
  try {
    outcome = route->invoker->Invoke(std::move(call));
  } catch (...) {
    // A method that throws midway must not leave a body that looks whole.
    if (stream) stream->Abort();
    throw;
  }
  // Once the stream has started, any message the method returns is ignored, along with its header
  // and trailer metadata.
  if (stream && stream->started()) {
    // The head is out: an error can only cut the body short.
    if (!outcome.response) stream->Abort();
    return;
  }
  if (!outcome.response) return WriteError(request, writer, outcome.response.error(), outcome.header);
  // Success with a null message is answered as an internal error; the dereference below relies on
  // this test.
  if (!*outcome.response) {
    return WriteError(request, writer, rpc::StatusError(rpc::Code::kInternal, "handler returned no response"), outcome.header);
  }
  const Message& resp = **outcome.response;

  http::Response response;
  AddResponseMetadataHeaders(outcome.header, response.headers);
  const Message* body_message = &resp;
  const FieldDescriptor* body_field = nullptr;
  // Two cases follow. A single message field becomes the body message, and body_field is cleared
  // so that it is encoded like a whole response; a scalar or repeated field keeps body_field set
  // and is written as a bare value.
  if (!route->response_body.empty()) {
    body_field = resp.GetDescriptor()->FindFieldByName(route->response_body);
    if (body_field && body_field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && !body_field->is_repeated()) {
      body_message = &resp.GetReflection()->GetMessage(resp, body_field);
      body_field = nullptr;
    }
  }
  // HttpBody is a final class: its type is told by a type comparison, which
  // costs less than a dynamic_cast on every reply.
  const auto* http_body = typeid(*body_message) == typeid(google::api::HttpBody)
                              ? static_cast<const google::api::HttpBody*>(body_message)
                              : nullptr;
  const bool send_trailers = AcceptsTrailers(request);
  http::Headers trailers;
  if (send_trailers) {
    for (const auto& [key, values] : outcome.trailer.map()) {
      std::string name = CanonicalHeaderKey(std::string(kTrailerPrefix) + key);
      // Names must be announced in the head, while the values wait until after the body. The key
      // "x-cost" is announced as Grpc-Trailer-X-Cost, once however many values it has.
      response.headers.Append("Trailer", name);
      for (const auto& v : values) trailers.Append(name, v);
    }
    response.headers.Set("Transfer-Encoding", "chunked");
  }
  // Header names are held in lower case; given so, they need no copy to be lowered.
  response.headers.Set("content-type", http_body ? http_body->content_type() : "application/json");
  // Options see the whole response message, even when only one of its fields is sent. Nothing has
  // been written yet, so a failing option can still be answered with a full error reply.
  for (const auto& option : options_.forward_response_options) {
    if (auto ok = option(request, response, resp); !ok) return WriteError(request, writer, ok.error(), outcome.header);
  }
  if (http_body) {
    response.body = http_body->data();
  } else if (body_field) {
    // A scalar or repeated response field: its JSON value alone.
    if (auto ok = protojson::AppendField(response.body, resp, body_field); !ok) {
      return WriteError(request, writer, ok.error(), outcome.header);
    }
  } else {
    auto json = protojson::Marshal(*body_message);
    if (!json) return WriteError(request, writer, json.error(), outcome.header);
    response.body = std::move(*json);
  }
  if (!send_trailers) {
    writer.Reply(std::move(response));
    return;
  }
  // Trailers need a chunked body: head, body, then the fields with the last chunk.
  response.headers.Erase("Content-Length");
  // From here on a failed write means the head may be out, so the call just ends: no error reply
  // could follow.
  if (!writer.WriteHeader(response.status, response.headers)) return;
  if (!writer.Write(response.body)) return;
  writer.WriteTrailers(trailers);
}

}  // namespace orvane::gateway
