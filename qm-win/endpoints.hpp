#pragma once
// The audio endpoints: the per-thread device enumerator, default endpoints, the listing with its
// property defaults, resolving an endpoint by id or name, and counting other processes' sessions.
// Every call is synchronous on the caller's thread; errors are returned, never logged.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qm-core/result.hpp"
#include "qm-win/audio_layer.hpp"
#include "qm-win/endpoint.hpp"
#include "qm-win/windows_error.hpp"

namespace qm_win {

// This thread's device enumerator: created on first use and kept in a per-thread slot. A failed
// creation leaves the slot empty, so the next call tries again.
WinResult<std::shared_ptr<layer::DeviceEnumerator>> device_enumerator();

// The id of the default endpoint of the direction for the role; none on any failure.
std::optional<std::string> default_endpoint_id(layer::DeviceEnumerator& enumerator, Direction direction,
                                               layer::Role role);

// Opens an endpoint by its id through this thread's enumerator.
WinResult<std::shared_ptr<layer::Device>> endpoint_by_id(std::string_view id);

// A property value: none (missing or of another type), text, or an unsigned 32-bit number.
using PropertyValue = std::variant<std::monostate, std::string, std::uint32_t>;

WinResult<PropertyValue> read_string_property(layer::Device& device, layer::PropertyKey key);

// The active endpoints of the direction, in the platform's order.
WinResult<std::vector<Endpoint>> list_endpoints(Direction direction);

// The endpoint with the id `wanted`, else the first whose name holds `wanted` in any letter case;
// without `wanted`, the console default.
qm_core::Result<Endpoint> find_endpoint(Direction direction, const std::optional<std::string>& wanted);

// How many other processes hold an active audio session on the endpoint.
WinResult<std::uint32_t> count_other_sessions(std::string_view endpoint_id);

}  // namespace qm_win
