#include "tools/api_reference/reference.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <tuple>

#include <google/protobuf/descriptor.h>

#include "google/api/annotations.pb.h"
#include "internal/apiserver/direct_call_permissions.h"
#include "internal/apiserver/handler_permissions.h"
#include "internal/apiserver/middleware/route_permissions.h"

namespace orvane::api_reference {
namespace {

namespace pb = google::protobuf;

struct Route {
  std::string verb;
  std::string path;
  std::string body;          // the rule's body: "", "*" or a field name
  std::string responseBody;  // the rule's response_body: "" or a field name
  const pb::MethodDescriptor* method = nullptr;
};

int VerbRank(std::string_view verb) {
  static constexpr std::string_view kOrder[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};
  for (size_t i = 0; i < std::size(kOrder); ++i) {
    if (kOrder[i] == verb) return static_cast<int>(i);
  }
  return static_cast<int>(std::size(kOrder));
}

// Routes sort by path, then by verb in the usual order, then by method name
// (two methods can share a path and verb only on different servers).
bool RouteBefore(const Route& a, const Route& b) {
  return std::make_tuple(a.path, VerbRank(a.verb), a.verb, a.method->full_name()) <
         std::make_tuple(b.path, VerbRank(b.verb), b.verb, b.method->full_name());
}

std::vector<Route> RoutesOf(const pb::MethodDescriptor* method) {
  std::vector<Route> out;
  if (!method->options().HasExtension(google::api::http)) return out;
  const google::api::HttpRule& top = method->options().GetExtension(google::api::http);
  std::vector<const google::api::HttpRule*> rules = {&top};
  for (const auto& extra : top.additional_bindings()) rules.push_back(&extra);
  for (const auto* rule : rules) {
    Route r;
    switch (rule->pattern_case()) {
      case google::api::HttpRule::kGet: r.verb = "GET", r.path = rule->get(); break;
      case google::api::HttpRule::kPut: r.verb = "PUT", r.path = rule->put(); break;
      case google::api::HttpRule::kPost: r.verb = "POST", r.path = rule->post(); break;
      case google::api::HttpRule::kDelete: r.verb = "DELETE", r.path = rule->delete_(); break;
      case google::api::HttpRule::kPatch: r.verb = "PATCH", r.path = rule->patch(); break;
      case google::api::HttpRule::kCustom: r.verb = rule->custom().kind(), r.path = rule->custom().path(); break;
      default: continue;
    }
    r.body = rule->body();
    r.responseBody = rule->response_body();
    r.method = method;
    out.push_back(std::move(r));
  }
  return out;
}

// "/pkg.Service/Method", as gRPC and the authorization checks name a method.
std::string FullMethod(const pb::MethodDescriptor* method) {
  return "/" + method->service()->full_name() + "/" + method->name();
}

std::string Code(std::string_view text) { return "`" + std::string(text) + "`"; }

// One comment as one table cell: white space runs become one space, and a
// "|" would end the cell.
std::string Cell(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

// A comment as Markdown paragraphs: the one space after "//" dropped,
// trailing space trimmed, blank lines kept as paragraph breaks.
std::string Block(std::string_view text) {
  std::string out;
  size_t from = 0;
  while (from <= text.size()) {
    size_t nl = text.find('\n', from);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(from, nl - from);
    if (line.starts_with(' ')) line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    out += line;
    out += '\n';
    from = nl + 1;
  }
  while (out.starts_with('\n')) out.erase(0, 1);
  while (out.ends_with("\n\n")) out.pop_back();
  if (out == "\n") out.clear();
  return out;
}

template <typename D>
std::string CommentOf(const D* d) {
  pb::SourceLocation loc;
  if (!d->GetSourceLocation(&loc)) return "";
  std::string text = loc.leading_comments;
  if (!loc.trailing_comments.empty()) {
    if (!text.empty() && !text.ends_with('\n')) text += '\n';
    text += loc.trailing_comments;
  }
  return text;
}

// The comment above a file's syntax statement: what the file is about.
std::string FileComment(const pb::FileDescriptor* file) {
  constexpr int kSyntaxField = 12;  // FileDescriptorProto.syntax
  pb::SourceLocation loc;
  if (!file->GetSourceLocation({kSyntaxField}, &loc)) return "";
  std::string text;
  for (const auto& detached : loc.leading_detached_comments) text += detached + "\n";
  text += loc.leading_comments;
  return text;
}

bool WellKnown(std::string_view fullName) { return fullName.starts_with("google.protobuf."); }

std::string TypeLink(const std::string& fullName) {
  if (WellKnown(fullName)) return Code(fullName);
  return "[" + Code(fullName) + "](#" + fullName + ")";
}

std::string ScalarOrLink(const pb::FieldDescriptor* f) {
  if (f->message_type() != nullptr) return TypeLink(f->message_type()->full_name());
  if (f->enum_type() != nullptr) return TypeLink(f->enum_type()->full_name());
  return Code(f->type_name());
}

std::string FieldType(const pb::FieldDescriptor* f) {
  if (f->is_map()) {
    const pb::Descriptor* entry = f->message_type();
    return "map of " + ScalarOrLink(entry->map_key()) + " to " + ScalarOrLink(entry->map_value());
  }
  std::string prefix = f->is_repeated() ? "repeated " : (f->has_optional_keyword() ? "optional " : "");
  return prefix + ScalarOrLink(f);
}

// The messages and enumerations the methods reach, by full name (map
// entries are shown as maps, well-known types by name only).
struct Reached {
  std::map<std::string, const pb::Descriptor*> messages;
  std::map<std::string, const pb::EnumDescriptor*> enums;

  void Add(const pb::Descriptor* m) {
    if (WellKnown(m->full_name())) return;
    if (!m->options().map_entry() && !messages.emplace(m->full_name(), m).second) return;
    for (int i = 0; i < m->field_count(); ++i) {
      const pb::FieldDescriptor* f = m->field(i);
      if (f->message_type() != nullptr) Add(f->message_type());
      if (f->enum_type() != nullptr && !WellKnown(f->enum_type()->full_name())) {
        enums.emplace(f->enum_type()->full_name(), f->enum_type());
      }
    }
  }
};

std::string Permissions(std::vector<std::string> perms) {
  std::sort(perms.begin(), perms.end());
  perms.erase(std::unique(perms.begin(), perms.end()), perms.end());
  std::string out = perms.size() == 1 ? "" : "one of ";
  for (size_t i = 0; i < perms.size(); ++i) out += (i ? ", " : "") + Code(perms[i]);
  return out;
}

// What a handler asks on a route the tables let through (its entry in the
// table the handlers take their checks from).
std::string HandlerText(const apiserver::HandlerPermissions& entry) {
  const std::vector<std::string> platform(entry.platform.begin(), entry.platform.end());
  const std::vector<std::string> anyRole(entry.anyRole.begin(), entry.anyRole.end());
  std::string out = "handler: ";
  if (!platform.empty()) out += Permissions(platform);
  if (!anyRole.empty()) out += (platform.empty() ? "" : ", or ") + Permissions(anyRole) + " through any role";
  return out;
}

constexpr std::string_view kIntakeToken = "the audit intake token";

std::string BodyText(const Route& r) {
  if (r.body.empty()) return "none";
  if (r.body == "*") return "the request message as JSON";
  return "the field " + Code(r.body) + " of the request, as JSON";
}

struct Section {
  const pb::ServiceDescriptor* service = nullptr;
  std::string intro;  // the service's comment, else its file's
};

std::string ServiceSections(const std::vector<Section>& sections, bool auditServer) {
  std::string out;
  for (const auto& s : sections) {
    out += "### " + Code(s.service->full_name()) + "\n\n";
    if (auto intro = Block(s.intro); !intro.empty()) out += intro + "\n";
    std::vector<Route> routes;
    std::vector<const pb::MethodDescriptor*> grpcOnly;
    for (int i = 0; i < s.service->method_count(); ++i) {
      auto r = RoutesOf(s.service->method(i));
      if (r.empty()) grpcOnly.push_back(s.service->method(i));
      routes.insert(routes.end(), r.begin(), r.end());
    }
    std::sort(routes.begin(), routes.end(), RouteBefore);
    for (const auto& r : routes) {
      const std::string full = FullMethod(r.method);
      out += "#### " + r.verb + " " + Code(r.path) + "\n\n";
      out += "- gRPC method: " + Code(r.method->service()->full_name() + "/" + r.method->name()) + "\n";
      out += "- Permission: " + (auditServer ? std::string(kIntakeToken) : RouteAccess(r.verb, r.path, full)) + "\n";
      out += "- Request: " + TypeLink(r.method->input_type()->full_name()) + "; body: " + BodyText(r) + "\n";
      out += "- Response: " + TypeLink(r.method->output_type()->full_name());
      if (!r.responseBody.empty()) out += " (its field " + Code(r.responseBody) + " is the body)";
      out += "\n";
      if (r.method->client_streaming() || r.method->server_streaming()) out += "- Streaming\n";
      if (auto c = Block(CommentOf(r.method)); !c.empty()) out += "\n" + c;
      out += "\n";
    }
    if (!grpcOnly.empty()) {
      std::sort(grpcOnly.begin(), grpcOnly.end(),
                [](const auto* a, const auto* b) { return a->name() < b->name(); });
      out += "#### gRPC only\n\n| gRPC method | Request | Response | Permission |\n|---|---|---|---|\n";
      for (const auto* m : grpcOnly) {
        out += "| " + Code(m->service()->full_name() + "/" + m->name()) + " | " + TypeLink(m->input_type()->full_name()) +
               " | " + TypeLink(m->output_type()->full_name()) + " | " +
               (auditServer ? std::string(kIntakeToken) : GrpcOnlyAccess(FullMethod(m))) + " |\n";
      }
      out += "\n";
    }
  }
  return out;
}

std::string RouteIndex(const std::vector<Section>& sections, bool auditServer) {
  std::vector<Route> routes;
  for (const auto& s : sections) {
    for (int i = 0; i < s.service->method_count(); ++i) {
      auto r = RoutesOf(s.service->method(i));
      routes.insert(routes.end(), r.begin(), r.end());
    }
  }
  std::sort(routes.begin(), routes.end(), RouteBefore);
  std::string out = "| Method | Path | gRPC method | Permission |\n|---|---|---|---|\n";
  for (const auto& r : routes) {
    out += "| " + r.verb + " | " + Code(r.path) + " | " + Code(r.method->service()->full_name() + "/" + r.method->name()) +
           " | " + (auditServer ? std::string(kIntakeToken) : RouteAccess(r.verb, r.path, FullMethod(r.method))) +
           " |\n";
  }
  return out + "\n";
}

std::string MessageSection(const pb::Descriptor* m) {
  std::string out = "### <a id=\"" + m->full_name() + "\"></a>" + Code(m->full_name()) + "\n\n";
  if (auto c = Block(CommentOf(m)); !c.empty()) out += c + "\n";
  if (m->field_count() == 0) return out + "No fields.\n\n";
  out += "| Field | Type | Description |\n|---|---|---|\n";
  for (int i = 0; i < m->field_count(); ++i) {
    const pb::FieldDescriptor* f = m->field(i);
    std::string name = Code(f->json_name());
    if (f->json_name() != f->name()) name += " (" + Code(f->name()) + ")";
    std::string about;
    if (const pb::OneofDescriptor* o = f->real_containing_oneof()) about = "One of " + Code(o->name()) + ". ";
    about += CommentOf(f);
    out += "| " + name + " | " + FieldType(f) + " | " + Cell(about) + " |\n";
  }
  return out + "\n";
}

std::string EnumSection(const pb::EnumDescriptor* e) {
  std::string out = "### <a id=\"" + e->full_name() + "\"></a>" + Code(e->full_name()) + "\n\n";
  if (auto c = Block(CommentOf(e)); !c.empty()) out += c + "\n";
  out += "| Value | Number | Description |\n|---|---|---|\n";
  for (int i = 0; i < e->value_count(); ++i) {
    const pb::EnumValueDescriptor* v = e->value(i);
    out += "| " + Code(v->name()) + " | " + std::to_string(v->number()) + " | " + Cell(CommentOf(v)) + " |\n";
  }
  return out + "\n";
}

constexpr std::string_view kPreamble = R"(# API reference

Generated from the API schemas (`api/protogen`, their `google.api.http`
bindings and comments) and the API server's authorization tables by
`tools/api_reference`. Do not edit it by hand: after changing a schema or a
table, run `cmake --build build --target api_reference_update` and commit the
result (the test `api_reference_fresh` fails while this copy is out of date).

Every route is served by the gateway of its server, which calls the gRPC
method named beside it; the same method can be called over gRPC on the same
port. A body, where a route takes one, is JSON; answers are the response
message as JSON, every field under its JSON name (the schema name is read
too), or an error as `{"code","message","details"}` under the HTTP status
of its gRPC code. Without a body, path variables and the query string fill
the request; a query parameter that names no field of the request is
ignored.

Permission: a route marked "public" is let through by the authorization step
without a platform permission; routes about the caller (`current-user`,
messages, ...) still need the caller's bearer token, and folder and
workspace routes check the caller's folder and workspace rights in their
handlers. Any other route needs a bearer token
(`Authorization: Bearer <token>`) whose platform roles grant the
permission named (of several, any one), and is refused with 403
`{"code":7,"message":"permission denied"}` otherwise. A route marked
"handler:" is let through by the authorization step, and its handler asks
the permission named itself: held through a platform role, or, where it says
"through any role", through any role of the caller (on the platform, or at
some folder or workspace); it refuses with 403 (gRPC code 7) otherwise.
"refused" marks a route no table opens: REST refuses it to
everyone. A direct gRPC call of a method is checked as its REST routes are,
except where the permission says otherwise.

Beside the schemas' routes, the API server answers `GET /healthz` (liveness)
and `GET /readyz` (readiness); the audit server answers `GET /healthz` and
takes the Kubernetes API server's audit webhook at
`POST /apis/orvane.io/audits/batch` (the audit intake token).

)";

}  // namespace

std::string RouteAccess(std::string_view verb, std::string_view path, std::string_view fullMethod) {
  const std::string tablePath = apiserver::middleware::TablePathOfTemplate(path);
  std::string rest;
  if (apiserver::middleware::IsPublicPath(tablePath, verb)) {
    const apiserver::HandlerPermissions* checked = apiserver::HandlerPermissionsOf(fullMethod);
    rest = checked ? HandlerText(*checked) : "public";
  } else if (auto perms = apiserver::middleware::PathPermissions(tablePath, verb); !perms.empty()) {
    rest = Permissions(std::move(perms));
  } else {
    rest = "refused";
  }
  // What the check of direct callers decides instead of the route's tables.
  if (apiserver::PublicToDirectCallers(fullMethod)) return rest + "; direct gRPC callers: public";
  if (auto direct = apiserver::GrpcOnlyPermissions(fullMethod); !direct.empty()) {
    return rest + "; direct gRPC callers: " + Permissions(std::move(direct));
  }
  return rest;
}

std::string GrpcOnlyAccess(std::string_view fullMethod) {
  if (apiserver::PublicToDirectCallers(fullMethod)) return "public";
  if (auto direct = apiserver::GrpcOnlyPermissions(fullMethod); !direct.empty()) {
    return Permissions(std::move(direct));
  }
  return "refused";
}

std::string Render(const std::vector<const pb::FileDescriptor*>& files, const Options& options) {
  std::map<std::string, Section> api, audit;
  Reached reached;
  for (const auto* file : files) {
    for (int i = 0; i < file->service_count(); ++i) {
      const pb::ServiceDescriptor* service = file->service(i);
      Section s{service, CommentOf(service)};
      // A file's comment introduces its first service only.
      if (s.intro.empty() && i == 0) s.intro = FileComment(file);
      auto& into = options.auditServerServices.contains(service->full_name()) ? audit : api;
      into.emplace(service->full_name(), std::move(s));
      for (int m = 0; m < service->method_count(); ++m) {
        reached.Add(service->method(m)->input_type());
        reached.Add(service->method(m)->output_type());
      }
    }
  }
  auto values = [](const std::map<std::string, Section>& m) {
    std::vector<Section> out;
    for (const auto& [name, s] : m) out.push_back(s);
    return out;
  };
  const std::vector<Section> apiSections = values(api), auditSections = values(audit);

  std::string out(kPreamble);
  out += "## API server routes\n\n" + RouteIndex(apiSections, false);
  if (!auditSections.empty()) out += "## Audit server routes\n\n" + RouteIndex(auditSections, true);
  out += "## API server services\n\n" + ServiceSections(apiSections, false);
  if (!auditSections.empty()) out += "## Audit server services\n\n" + ServiceSections(auditSections, true);
  out += "## Messages\n\n";
  for (const auto& [name, m] : reached.messages) out += MessageSection(m);
  if (!reached.enums.empty()) {
    out += "## Enumerations\n\n";
    for (const auto& [name, e] : reached.enums) out += EnumSection(e);
  }
  while (out.ends_with("\n\n")) out.pop_back();
  return out;
}

}  // namespace orvane::api_reference
