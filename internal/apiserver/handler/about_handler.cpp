/*
 * Fills the about service from two YAML files and answers the about page's read calls from that
 * service. MakeAboutHandler loads the files before it builds the handler; RegisterToServer then
 * binds the methods into the shared method table and connects the service to the gateway through
 * the same table. Each call asks the service, turns a failure into InvalidArgument and copies the
 * items into the response, choosing texts by the caller's language where they are localized.
 */
#include "internal/apiserver/handler/about_handler.h"

#include "internal/apiserver/handler/login_page_fixture.h"
#include "internal/apiserver/handler/method_registration.h"
#include "internal/apiserver/handler/pagination.h"
#include "internal/infra/config/config.h"
#include "internal/infra/log/log.h"
#include "internal/infra/utils/accept_language.h"
#include "pkg/rpc/status.h"

namespace orvane::apiserver::handler {
namespace {

constexpr char kAboutServiceName[] = "v1alpha1.about.About";

// Keeps only the text of the service's error; whatever status it carried is replaced by
// InvalidArgument.
Error AboutInvalid(const Error& e) { return rpc::StatusError(rpc::Code::kInvalidArgument, e.text()); }

// A mapping of language tags to texts; anything else is a type error.
Result<void> AboutTexts(const YAML::Node& item, std::string_view field, std::map<std::string, std::string>& out) {
  YAML::Node n = FixtureField(item, field);
  // A missing or null field counts as success and leaves `out` as it was, which is empty for both
  // uses in ParseDevelopers.
  if (!n.IsDefined() || n.IsNull()) return {};
  if (!n.IsMap()) return Fail("json: cannot unmarshal into field " + std::string(field) + " of type map");
  for (const auto& kv : n) {
    // A language with no text is accepted and stored as "", so {en: Hello, fr: } gives "Hello" and
    // "". A list or mapping in place of a text is refused.
    if (!kv.first.IsScalar() || !(kv.second.IsScalar() || kv.second.IsNull())) {
      return Fail("json: cannot unmarshal into field " + std::string(field) + " of type map");
    }
    out[kv.first.Scalar()] = kv.second.IsNull() ? "" : kv.second.Scalar();
  }
  return {};
}

// All or nothing: the first bad entry fails the whole list, and the entries read before it are
// dropped with `out`.
Result<std::vector<domain::Developer>> ParseDevelopers(const std::string& text) {
  std::vector<domain::Developer> out;
  // yaml-cpp reports malformed text by throwing; the catch below turns that into an error value,
  // which the loader logs.
  try {
    YAML::Node root = YAML::Load(text);
    // An empty file loads as a null node and means an empty list, not an error.
    if (root.IsNull()) return out;
    if (!root.IsSequence()) return Fail("not a list of developers");
    for (const auto& item : root) {
      if (!item.IsMap()) return Fail("a developer is not a mapping");
      domain::Developer d;
      if (auto r = FixtureText(item, "Name", d.Name); !r) return std::unexpected(r.error());
      if (auto r = AboutTexts(item, "LocalizedName", d.LocalizedName); !r) return std::unexpected(r.error());
      if (auto r = AboutTexts(item, "Message", d.Message); !r) return std::unexpected(r.error());
      out.push_back(std::move(d));
    }
  } catch (const YAML::Exception& e) {
    return Fail(e.what());
  }
  return out;
}

// Follows the same rules as ParseDevelopers, but both fields are plain texts without languages.
Result<std::vector<domain::OpenSource>> ParseOpenSources(const std::string& text) {
  std::vector<domain::OpenSource> out;
  try {
    YAML::Node root = YAML::Load(text);
    if (root.IsNull()) return out;
    if (!root.IsSequence()) return Fail("not a list of open sources");
    for (const auto& item : root) {
      if (!item.IsMap()) return Fail("an open source is not a mapping");
      domain::OpenSource o;
      if (auto r = FixtureText(item, "Name", o.Name); !r) return std::unexpected(r.error());
      if (auto r = FixtureText(item, "License", o.License); !r) return std::unexpected(r.error());
      out.push_back(std::move(o));
    }
  } catch (const YAML::Exception& e) {
    return Fail(e.what());
  }
  return out;
}

}  // namespace

Result<void> LoadAboutFixtures(domain::IAboutService& about, const std::string& fixturePath) {
  const std::string dir = FixtureJoin(fixturePath, "about");
  auto developers = ReadFixtureFile(FixtureJoin(dir, "developers.yaml"));
  // MakeAboutHandler recognizes this failure by the start of its text, so the wording here and the
  // prefix tested there must change together.
  if (!developers) return Fail("insure about developers failed: " + developers.error().text());
  // A parse error skips only this list; loading goes on with the licenses.
  if (auto list = ParseDevelopers(*developers); !list) {
    log::Errorf("unmarshal developer error: %s", list.error().text());
  } else {
    about.InsureDevelopers(std::move(*list));
  }
  // The developers may already be in the service at this point, and an unreadable license file
  // does not take them out again.
  auto openSources = ReadFixtureFile(FixtureJoin(dir, "open_source_license.yaml"));
  if (!openSources) return Fail("insure about open source licenses failed: " + openSources.error().text());
  if (auto list = ParseOpenSources(*openSources); !list) {
    log::Errorf("unmarshal opensource error: %s", list.error().text());
  } else {
    about.InsureOpenSources(std::move(*list));
  }
  return {};
}

Result<aboutpb::ListDevelopersResponse> AboutHandler::ListDevelopers(const Context& ctx,
                                                                     const aboutpb::ListDevelopersRequest&) {
  auto list = about_->ListDevelopers(ctx);
  if (!list) return Fail(AboutInvalid(list.error()));
  const std::string language = utils::GetAcceptLanguage(ctx);
  aboutpb::ListDevelopersResponse out;
  for (const auto& d : *list) {
    auto* item = out.add_items();
    item->set_name(d.LocalizedNameByLanguage(language));
    item->set_message(d.MessageByLanguage(language));
  }
  return out;
}

Result<aboutpb::ListOpenSourcesResponse> AboutHandler::ListOpenSources(const Context& ctx,
                                                                       const aboutpb::ListOpenSourcesRequest& req) {
  int32_t page = req.page(), pageSize = req.page_size();
  // Page 1 with size -1 is the one pair passed on as it is. Otherwise the page is at least 1, a
  // size below 1 becomes 10 and one above 100 becomes 100: (0, 0) turns into (1, 10), (2, -1) into
  // (2, 10) and (3, 500) into (3, 100).
  if (!(page == 1 && pageSize == -1)) {
    if (page < 1) page = 1;
    if (pageSize < 1) pageSize = 10;
    if (pageSize > 100) pageSize = 100;
  }
  auto list = about_->ListOpenSources(ctx, page, pageSize);
  if (!list) return Fail(AboutInvalid(list.error()));
  aboutpb::ListOpenSourcesResponse out;
  for (const auto& o : list->items) {
    auto* item = out.add_items();
    item->set_name(o.Name);
    item->set_license(o.License);
  }
  // Reports the page and size after adjustment, so a client that asked for 500 items sees 100
  // here.
  SetPagination(out.mutable_pagination(), list->total, page, pageSize);
  return out;
}

Result<aboutpb::ListQProductVersionsResponse> AboutHandler::ListQProductVersions(
    const Context& ctx, const aboutpb::ListQProductVersionsRequest&) {
  auto list = about_->ListQProductVersions(ctx);
  if (!list) return Fail(AboutInvalid(list.error()));
  const std::string language = utils::GetAcceptLanguage(ctx);
  aboutpb::ListQProductVersionsResponse out;
  for (const auto& v : *list) {
    auto* item = out.add_items();
    item->set_name(v.LocalizedNameByLanguage(language));
    item->set_version(v.Version);
  }
  return out;
}

Result<void> AboutHandler::RegisterToServer(const ServerOptions& opts) {
  // Both are dereferenced below, so a missing one is refused before anything is bound.
  if (!opts.Methods || opts.GatewayMux == nullptr) {
    return Fail("about handler: the method table and the gateway are needed");
  }
  using H = AboutHandler;
  // shared_from_this needs the handler to be owned by a shared_ptr already, as MakeAboutHandler
  // arranges; on a plain object it throws.
  MethodBinder<H> bind(*opts.Methods, kAboutServiceName, shared_from_this());
  // The braced list is evaluated in full before the loop starts, so every bind is attempted even
  // if an earlier one failed, and the first error in this order is returned.
  for (auto r : {bind("ListDevelopers", &H::ListDevelopers), bind("ListOpenSources", &H::ListOpenSources),
                 bind("ListQProductVersions", &H::ListQProductVersions)}) {
    if (!r) return r;
  }
  // A gateway failure is logged and does not fail the registration; the methods stay bound in the
  // table.
  if (auto r = opts.GatewayMux->RegisterInProcess(kAboutServiceName, opts.Methods); !r) {
    log::Errorf("register handler error: %s", r.error().text());
  }
  return {};
}

std::shared_ptr<IHandler> MakeAboutHandler(const config::Config& conf, std::shared_ptr<domain::IAboutService> about) {
  // The fixtures are loaded through `about` before it is moved into the handler below; after the
  // move the pointer is empty.
  if (auto r = LoadAboutFixtures(*about, conf.fixturePath); !r) {
    // The text is the only sign of which file failed: anything without the developers prefix is
    // logged as a license failure.
    const bool developers = r.error().text().starts_with("insure about developers failed");
    log::Fatalw(developers ? "insure about developers failed" : "insure about open source licenses failed", "error",
                r.error());
  }
  return std::make_shared<AboutHandler>(std::move(about));
}

}  // namespace orvane::apiserver::handler
