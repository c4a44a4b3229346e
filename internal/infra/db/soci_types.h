// SOCI conversions for the value types of our records, so they bind and read
// directly in statements:
//
//   types::Time      a UTC date-time text with milliseconds; NULL read leaves
//                    the value as it was
//   std::optional<types::Time>   NULL is absent
//   bool             read from 0/1 (MySQL) or t/f (PostgreSQL); bound as 1/0
//
// Include this header in every file that binds or reads those types.
#pragma once

#include <soci/soci.h>

#include <optional>
#include <string>

#include "internal/infra/types/time.h"

namespace soci {

template <>
struct type_conversion<orvane::types::Time> {
  using base_type = std::string;
  static void from_base(const std::string& in, indicator ind, orvane::types::Time& out) {
    if (ind == i_null) return;
    auto t = orvane::types::Time::ParseDbText(in);
    if (!t) throw soci_error("cannot read a date-time value: " + t.error().text());
    out = *t;
  }
  static void to_base(const orvane::types::Time& in, std::string& out, indicator& ind) {
    out = in.DbText();
    ind = i_ok;
  }
};

template <>
struct type_conversion<std::optional<orvane::types::Time>> {
  using base_type = std::string;
  static void from_base(const std::string& in, indicator ind, std::optional<orvane::types::Time>& out) {
    if (ind == i_null) {
      out.reset();
      return;
    }
    auto t = orvane::types::Time::ParseDbText(in);
    if (!t) throw soci_error("cannot read a date-time value: " + t.error().text());
    out = *t;
  }
  static void to_base(const std::optional<orvane::types::Time>& in, std::string& out, indicator& ind) {
    if (!in) {
      ind = i_null;
      return;
    }
    out = in->DbText();
    ind = i_ok;
  }
};

template <>
struct type_conversion<bool> {
  using base_type = std::string;
  static void from_base(const std::string& in, indicator ind, bool& out) {
    if (ind == i_null) return;
    out = in == "1" || in == "t" || in == "true" || in == "TRUE" || in == "T";
  }
  static void to_base(bool in, std::string& out, indicator& ind) {
    out = in ? "1" : "0";
    ind = i_ok;
  }
};

}  // namespace soci
