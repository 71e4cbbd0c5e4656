// config.json as the user or another program may have left it. Whatever the
// reader accepts must come back unchanged after it is written out and read
// again, because a loaded file is written back at the next save.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/config/config_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto loaded = config::detail::unmarshalConfig(text);
  if (!loaded) {
    fuzz::check(!loaded.error().message().empty(), "a refusal says why");
    return 0;
  }
  fuzz::check(loaded->APIKey.empty(), "the key is never taken from the file");

  const std::string saved = config::detail::marshalConfig(*loaded);
  auto reloaded = config::detail::unmarshalConfig(saved);
  fuzz::check(reloaded.has_value(), "a saved file loads again");

  // An empty map is left out of the file and so comes back absent; the two
  // mean the same.
  config::Config expected = *loaded;
  if (expected.AdvancedOptions && expected.AdvancedOptions->empty()) {
    expected.AdvancedOptions.reset();
  }
  fuzz::check(*reloaded == expected, "a loaded file survives saving and loading unchanged");
  fuzz::check(config::detail::marshalConfig(*reloaded) == saved,
              "saving a reloaded file writes the same bytes");
  return 0;
}
