#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace common {

// Lexically cleans a slash-separated path: repeated separators collapse, "."
// elements vanish, ".." removes the element before it (and is dropped at the
// root), and no separator trails. An empty path cleans to ".".
std::string CleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result. Returns "" when
// every element is empty, so joining "" and "quillmere.db" gives the bare name.
std::string JoinPath(std::initializer_list<std::string_view> elements);

}  // namespace common
