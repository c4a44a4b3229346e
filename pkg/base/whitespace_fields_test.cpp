/*
 * A table of inputs checks the splitting, including empty and all-space text and bytes that must
 * stay inside a field.
 */
#include "pkg/base/whitespace_fields.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::whitespace_fields_test {
namespace {

TEST(WhitespaceFields, SplitsAtRunsOfEveryAsciiSpace) {
  using V = std::vector<std::string_view>;
  // Each text is an owned string, so the views stay valid while compared; the length 5 keeps the
  // bytes after the NUL.
  const struct {
    std::string text;
    V fields;
  } cases[] = {
      {"", {}},
      {" \t\n\v\f\r", {}},
      {"Bearer abc", {"Bearer", "abc"}},
      {"\t Bearer \r\n abc.def \f", {"Bearer", "abc.def"}},
      {std::string("a\0b c", 5), {std::string_view("a\0b", 3), "c"}},  // NUL is no space
      {"a\xc2\xa0" "b", {"a\xc2\xa0" "b"}},                              // nor is a non-ASCII space
  };
  for (const auto& c : cases) EXPECT_EQ(WhitespaceFields(c.text), c.fields) << '"' << c.text << '"';
}

}  // namespace
}  // namespace orvane::whitespace_fields_test
