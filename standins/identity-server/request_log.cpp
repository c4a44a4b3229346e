/*
 * Turns each served request into one JSON entry and keeps the newest entries in a bounded queue.
 * Record builds the entry, and the query, form fields and JSON body all ask IsSecretName which
 * values to hide. Entries hands out a copy, so the caller can go on using it after the log
 * changes.
 */
#include "standins/identity-server/request_log.h"

#include <array>

#include "pkg/http/client.h"
#include "standins/identity-server/call.h"

namespace orvane::standins::identity {

namespace {

constexpr char kMask[] = "***";

Json Masked(Json j) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      // A secret name hides its whole value, even an object or array, so nothing beneath it is
      // visited.
      if (IsSecretName(it.key())) {
        *it = kMask;
      } else {
        *it = Masked(*it);
      }
    }
  } else if (j.is_array()) {
    for (auto& v : j) v = Masked(v);
  }
  return j;
}

// The query as sent, with the value of every secret parameter replaced; the
// other parameters keep their original encoding.
std::string MaskedQuery(std::string_view query) {
  // For "a=1&pass%77ord=x" the result is "a=1&pass%77ord=***": the name is decoded only for the
  // check. The loop runs while i <= size so that an empty pair after a final "&" is still copied.
  std::string out;
  size_t i = 0;
  while (i <= query.size()) {
    size_t j = query.find('&', i);
    if (j == std::string_view::npos) j = query.size();
    std::string_view pair = query.substr(i, j - i);
    size_t eq = pair.find('=');
    std::string_view raw_name = pair.substr(0, eq);
    auto name = http::Unescape(raw_name, true);
    if (i > 0) out += '&';
    // A name that does not decode is masked too: it could be a disguised one.
    if (eq != std::string_view::npos && (!name || IsSecretName(*name))) {
      out.append(raw_name).append("=").append(kMask);
    } else {
      out.append(pair);
    }
    if (j == query.size()) break;
    i = j + 1;
  }
  return out;
}

}  // namespace

bool IsSecretName(std::string_view name) {
  // Names match exactly. Raise the array size with each added name; a size larger than the list
  // would leave empty entries that match an empty name.
  static constexpr std::array<std::string_view, 14> kSecrets = {
      "password",     "client_secret", "value",         "secret",       "bindCredential",
      "credentials",  "refresh_token", "code",          "access_token", "id_token",
      "id_token_hint", "token",        "client_assertion", "subject_token"};
  for (std::string_view s : kSecrets) {
    if (s == name) return true;
  }
  return false;
}

void RequestLog::Record(const http::Request& req) {
  Json entry{{"method", req.method}, {"path", req.path}, {"query", MaskedQuery(req.query)}};
  std::string auth = req.headers.First("authorization");
  if (!auth.empty()) entry["authorization"] = auth.substr(0, auth.find(' '));
  std::string content_type = Lower(req.headers.First("content-type"));
  if (!content_type.empty()) entry["contentType"] = content_type;
  if (!req.body.empty()) {
    if (content_type.find("x-www-form-urlencoded") != std::string::npos) {
      Json form = Json::object();
      for (auto& [k, v] : ParseForm(req.body)) form[k] = IsSecretName(k) ? kMask : v;
      entry["form"] = form;
    } else {
      // A body that does not parse cannot be masked by name, so a fixed text takes its place.
      try {
        entry["json"] = Masked(Json::parse(req.body));
      } catch (...) {
        entry["body"] = "<not JSON>";
      }
    }
  }
  entries_.push_back(std::move(entry));
  while (entries_.size() > capacity_) entries_.pop_front();
}

Json RequestLog::Entries() const {
  Json out = Json::array();
  for (const Json& e : entries_) out.push_back(e);
  return out;
}

}  // namespace orvane::standins::identity
