/*
 * Parses label selector text into a list of requirements, matches them against labels and prints
 * them back. Parse splits the text at top-level commas, picks an operator for each piece, then
 * validates its key and values before storing it. FromMap builds the same list directly from
 * equality pairs without that validation. Matches and String only read the list, so a finished
 * selector can be reused for many objects.
 */
#include "pkg/kube/selector.h"

#include <algorithm>
#include <cctype>

namespace orvane::kube {

namespace {
std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Besides letters and digits only '-', '_', '.' and '/' pass. Blanks and operator characters left
// in a piece by a malformed selector are therefore caught here.
bool ValidToken(const std::string& s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '/';
  });
}

bool ValidValue(const std::string& s) { return s.empty() || ValidToken(s); }

// Splits on commas that are not inside parentheses.
std::vector<std::string> SplitTop(const std::string& text) {
  // The last piece is pushed even when empty, so "a=b," gives "a=b" and an empty piece, which
  // Parse rejects.
  std::vector<std::string> parts;
  int depth = 0;
  std::string cur;
  for (char c : text) {
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == ',' && depth == 0) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  parts.push_back(cur);
  return parts;
}
}  // namespace

Result<LabelSelector> LabelSelector::Parse(const std::string& text) {
  LabelSelector sel;
  if (Trim(text).empty()) return sel;
  for (const auto& raw : SplitTop(text)) {
    std::string part = Trim(raw);
    auto bad = [&] { return Fail("unable to parse requirement: invalid label selector: " + part); };
    if (part.empty()) return bad();
    Requirement r;
    // The order of these tests matters: "!=" and "==" both contain "=", so the single sign comes
    // after them. Otherwise "app==web" would split into "app" and "=web".
    if (part[0] == '!') {
      r.key = Trim(part.substr(1));
      r.op = Op::kNotExists;
    } else if (auto p = part.find("!="); p != std::string::npos) {
      r.key = Trim(part.substr(0, p));
      r.op = Op::kNotEq;
      r.values = {Trim(part.substr(p + 2))};
    } else if (auto q = part.find("=="); q != std::string::npos) {
      r.key = Trim(part.substr(0, q));
      r.op = Op::kEq;
      r.values = {Trim(part.substr(q + 2))};
    } else if (auto e = part.find('='); e != std::string::npos) {
      r.key = Trim(part.substr(0, e));
      r.op = Op::kEq;
      r.values = {Trim(part.substr(e + 1))};
    } else if (auto open = part.find('('); open != std::string::npos) {
      if (part.back() != ')') return bad();
      std::string head = Trim(part.substr(0, open));
      // The last blank before the parenthesis separates key and operator: "env in" gives "env" and
      // "in".
      auto sp = head.find_last_of(" \t");
      if (sp == std::string::npos) return bad();
      std::string op = Trim(head.substr(sp + 1));
      r.key = Trim(head.substr(0, sp));
      if (op == "in") r.op = Op::kIn;
      else if (op == "notin") r.op = Op::kNotIn;
      else return bad();
      // Drops both parentheses: in "env in (a,b)" open is 7 and the size 12, so 3 characters
      // remain, "a,b".
      std::string inner = part.substr(open + 1, part.size() - open - 2);
      size_t start = 0;
      while (true) {
        auto comma = inner.find(',', start);
        r.values.push_back(Trim(inner.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else {
      r.key = part;
      r.op = Op::kExists;
    }
    // A piece without any operator lands here whole as a key, so "env in prod" fails on its
    // blanks.
    if (!ValidToken(r.key)) return bad();
    for (const auto& v : r.values) {
      if (!ValidValue(v)) return bad();
    }
    sel.reqs_.push_back(std::move(r));
  }
  return sel;
}

LabelSelector LabelSelector::FromMap(const std::map<std::string, std::string>& labels) {
  LabelSelector sel;
  for (const auto& [k, v] : labels) sel.reqs_.push_back({k, Op::kEq, {v}});
  return sel;
}

// All requirements must hold, so the first that fails decides, and a selector without requirements
// matches any labels.
bool LabelSelector::Matches(const std::map<std::string, std::string>& labels) const {
  for (const auto& r : reqs_) {
    auto it = labels.find(r.key);
    bool has = it != labels.end();
    // False when the label is absent, so "missing!=x" and notin accept objects that lack the key.
    auto in = [&] { return has && std::find(r.values.begin(), r.values.end(), it->second) != r.values.end(); };
    switch (r.op) {
      case Op::kEq:
      case Op::kIn:
        if (!in()) return false;
        break;
      case Op::kNotEq:
      case Op::kNotIn:
        if (in()) return false;
        break;
      case Op::kExists:
        if (!has) return false;
        break;
      case Op::kNotExists:
        if (has) return false;
        break;
    }
  }
  return true;
}

std::string LabelSelector::String() const {
  std::string out;
  for (const auto& r : reqs_) {
    if (!out.empty()) out += ",";
    switch (r.op) {
      // values[0] relies on Parse and FromMap storing exactly one value for an equality; "==" is
      // printed as "=".
      case Op::kEq: out += r.key + "=" + r.values[0]; break;
      case Op::kNotEq: out += r.key + "!=" + r.values[0]; break;
      case Op::kExists: out += r.key; break;
      case Op::kNotExists: out += "!" + r.key; break;
      case Op::kIn:
      case Op::kNotIn: {
        out += r.key + (r.op == Op::kIn ? " in (" : " notin (");
        for (size_t i = 0; i < r.values.size(); ++i) out += (i ? "," : "") + r.values[i];
        out += ")";
        break;
      }
    }
  }
  return out;
}

}  // namespace orvane::kube
