// Bound text must not hold NUL (U+0000). PostgreSQL's client library takes
// bound values as C strings and cuts them at the first NUL, so a name that a
// check saw whole reached the database shorter ("keepme\0other" deleted
// "keepme"); MariaDB keeps the NUL inside the stored text. Requests with
// NUL are refused at the edge; this is the second line: every text bound
// with soci::use in a file that includes db.h is looked at as it is bound.
// A text holding NUL marks the thread's statement, and the connection's
// statement guard (installed by DB on every connection, called by SOCI as
// the statement is prepared, after its values are bound) refuses it before
// anything is sent; Session::Run fails with kNulTextRefused also when a
// statement was prepared before its values were bound.
//
// The overloads below are plain functions, so for a std::string argument
// they win over SOCI's function templates of the same shape. They never
// throw: SOCI runs a one-shot statement when its temporary is destroyed,
// also while an exception unwinds the expression that built it.
#pragma once

#include <soci/soci.h>

#include <string>
#include <string_view>
#include <utility>

namespace orvane::db {

// The error text of a refused statement.
inline constexpr std::string_view kNulTextRefused = "a bound text holds the NUL character (U+0000): statement refused";

// Whether a text holding NUL was bound on this thread since the flag was
// last cleared. A thread runs one statement at a time.
inline bool& NulTextBound() noexcept {
  static thread_local bool bound = false;
  return bound;
}

inline void NoteBoundText(const std::string& text) noexcept {
  if (text.find('\0') != std::string::npos) NulTextBound() = true;
}

// For statements built step by step (soci::statement, exchange, prepare):
// call once the values are bound, before the statement is prepared, so that
// a text holding NUL stops the statement before the driver sees it.
inline void RefuseBoundNulText() {
  if (std::exchange(NulTextBound(), false)) throw soci::soci_error(std::string(kNulTextRefused));
}

}  // namespace orvane::db

namespace soci {

inline details::use_container<std::string, details::no_indicator> use(std::string& t,
                                                                       const std::string& name = std::string()) {
  orvane::db::NoteBoundText(t);
  return details::use_container<std::string, details::no_indicator>(t, name);
}

inline details::use_container<const std::string, details::no_indicator> use(const std::string& t,
                                                                             const std::string& name = std::string()) {
  orvane::db::NoteBoundText(t);
  return details::use_container<const std::string, details::no_indicator>(t, name);
}

inline details::use_container<std::string, indicator> use(std::string& t, indicator& ind,
                                                          const std::string& name = std::string()) {
  orvane::db::NoteBoundText(t);
  return details::use_container<std::string, indicator>(t, ind, name);
}

inline details::use_container<const std::string, indicator> use(const std::string& t, indicator& ind,
                                                                const std::string& name = std::string()) {
  orvane::db::NoteBoundText(t);
  return details::use_container<const std::string, indicator>(t, ind, name);
}

}  // namespace soci
