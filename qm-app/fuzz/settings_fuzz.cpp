// libFuzzer entry for the settings reader: any bytes must give a record or an error, never a crash,
// and a record that was read must survive being written and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qm-app/control/settings.hpp"
#include "qm-app/support/json.hpp"
#include "qm-core/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto settings = qm_app::parse_settings(text);
  if (!settings) return 0;
  if (!qm_core::is_valid_utf8(text)) std::abort();  // the reader passed malformed UTF-8 through
  auto again = qm_app::parse_settings(qm_app::write_settings_json(*settings));
  if (!again || *again != *settings) std::abort();
  (void)qm_app::settings_after_start(*settings);
  return 0;
}
