/*
 * Table-driven checks that CleanPath works on the text alone, and that JoinPath skips empty
 * elements before cleaning.
 */
#include "internal/common/paths.h"

#include <gtest/gtest.h>

namespace common {
namespace {

struct CleanCase {
  const char* in;
  const char* out;
};

TEST(PathsTest, CleanIsLexical) {
  const CleanCase cases[] = {
      {"", "."},         {".", "."},       {"/", "/"},      {"//", "/"},
      {"a//b", "a/b"},   {"a/./b", "a/b"}, {"a/b/", "a/b"}, {"a/b/..", "a"},
      {"a/../..", ".."}, {"../a", "../a"}, {"/..", "/"},    {"/../a/b/../c", "/a/c"},
      {"./", "."},       {"a/..", "."},
  };
  for (const auto& c : cases) {
    // Streaming the input names the failing case in the message.
    EXPECT_EQ(CleanPath(c.in), c.out) << "input: \"" << c.in << "\"";
  }
}

TEST(PathsTest, JoinSkipsEmptyElementsAndCleans) {
  EXPECT_EQ(JoinPath({"/Users/u", "Library", "Application Support", "Quillmere"}),
            "/Users/u/Library/Application Support/Quillmere");
  EXPECT_EQ(JoinPath({"/Users/u/", "Library"}), "/Users/u/Library");
  EXPECT_EQ(JoinPath({"", "Library", "Application Support"}), "Library/Application Support");
  EXPECT_EQ(JoinPath({"", "quillmere.db"}), "quillmere.db");
  EXPECT_EQ(JoinPath({"", ""}), "");
  // "d/../x" cleans to "x", so a ".." element can undo the one before it.
  EXPECT_EQ(JoinPath({"d", "..", "x"}), "x");
  // Slashes at either end of an element and "." elements vanish in the cleaning.
  EXPECT_EQ(JoinPath({"/d//", "./tools", "codex"}), "/d/tools/codex");
}

}  // namespace
}  // namespace common
