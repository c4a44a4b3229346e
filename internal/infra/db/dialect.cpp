#include "internal/infra/db/dialect.h"

#include <algorithm>

#include "pkg/base/gofmt.h"

namespace orvane::db {

std::string_view DialectName(Dialect d) { return d == Dialect::kMysql ? "mysql" : "postgres"; }

std::string Placeholder(int n) { return ":" + std::to_string(n); }

Result<std::string> QuoteIdentifier(Dialect d, std::string_view name, std::initializer_list<std::string_view> allowed) {
  if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
    return Fail(gofmt::Sprintf("identifier %q is not allowed here", name));
  }
  // The allow-list holds plain names, but quote defensively all the same.
  char q = d == Dialect::kMysql ? '`' : '"';
  std::string out(1, q);
  for (char c : name) {
    if (c == q) out.push_back(q);
    out.push_back(c);
  }
  out.push_back(q);
  return out;
}

}  // namespace orvane::db
