#include "internal/config/config.h"

#include <sys/stat.h>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "internal/common/fs.h"
#include "internal/common/paths.h"
#include "internal/config/config_internal.h"

namespace config {

using common::Error;
using common::Fail;
using common::Result;

namespace detail {

std::string getDefaultDataDir() {
  const char* home = std::getenv("HOME");
  std::string base = common::JoinPath({home ? home : "", "Library", "Application Support"});
  return common::JoinPath({base, "Quillmere"});
}

std::string getConfigPath() {
  return common::JoinPath({getDefaultDataDir(), "config.json"});
}

namespace {

// ---------------------------------------------------------------------------
// Writing

void appendHex4(std::string& out, unsigned value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) {
    out += kHex[(value >> shift) & 0xF];
  }
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  std::size_t n = 0;
  unsigned min = 0;
  unsigned cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) {
    return 0;
  }
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      return 0;
    }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

// A JSON string with the usual escapes. "<", ">" and "&" are escaped too, so
// that the file can be embedded in markup unharmed, as are U+2028 and U+2029;
// bytes that are not UTF-8 become U+FFFD.
void appendString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          appendHex4(out, c);
          break;
        default:
          if (c < 0x20) {
            appendHex4(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const std::size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      appendHex4(out, 0x2028 | (static_cast<unsigned char>(s[i + 2]) & 1));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

// Writes objects member by member with a two-space indent per level, the
// layout of config.json.
class ObjectWriter {
 public:
  ObjectWriter(std::string& out, int depth) : out_(out), depth_(depth) { out_ += '{'; }

  void key(std::string_view name) {
    out_ += first_ ? "\n" : ",\n";
    first_ = false;
    out_.append(2 * (depth_ + 1), ' ');
    appendString(out_, name);
    out_ += ": ";
  }
  void member(std::string_view name, std::string_view value) {
    key(name);
    appendString(out_, value);
  }
  void member(std::string_view name, bool value) {
    key(name);
    out_ += value ? "true" : "false";
  }
  void member(std::string_view name, std::int64_t value) {
    key(name);
    out_ += std::to_string(value);
  }
  void close() {
    if (!first_) {
      out_ += '\n';
      out_.append(2 * depth_, ' ');
    }
    out_ += '}';
  }

 private:
  std::string& out_;
  int depth_;
  bool first_ = true;
};

// ---------------------------------------------------------------------------
// Reading

// A parsed JSON value that keeps the members of an object in document order,
// duplicates included, so that the last of two members for one field wins as
// it appears in the file.
struct Member;
struct Node {
  enum class Kind { Null, Bool, Integer, Unsigned, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsignedInteger = 0;
  std::string string;
  std::vector<Node> items;
  // A vector may hold a type that is still incomplete here, a pair may not.
  std::vector<Member> members;
};

struct Member {
  std::string name;
  Node value;
};

const char* kindName(Node::Kind kind) {
  switch (kind) {
    case Node::Kind::Null:
      return "null";
    case Node::Kind::Bool:
      return "a boolean";
    case Node::Kind::Integer:
    case Node::Kind::Unsigned:
    case Node::Kind::Float:
      return "a number";
    case Node::Kind::String:
      return "a string";
    case Node::Kind::Array:
      return "an array";
    case Node::Kind::Object:
      return "an object";
  }
  return "a value";
}

class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return add(Node{}); }
  bool boolean(bool value) override {
    Node n;
    n.kind = Node::Kind::Bool;
    n.boolean = value;
    return add(std::move(n));
  }
  bool number_integer(number_integer_t value) override {
    Node n;
    n.kind = Node::Kind::Integer;
    n.integer = value;
    return add(std::move(n));
  }
  bool number_unsigned(number_unsigned_t value) override {
    Node n;
    n.kind = Node::Kind::Unsigned;
    n.unsignedInteger = value;
    return add(std::move(n));
  }
  bool number_float(number_float_t, const string_t&) override {
    Node n;
    n.kind = Node::Kind::Float;
    return add(std::move(n));
  }
  bool string(string_t& value) override {
    Node n;
    n.kind = Node::Kind::String;
    n.string = std::move(value);
    return add(std::move(n));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    Node n;
    n.kind = Node::Kind::Object;
    return open(std::move(n));
  }
  bool key(string_t& name) override {
    pendingKey_ = std::move(name);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    Node n;
    n.kind = Node::Kind::Array;
    return open(std::move(n));
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what.front() == '[') {
      if (auto end = what.find("] "); end != std::string::npos) {
        what.erase(0, end + 2);
      }
    }
    error_ = std::move(what);
    return false;
  }

  Node& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  // The reader looks at the root object, its members and their members, and
  // at no more than the kind of anything below. Deeper values are parsed but
  // not kept: a tree as deep as the document would be freed recursively, and
  // a file nested deeply enough would overflow the stack at every start.
  static constexpr std::size_t kKeptDepth = 2;

  // Places a finished value into the container being filled, or as the root.
  // Returns nullptr for a value that is not kept.
  Node* place(Node node) {
    if (stack_.empty()) {
      root_ = std::move(node);
      return &root_;
    }
    if (stack_.size() > kKeptDepth) {
      return nullptr;
    }
    Node& parent = *stack_.back();
    if (parent.kind == Node::Kind::Object) {
      parent.members.push_back(Member{std::move(pendingKey_), std::move(node)});
      return &parent.members.back().value;
    }
    parent.items.push_back(std::move(node));
    return &parent.items.back();
  }
  bool add(Node node) {
    place(std::move(node));
    return true;
  }
  bool open(Node node) {
    stack_.push_back(place(std::move(node)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  Node root_;
  // The open containers, outermost first; nullptr for those not kept.
  std::vector<Node*> stack_;
  std::string pendingKey_;
  std::string error_;
};

// Letter case folded the way a member name is compared with a field's key:
// ASCII letters, plus the two non-ASCII letters whose case partners are ASCII
// (KELVIN SIGN for "k" and LATIN SMALL LETTER LONG S for "s").
std::string foldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (s.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else if (s.substr(i, 2) == "\xC5\xBF") {
      out += 's';
      i += 1;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The field key that a member name selects: an exact match first, else a
// match without regard to letter case. Returns nullptr for no field.
template <std::size_t N>
const char* matchKey(std::string_view name, const std::array<const char*, N>& keys) {
  for (const char* key : keys) {
    if (name == key) {
      return key;
    }
  }
  const std::string folded = foldCase(name);
  for (const char* key : keys) {
    if (folded == key) {
      return key;
    }
  }
  return nullptr;
}

Error wrongType(std::string_view key, const Node& node, std::string_view expected) {
  return Error("wrong type for \"" + std::string(key) + "\": expected " + std::string(expected) +
               ", got " + kindName(node.kind));
}

Result<> readString(std::string_view key, const Node& node, std::string& field) {
  if (node.kind == Node::Kind::Null) {
    return {};
  }
  if (node.kind != Node::Kind::String) {
    return Fail(wrongType(key, node, "a string"));
  }
  field = node.string;
  return {};
}

Result<> readBool(std::string_view key, const Node& node, bool& field) {
  if (node.kind == Node::Kind::Null) {
    return {};
  }
  if (node.kind != Node::Kind::Bool) {
    return Fail(wrongType(key, node, "a boolean"));
  }
  field = node.boolean;
  return {};
}

// A signed 64-bit integer: a fraction, an exponent or a value out of range is
// a wrong type.
Result<> readInt64(std::string_view key, const Node& node, std::int64_t& field) {
  if (node.kind == Node::Kind::Null) {
    return {};
  }
  if (node.kind == Node::Kind::Integer) {
    field = node.integer;
    return {};
  }
  if (node.kind == Node::Kind::Unsigned &&
      node.unsignedInteger <=
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    field = static_cast<std::int64_t>(node.unsignedInteger);
    return {};
  }
  return Fail(wrongType(key, node, "a 64-bit integer"));
}

Result<> readProxySettings(const Node& node, ProxySettings& proxy) {
  static constexpr std::array<const char*, 6> kKeys = {"enabled", "type",     "host",
                                                       "port",    "username", "password"};
  for (const auto& [name, value] : node.members) {
    const char* key = matchKey(name, kKeys);
    if (key == nullptr) {
      continue;
    }
    const std::string_view k = key;
    Result<> read;
    if (k == "enabled") {
      read = readBool(k, value, proxy.Enabled);
    } else if (k == "type") {
      read = readString(k, value, proxy.Type);
    } else if (k == "host") {
      read = readString(k, value, proxy.Host);
    } else if (k == "port") {
      read = readInt64(k, value, proxy.Port);
    } else if (k == "username") {
      read = readString(k, value, proxy.Username);
    } else {
      read = readString(k, value, proxy.Password);
    }
    if (!read) {
      return read;
    }
  }
  return {};
}

Result<> readAdvancedOptions(const Node& node, std::map<std::string, std::string>& options) {
  for (const auto& [name, value] : node.members) {
    std::string text;
    if (auto read = readString("advanced_options." + name, value, text); !read) {
      return read;
    }
    options[name] = std::move(text);
  }
  return {};
}

}  // namespace

std::string marshalConfig(const Config& config) {
  std::string out;
  ObjectWriter root(out, 0);
  root.member("api_base_url", config.APIBaseURL);
  root.member("data_dir", config.DataDir);
  root.member("theme", config.Theme);
  root.member("language", config.Language);
  root.member("auto_save", config.AutoSave);
  if (config.ProxySettings) {
    const ProxySettings& proxy = *config.ProxySettings;
    root.key("proxy_settings");
    ObjectWriter nested(out, 1);
    nested.member("enabled", proxy.Enabled);
    nested.member("type", proxy.Type);
    nested.member("host", proxy.Host);
    nested.member("port", proxy.Port);
    if (!proxy.Username.empty()) {
      nested.member("username", proxy.Username);
    }
    if (!proxy.Password.empty()) {
      nested.member("password", proxy.Password);
    }
    nested.close();
  }
  if (config.AdvancedOptions && !config.AdvancedOptions->empty()) {
    root.key("advanced_options");
    ObjectWriter nested(out, 1);
    // std::map iterates in ascending byte order of its keys.
    for (const auto& [key, value] : *config.AdvancedOptions) {
      nested.member(key, value);
    }
    nested.close();
  }
  root.close();
  return out;
}

Result<Config> unmarshalConfig(std::string_view text) {
  // The library would skip a byte-order mark; a configuration file with one
  // is not plain JSON text, so it is refused like any other stray byte.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return Fail("invalid character at the start of the file: byte-order mark");
  }
  TreeBuilder builder;
  if (!nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json,
                                 /*strict=*/true, /*ignore_comments=*/false)) {
    return Fail(builder.error().empty() ? "invalid JSON" : builder.error());
  }
  const Node& root = builder.root();
  Config config;
  if (root.kind == Node::Kind::Null) {
    return config;
  }
  if (root.kind != Node::Kind::Object) {
    return Fail(std::string("expected a JSON object, got ") + kindName(root.kind));
  }
  static constexpr std::array<const char*, 7> kKeys = {
      "api_base_url", "data_dir",       "theme",           "language",
      "auto_save",    "proxy_settings", "advanced_options"};
  for (const auto& [name, value] : root.members) {
    const char* key = matchKey(name, kKeys);
    if (key == nullptr) {
      continue;  // Unknown members, the API key among them, are ignored.
    }
    const std::string_view k = key;
    Result<> read;
    if (k == "api_base_url") {
      read = readString(k, value, config.APIBaseURL);
    } else if (k == "data_dir") {
      read = readString(k, value, config.DataDir);
    } else if (k == "theme") {
      read = readString(k, value, config.Theme);
    } else if (k == "language") {
      read = readString(k, value, config.Language);
    } else if (k == "auto_save") {
      read = readBool(k, value, config.AutoSave);
    } else if (k == "proxy_settings") {
      if (value.kind == Node::Kind::Null) {
        config.ProxySettings.reset();
      } else if (value.kind != Node::Kind::Object) {
        read = Fail(wrongType(k, value, "an object"));
      } else {
        if (!config.ProxySettings) {
          config.ProxySettings.emplace();
        }
        read = readProxySettings(value, *config.ProxySettings);
      }
    } else {
      if (value.kind == Node::Kind::Null) {
        config.AdvancedOptions.reset();
      } else if (value.kind != Node::Kind::Object) {
        read = Fail(wrongType(k, value, "an object"));
      } else {
        if (!config.AdvancedOptions) {
          config.AdvancedOptions.emplace();
        }
        read = readAdvancedOptions(value, *config.AdvancedOptions);
      }
    }
    if (!read) {
      return Fail(read.error());
    }
  }
  return config;
}

}  // namespace detail

Config DefaultConfig() {
  const std::string dataDir = detail::getDefaultDataDir();
  (void)common::MkdirAll(dataDir, 0700);
  Config config;
  config.APIBaseURL = kDefaultAPIBaseURL;
  config.DataDir = dataDir;
  config.Theme = "dark";
  config.Language = "en-US";
  config.AutoSave = true;
  config.AdvancedOptions.emplace();
  return config;
}

Result<Config> LoadConfig() {
  const std::string path = detail::getConfigPath();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return DefaultConfig();
  }
  auto data = common::ReadFile(path);
  if (!data) {
    return Fail(Error::Wrap("failed to read config: ", data.error()));
  }
  auto config = detail::unmarshalConfig(*data);
  if (!config) {
    return Fail(Error::Wrap("failed to parse config: ", config.error()));
  }
  if (auto key = detail::loadEncryptedAPIKey()) {
    config->APIKey = std::move(*key);
  }
  return config;
}

Result<> Config::Save() const {
  const std::string path = detail::getConfigPath();
  (void)common::MkdirAll(common::DirName(path), 0700);
  if (auto written = common::WriteFileInPlace(path, detail::marshalConfig(*this), 0600); !written) {
    return Fail(Error::Wrap("failed to write config: ", written.error()));
  }
  return {};
}

}  // namespace config
