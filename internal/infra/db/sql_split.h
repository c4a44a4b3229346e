// Splits a migration file into its statements at the semicolons that end
// them, skipping those inside quoted strings, quoted identifiers, comments
// and (PostgreSQL) dollar-quoted bodies.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/infra/db/errors.h"

namespace orvane::db {

struct SqlStatement {
  std::string text;  // without the final semicolon, trimmed
  int line = 0;      // 1-based line of the statement's first character
};

// Statements holding only blanks and comments are dropped. An unterminated
// quote or comment runs to the end of the text (the server then reports it).
std::vector<SqlStatement> SplitStatements(std::string_view sql, Dialect dialect);

}  // namespace orvane::db
