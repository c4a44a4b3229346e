/*
 * Parses label and field selector texts into lists of conditions and tests objects against them.
 * Both parsers cut the text at top-level commas, find the operator in each term and stop at the
 * first bad one. An object matches when every condition holds, so a blank text, which gives no
 * conditions, matches everything. RequiredPairs and RequiredName pull out conditions usable for a
 * lookup; they do not express the whole selector, so Matches is still needed on what is found.
 */
#include "standins/kube-apiserver/selector.h"

#include <algorithm>
#include <cctype>

#include "pkg/base/gofmt.h"

namespace orvane::standins::kubeapiserver {

using nlohmann::json;

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Splits on commas that are not inside parentheses.
std::vector<std::string_view> SplitTerms(std::string_view text) {
  std::vector<std::string_view> out;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '(') ++depth;
    if (text[i] == ')') --depth;
    // "env in (a,b),tier" gives "env in (a,b)" and "tier"; the comma between the values is at
    // depth 1.
    if (text[i] == ',' && depth == 0) {
      out.push_back(Trim(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  // The rest is added even when empty, so "a," gives a second, empty term for the parsers to
  // reject.
  out.push_back(Trim(text.substr(start)));
  return out;
}

bool ValidKey(std::string_view k) {
  if (k.empty() || k.size() > 316) return false;
  for (char c : k) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.' && c != '/') return false;
  }
  return true;
}

bool ValidValue(std::string_view v) {
  // An empty value passes, as in "a=".
  if (v.size() > 63) return false;
  for (char c : v) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

// The result points into the object and is valid only as long as the labels there are not changed
// or destroyed.
const json* Labels(const json& object) {
  auto m = object.find("metadata");
  if (m == object.end() || !m->is_object()) return nullptr;
  auto l = m->find("labels");
  if (l == m->end() || !l->is_object()) return nullptr;
  return &*l;
}

}  // namespace

std::string MetadataString(const json& object, const char* field) {
  auto m = object.find("metadata");
  if (m == object.end() || !m->is_object()) return {};
  auto f = m->find(field);
  return f != m->end() && f->is_string() ? f->get<std::string>() : std::string();
}

Result<LabelSelector> LabelSelector::Parse(std::string_view text) {
  LabelSelector sel;
  if (Trim(text).empty()) return sel;
  auto bad = [&](std::string_view why) {
    return Fail(gofmt::Sprintf("unable to parse requirement: %s in label selector %q", why, text));
  };
  for (std::string_view term : SplitTerms(text)) {
    if (term.empty()) return bad("empty requirement");
    Requirement r;
    if (term.front() == '!') {
      r.key = std::string(Trim(term.substr(1)));
      // No values are stored for the existence operators; Matches looks only at the key.
      r.op = Op::kNotExists;
    } else if (auto p = term.find("!="); p != std::string_view::npos) {
      r.key = std::string(Trim(term.substr(0, p)));
      r.op = Op::kNotEquals;
      r.values.emplace_back(Trim(term.substr(p + 2)));
    } else if (auto p2 = term.find("=="); p2 != std::string_view::npos) {
      r.key = std::string(Trim(term.substr(0, p2)));
      r.op = Op::kEquals;
      r.values.emplace_back(Trim(term.substr(p2 + 2)));
    } else if (auto p3 = term.find('='); p3 != std::string_view::npos) {
      r.key = std::string(Trim(term.substr(0, p3)));
      r.op = Op::kEquals;
      r.values.emplace_back(Trim(term.substr(p3 + 1)));
    } else if (auto open = term.find('('); open != std::string_view::npos) {
      if (term.back() != ')') return bad("missing closing parenthesis");
      std::string_view head = Trim(term.substr(0, open));
      // The operator is the last word before the parenthesis: "env in" splits into the key "env"
      // and "in".
      auto space = head.find_last_of(" \t");
      if (space == std::string_view::npos) return bad("want \"key in (values)\"");
      std::string_view op = head.substr(space + 1);
      r.key = std::string(Trim(head.substr(0, space)));
      if (op == "in") {
        r.op = Op::kIn;
      } else if (op == "notin") {
        r.op = Op::kNotIn;
      } else {
        return bad(gofmt::Sprintf("unknown operator %q", op));
      }
      // Takes what lies between the parentheses: for "env in (a,b)" the '(' is at 7 and the size
      // is 12, so 12 - 7 - 2 = 3 characters, "a,b".
      std::string_view inner = term.substr(open + 1, term.size() - open - 2);
      size_t start = 0;
      // With <= an empty list still yields one empty value, which the check after the loop turns
      // into an error, and "a," yields "a" and "".
      while (start <= inner.size()) {
        size_t comma = inner.find(',', start);
        if (comma == std::string_view::npos) comma = inner.size();
        r.values.emplace_back(Trim(inner.substr(start, comma - start)));
        start = comma + 1;
      }
      if (r.values.size() == 1 && r.values[0].empty()) return bad("for 'in', 'notin' operators, values set can't be empty");
    } else {
      // Any term without an operator is taken as a key, so "a b" gets here and fails in ValidKey
      // because of the blank.
      r.key = std::string(term);
      r.op = Op::kExists;
    }
    if (!ValidKey(r.key)) return bad(gofmt::Sprintf("invalid label key %q", r.key));
    for (const std::string& v : r.values) {
      if (!ValidValue(v)) return bad(gofmt::Sprintf("invalid label value %q", v));
    }
    sel.reqs_.push_back(std::move(r));
  }
  return sel;
}

bool LabelSelector::Matches(const json& object) const {
  const json* labels = Labels(object);
  for (const Requirement& r : reqs_) {
    const json* v = nullptr;
    if (labels) {
      auto it = labels->find(r.key);
      // A label whose value is not a string is treated as absent.
      if (it != labels->end() && it->is_string()) v = &*it;
    }
    auto in_values = [&] {
      // False when the label is absent, so = and in reject such an object while != and notin
      // accept it.
      return v && std::find(r.values.begin(), r.values.end(), v->get<std::string>()) != r.values.end();
    };
    switch (r.op) {
      case Op::kEquals:
      case Op::kIn:
        if (!in_values()) return false;
        break;
      case Op::kNotEquals:
      case Op::kNotIn:
        if (in_values()) return false;
        break;
      case Op::kExists:
        if (!v) return false;
        break;
      case Op::kNotExists:
        if (v) return false;
        break;
    }
  }
  return true;
}

std::vector<std::string> LabelSelector::RequiredPairs() const {
  std::vector<std::string> out;
  for (const Requirement& r : reqs_) {
    // "env in (prod)" gives "env=prod". With two values neither pair is required by itself, so
    // such a term is left out.
    if ((r.op == Op::kEquals || r.op == Op::kIn) && r.values.size() == 1) out.push_back(r.key + "=" + r.values[0]);
  }
  return out;
}

std::string FieldSelector::RequiredName() const {
  for (const Term& t : terms_) {
    // A != term fixes no name and is passed over. The first = term is enough, since a second one
    // with another name makes Matches reject every object anyway.
    if (t.field == "metadata.name" && t.equals) return t.value;
  }
  return "";
}

Result<FieldSelector> FieldSelector::Parse(std::string_view text) {
  FieldSelector sel;
  if (Trim(text).empty()) return sel;
  for (std::string_view term : SplitTerms(text)) {
    Term t;
    size_t p;
    size_t skip;
    // Tested from the longer operators to the shorter, as '=' is found in all of them; skip is the
    // operator's length. An empty term contains none and is an error.
    if ((p = term.find("!=")) != std::string_view::npos) {
      t.equals = false;
      skip = 2;
    } else if ((p = term.find("==")) != std::string_view::npos) {
      t.equals = true;
      skip = 2;
    } else if ((p = term.find('=')) != std::string_view::npos) {
      t.equals = true;
      skip = 1;
    } else {
      return Fail(gofmt::Sprintf("invalid selector: %q; can't understand %q", text, term));
    }
    t.field = std::string(Trim(term.substr(0, p)));
    t.value = std::string(Trim(term.substr(p + skip)));
    // Matches relies on this check: it takes any field other than metadata.name to be the
    // namespace.
    if (t.field != "metadata.name" && t.field != "metadata.namespace") {
      return Fail(gofmt::Sprintf("field label not supported: %s", t.field));
    }
    sel.terms_.push_back(std::move(t));
  }
  return sel;
}

bool FieldSelector::Matches(const json& object) const {
  for (const Term& t : terms_) {
    std::string actual = MetadataString(object, t.field == "metadata.name" ? "name" : "namespace");
    // For the name "a" and the term metadata.name!=a the comparison is true and equals is false,
    // so the object is rejected. A missing field compares as an empty string.
    if ((actual == t.value) != t.equals) return false;
  }
  return true;
}

}  // namespace orvane::standins::kubeapiserver
