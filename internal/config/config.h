#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "internal/common/error.h"

namespace config {

// The account service that a fresh installation signs in to.
inline constexpr char kDefaultAPIBaseURL[] = "https://api.quillmere.ai";

struct ProxySettings {
  bool Enabled = false;
  std::string Type;
  std::string Host;
  std::int64_t Port = 0;
  std::string Username;
  std::string Password;

  friend bool operator==(const ProxySettings&, const ProxySettings&) = default;
};

// The program's settings. One record is loaded at start and shared by
// reference for the whole run; the API key lives only in memory and in the
// encrypted key file, never in config.json.
struct Config {
  std::string APIKey;
  std::string APIBaseURL;
  std::string DataDir;
  std::string Theme;
  std::string Language;
  bool AutoSave = false;
  std::optional<config::ProxySettings> ProxySettings;
  std::optional<std::map<std::string, std::string>> AdvancedOptions;

  // Writes config.json in the data directory (never the key).
  common::Result<> Save() const;

  // Stores a newly issued key: in this record, in the key file, then in
  // config.json through Save. Errors come back unwrapped.
  common::Result<> SetAPIKey(const std::string& key);

  friend bool operator==(const Config&, const Config&) = default;
};

// A record holding the defaults. Creates the data directory as a side effect
// (a failure to do so is ignored) and writes nothing else.
Config DefaultConfig();

// Loads config.json from the data directory, or the defaults when it does not
// exist. The stored key is read only when config.json exists; any failure to
// read it leaves APIKey empty and is not reported.
common::Result<Config> LoadConfig();

}  // namespace config
