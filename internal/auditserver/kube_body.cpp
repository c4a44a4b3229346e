/*
 * Buffers the start of a body until 512 bytes or the body's end settle its form, then either
 * replays the buffer into the line reader and streams the rest there, or goes on collecting one
 * JSON document. The choice is made once per reader. Finish must follow the last Feed, since a
 * shorter body is decided only there; after that a list's document can go to ForEachListItem.
 */
#include "internal/auditserver/kube_body.h"

#include <nlohmann/json.hpp>
#include <regex>

#include "pkg/http/client.h"
#include "pkg/jsondepth/jsondepth.h"

namespace orvane::auditserver {
namespace {

// The decision needs this much of the body (or all of it when shorter).
constexpr size_t kHeadBytes = 512;

}  // namespace

bool LooksLikeGzip(std::string_view body) {
  return body.size() >= 2 && static_cast<unsigned char>(body[0]) == 0x1f &&
         static_cast<unsigned char>(body[1]) == 0x8b;
}

bool IsEventList(std::string_view head) {
  size_t i = head.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos || head[i] != '{') return false;
  static const std::regex kKind(R"re("kind"\s*:\s*"EventList")re");
  // The cut counts from the brace, so the regex scans at most 512 bytes however large the first
  // piece was.
  std::string h(head.substr(i, kHeadBytes));
  return std::regex_search(h, kKind);
}

Result<void> KubeBodyReader::Decide(bool at_end) {
  if (mode_ != Mode::kUndecided || (!at_end && doc_.size() < kHeadBytes)) return Ok();
  if (IsEventList(doc_)) {
    mode_ = Mode::kList;
    return Ok();
  }
  mode_ = Mode::kLines;
  // The buffered head holds the first lines, so it must reach the line reader before any later
  // piece does.
  std::string head = std::move(doc_);
  doc_.clear();
  return lines_.Feed(head);
}

Result<void> KubeBodyReader::Feed(std::string_view piece) {
  if (mode_ == Mode::kLines) return lines_.Feed(piece);
  if (doc_.size() + piece.size() > max_) {
    return Fail("the body inflates to more than " + std::to_string(max_) + " bytes");
  }
  doc_.append(piece);
  return Decide(false);
}

Result<void> KubeBodyReader::Finish() {
  if (auto r = Decide(true); !r) return r;
  if (mode_ == Mode::kLines) return lines_.Finish();
  return Ok();
}

Result<void> ForEachListItem(const std::string& document,
                             const std::function<Result<void>(const nlohmann::json&, size_t)>& fn) {
  // Each item is printed again for the event reader: a list nested deeper
  // than the bound is refused before any tree of it is built.
  if (auto deep = jsondepth::Check(document); !deep) return Fail("the event list: " + deep.error().text());
  // With exceptions off, malformed JSON comes back as a discarded value, which the next check
  // turns into an error.
  nlohmann::json doc = nlohmann::json::parse(document, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail("the event list is not a JSON object");
  auto items = doc.find("items");
  if (items == doc.end() || items->is_null()) return Ok();
  if (!items->is_array()) return Fail("the event list's items are not an array");
  size_t number = 0;
  for (const auto& item : *items) {
    if (auto r = fn(item, ++number); !r) return r;
  }
  return Ok();
}

std::string QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    // The key is compared still escaped, and the first match wins. For "a=1&cluster=x" and
    // "cluster", the first pair differs, amp is 3, and four characters are dropped.
    if (pair.substr(0, eq) == key) {
      if (eq == std::string_view::npos) return "";
      auto v = http::Unescape(pair.substr(eq + 1), true);
      return v ? *v : "";
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return "";
}

}  // namespace orvane::auditserver
