/*
 * Checks encodeForm against a table of fields and expected wire strings. The table covers empty
 * input, byte-order sorting of names, kept characters, a space as "+", %XX escapes for reserved,
 * multibyte, NUL and 0xFF bytes, and encoding of names.
 */
#include <gtest/gtest.h>

#include "internal/api/auth_client_internal.h"

namespace api::detail {
namespace {

struct FormCase {
  std::vector<std::pair<std::string, std::string>> fields;
  std::string encoded;
};

TEST(EncodeFormTest, MatchesTheWireFormat) {
  // "B" sorts before "a" because 0x42 < 0x61, and "a" sorts before "ab" because it is a shorter
  // prefix.
  const FormCase cases[] = {
      {{}, ""},
      {{{"csrf", "t"}}, "csrf=t"},
      // Sorted by the bytes of the names, whatever the order of adding.
      {{{"password", "p"}, {"email", "e"}, {"csrf", "c"}}, "csrf=c&email=e&password=p"},
      {{{"b", "1"}, {"a", "2"}, {"B", "3"}, {"ab", "4"}}, "B=3&a=2&ab=4&b=1"},
      {{{"k", "AZaz09-_.~"}}, "k=AZaz09-_.~"},
      {{{"k", "a b"}}, "k=a+b"},
      {{{"k", "+&=%/?#@!*'()"}}, "k=%2B%26%3D%25%2F%3F%23%40%21%2A%27%28%29"},
      {{{"k", "ä€\n\t"}}, "k=%C3%A4%E2%82%AC%0A%09"},
      {{{"k", std::string("\0\xff", 2)}}, "k=%00%FF"},
      {{{"a name", ""}}, "a+name="},
  };
  for (const FormCase& c : cases) {
    EXPECT_EQ(encodeForm(c.fields), c.encoded);
  }
}

}  // namespace
}  // namespace api::detail
