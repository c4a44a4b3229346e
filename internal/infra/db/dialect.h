// What differs between the two database families in the SQL we write.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/infra/db/errors.h"
#include "pkg/base/result.h"

namespace orvane::db {

// "mysql" or "postgres": also the name of the migration set.
std::string_view DialectName(Dialect d);

// The n-th (1-based) bound parameter as statements are written for SOCI,
// which takes ":name" or ":1" forms for both families and translates them.
std::string Placeholder(int n);

// An identifier quoted for the dialect ("name" or `name`). Identifiers are
// never taken from input: the name must be one of `allowed` (a fixed list
// the caller owns, column names of a sortable table for example), otherwise
// the result is an error.
Result<std::string> QuoteIdentifier(Dialect d, std::string_view name, std::initializer_list<std::string_view> allowed);

}  // namespace orvane::db
