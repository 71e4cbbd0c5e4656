/*
 * Lexical path cleaning and joining; JoinPath concatenates the non-empty elements and passes the
 * result through CleanPath.
 */
#include "internal/common/paths.h"

#include <vector>

namespace common {

std::string CleanPath(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  // Number of leading ".." elements of a relative path, which cannot be
  // removed because nothing precedes them.
  std::size_t fixed = 0;
  std::size_t pos = 0;
  // The <= visits the element after the last slash; pos then passes the end and the loop stops.
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") {
      continue;
    }
    if (part == "..") {
      // ".." removes only elements after the fixed ones, so "a/../.." pops "a" and then keeps
      // ".."; at the root it is dropped.
      if (parts.size() > fixed) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        ++fixed;
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  if (rooted) {
    out = "/";
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      out += '/';
    }
    out += parts[i];
  }
  // "a/.." leaves no elements and no root, so the result is ".".
  if (out.empty()) {
    return ".";
  }
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool any = false;
  for (std::string_view element : elements) {
    if (element.empty()) {
      continue;
    }
    if (any) {
      joined += '/';
    }
    joined += element;
    any = true;
  }
  if (!any) {
    return "";
  }
  return CleanPath(joined);
}

}  // namespace common
