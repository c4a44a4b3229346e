/*
 * Turns YAML or JSON files into JSON objects and posts them to a Kubernetes API. ReadManifests
 * gathers the files and has ReadFile append each document to one shared vector, with ToJson
 * walking the parsed nodes and Scalar typing the leaves. CreateAll then takes that vector in
 * order, asks CollectionUrl where each object belongs, and posts it there. Failures travel back as
 * Result values, and the first one ends the work.
 */
#include "test/e2e/manifests.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "pkg/base/gofmt.h"

namespace orvane::e2e {

namespace fs = std::filesystem;

namespace {

Json Scalar(const YAML::Node& node) {
  const std::string& text = node.Scalar();
  // yaml-cpp tags a non-plain scalar "!", so a quoted "true" or "123" leaves here as a string
  // before the typing below can touch it.
  if (node.Tag() == "!") return text;  // quoted
  static const std::regex integer("^[-+]?(0|[1-9][0-9]*)$");
  static const std::regex number("^[-+]?([0-9]*\\.[0-9]+|[0-9]+\\.?[0-9]*)([eE][-+]?[0-9]+)?$");
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return nullptr;
  // Must come before the number pattern, which also matches "42" and would make it the double
  // 42.0.
  if (std::regex_match(text, integer)) return std::stoll(text);
  if (std::regex_match(text, number)) return std::stod(text);
  // YAML 1.1 octal as in "defaultMode: 0400".
  static const std::regex octal("^0[0-7]+$");
  if (std::regex_match(text, octal)) return std::stoll(text, nullptr, 8);
  return text;
}

Json ToJson(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      Json out = Json::object();
      // Keys are taken as raw text, so a key 1 becomes "1"; a repeated key keeps its last value.
      for (const auto& kv : node) out[kv.first.Scalar()] = ToJson(kv.second);
      return out;
    }
    case YAML::NodeType::Sequence: {
      Json out = Json::array();
      for (const auto& item : node) out.push_back(ToJson(item));
      return out;
    }
    case YAML::NodeType::Scalar:
      return Scalar(node);
    default:
      return nullptr;
  }
}

Result<void> ReadFile(const fs::path& file, const std::string& name, std::vector<Manifest>& out) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  if (!in.good() && !in.eof()) return Fail("cannot read " + file.string());
  try {
    // LoadAll parses the whole text first, so a syntax error appends nothing. A non-object
    // document can fail after earlier ones were appended; ReadManifests then drops the vector.
    for (const YAML::Node& doc : YAML::LoadAll(text.str())) {
      Json object = ToJson(doc);
      if (object.is_null()) continue;  // an empty document between separators
      if (!object.is_object()) return Fail(name + ": a document that is no object");
      out.push_back({name, std::move(object)});
    }
  } catch (const YAML::Exception& e) {
    return Fail(gofmt::Sprintf("%s: %s", name, e.what()));
  }
  return Ok();
}

}  // namespace

Result<std::vector<Manifest>> ReadManifests(const std::string& path) {
  std::vector<Manifest> out;
  std::error_code ec;
  // With the error_code overload a missing path yields false instead of throwing, and ReadFile
  // then reports it as unreadable.
  if (!fs::is_directory(path, ec)) {
    if (auto r = ReadFile(path, fs::path(path).filename().string(), out); !r) return Fail(r.error());
    return out;
  }
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(path)) {
    const std::string ext = entry.path().extension().string();
    if (entry.is_regular_file() && (ext == ".yaml" || ext == ".yml" || ext == ".json")) files.push_back(entry.path());
  }
  // Directory iteration has no specified order; sorting makes the creation order repeatable.
  std::sort(files.begin(), files.end());
  for (const fs::path& f : files) {
    if (auto r = ReadFile(f, fs::relative(f, path).string(), out); !r) return Fail(r.error());
  }
  return out;
}

Result<std::string> CollectionUrl(const std::string& kubeUrl, const Json& object,
                                  const std::map<std::string, std::string>& headers) {
  const std::string apiVersion = object.value("apiVersion", "");
  const std::string kind = object.value("kind", "");
  // The core group has no slash: "v1" gives /api/v1, while "apps/v1" gives /apis/apps/v1.
  const std::string base = apiVersion.find('/') == std::string::npos ? kubeUrl + "/api/" + apiVersion
                                                                     : kubeUrl + "/apis/" + apiVersion;
  Reply r = Send("GET", base, "", "", "application/json", headers);
  if (r.status != 200) return Fail(gofmt::Sprintf("discovery of %s: %d %s", apiVersion, r.status, r.body));
  for (const Json& res : r.json().value("resources", Json::array())) {
    // Subresources such as "pods/status" can carry their parent's kind, so names with a slash are
    // passed over.
    if (res.value("kind", "") != kind || res.value("name", "").find('/') != std::string::npos) continue;
    std::string url = base;
    if (res.value("namespaced", false)) {
      url += "/namespaces/" + object["metadata"].value("namespace", std::string("default"));
    }
    return url + "/" + res.value("name", "");
  }
  return Fail(gofmt::Sprintf("no resource of kind %s in %s", kind, apiVersion));
}

Result<void> CreateAll(const std::string& kubeUrl, const std::vector<Manifest>& manifests,
                       const std::map<std::string, std::string>& headers) {
  for (const Manifest& m : manifests) {
    // Discovery is asked again for each object, with nothing cached between them.
    auto url = CollectionUrl(kubeUrl, m.object, headers);
    if (!url) return Fail(m.file + ": " + url.error().text());
    Reply r = Send("POST", *url, m.object.dump(), "", "application/json", headers);
    // Stopping here leaves the objects already posted in place.
    if (r.status != 201 && r.status != 200) return Fail(gofmt::Sprintf("%s: %d %s", m.file, r.status, r.body));
  }
  return Ok();
}

}  // namespace orvane::e2e
