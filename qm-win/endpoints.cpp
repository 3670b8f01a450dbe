/*
 * Queries the platform audio layer for capture or render endpoints and builds Endpoint records
 * from them. It finds an endpoint by id or name and counts the active audio sessions of other
 * processes on an endpoint. Every query goes through device_enumerator, which caches one
 * enumerator per thread and makes a new one when the backend generation changes. Device ids and
 * text properties arrive as UTF-16 and are stored as UTF-8.
 */
#include "qm-win/endpoints.hpp"

#include <fmt/format.h>

#include "qm-win/unicode_lower.hpp"
#include "qm-core/utf8.hpp"

namespace qm_win {

namespace {

// The cached enumerator of one thread, tagged with the backend generation it was created under.
struct EnumeratorSlot {
  std::uint64_t generation = 0;
  std::shared_ptr<layer::DeviceEnumerator> enumerator;
};
thread_local EnumeratorSlot t_enumerator;

// An id that does not convert from UTF-16 becomes the platform error ERROR_NO_UNICODE_TRANSLATION
// rather than an empty string.
WinResult<std::string> device_id(layer::Device& device) {
  std::u16string wide;
  if (const layer::HResult hr = device.get_id(wide); layer::failed(hr)) return win_fail(hr);
  std::optional<std::string> id = qm_core::utf16_to_utf8(wide);
  if (!id) return std::unexpected(WindowsError::from_win32(layer::ERROR_NO_UNICODE_TRANSLATION));
  return *std::move(id);
}

// The fallback is used both when the read failed and when the property holds a number or nothing.
std::string text_or(const WinResult<PropertyValue>& value, std::string fallback) {
  if (value) {
    if (const auto* text = std::get_if<std::string>(&*value)) return *text;
  }
  return fallback;
}

}  // namespace

// The slot is cleared before creating, so a failed creation leaves no stale enumerator behind for
// the next call.
WinResult<std::shared_ptr<layer::DeviceEnumerator>> device_enumerator() {
  const std::uint64_t generation = layer::backend_generation();
  if (t_enumerator.enumerator && t_enumerator.generation == generation) return t_enumerator.enumerator;
  t_enumerator = {};
  std::shared_ptr<layer::DeviceEnumerator> created;
  const layer::HResult hr = layer::backend()->create_device_enumerator(created);
  if (auto error = call_failure(hr, created)) return std::unexpected(*std::move(error));
  t_enumerator = {generation, created};
  return created;
}

// Any failure gives nullopt. In list_endpoints that only means no endpoint is flagged as the
// default for that role.
std::optional<std::string> default_endpoint_id(layer::DeviceEnumerator& enumerator, Direction direction,
                                               layer::Role role) {
  std::shared_ptr<layer::Device> device;
  const layer::HResult hr = enumerator.get_default_audio_endpoint(data_flow(direction), role, device);
  if (call_failure(hr, device)) return std::nullopt;
  WinResult<std::string> id = device_id(*device);
  if (!id) return std::nullopt;
  return *std::move(id);
}

WinResult<std::shared_ptr<layer::Device>> endpoint_by_id(std::string_view id) {
  auto enumerator = device_enumerator();
  if (!enumerator) return std::unexpected(enumerator.error());
  std::shared_ptr<layer::Device> device;
  const layer::HResult hr = (*enumerator)->get_device(qm_core::utf8_to_utf16(id), device);
  if (auto error = call_failure(hr, device)) return std::unexpected(*std::move(error));
  return device;
}

// Text comes back as a string, and text that does not convert becomes an empty string. UInt32
// comes back as a number. Empty and other types give a default-constructed PropertyValue instead
// of an error.
WinResult<PropertyValue> read_string_property(layer::Device& device, layer::PropertyKey key) {
  std::shared_ptr<layer::PropertyStore> store;
  const layer::HResult hr = device.open_property_store(store);
  if (auto error = call_failure(hr, store)) return std::unexpected(*std::move(error));
  layer::PropVariant value;
  if (const layer::HResult got = store->get_value(key, value); layer::failed(got)) return win_fail(got);
  switch (value.type) {
    case layer::PropVariant::Type::Text: return PropertyValue(qm_core::utf16_to_utf8(value.text).value_or(std::string()));
    case layer::PropVariant::Type::UInt32: return PropertyValue(value.number);
    case layer::PropVariant::Type::Empty:
    case layer::PropVariant::Type::Other: break;
  }
  return PropertyValue();
}

WinResult<std::vector<Endpoint>> list_endpoints(Direction direction) {
  auto enumerator = device_enumerator();
  if (!enumerator) return std::unexpected(enumerator.error());
  layer::DeviceEnumerator& devices = **enumerator;

  // The console and communications defaults are read before the collection is enumerated, and only
  // active endpoints are listed. A failure to get a device or its id aborts the whole list. A
  // missing name or adapter falls back to placeholder text, and a missing form factor stays
  // Unknown.
  const std::optional<std::string> console = default_endpoint_id(devices, direction, layer::Role::Console);
  const std::optional<std::string> communications =
      default_endpoint_id(devices, direction, layer::Role::Communications);

  std::shared_ptr<layer::DeviceCollection> collection;
  layer::HResult hr = devices.enum_audio_endpoints(data_flow(direction), layer::DEVICE_STATE_ACTIVE, collection);
  if (auto error = call_failure(hr, collection)) return std::unexpected(*std::move(error));
  std::uint32_t count = 0;
  if (hr = collection->get_count(count); layer::failed(hr)) return win_fail(hr);

  std::vector<Endpoint> endpoints;
  endpoints.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::shared_ptr<layer::Device> device;
    hr = collection->item(i, device);
    if (auto error = call_failure(hr, device)) return std::unexpected(*std::move(error));
    WinResult<std::string> id = device_id(*device);
    if (!id) return std::unexpected(id.error());

    Endpoint endpoint;
    endpoint.id = *std::move(id);
    endpoint.name = text_or(read_string_property(*device, layer::PropertyKey::DeviceFriendlyName), "(unnamed device)");
    const auto form_factor = read_string_property(*device, layer::PropertyKey::AudioEndpointFormFactor);
    if (form_factor) {
      if (const auto* number = std::get_if<std::uint32_t>(&*form_factor))
        endpoint.form_factor = FormFactor::from_platform(*number);
    }
    endpoint.adapter = text_or(read_string_property(*device, layer::PropertyKey::DeviceInterfaceFriendlyName), "");
    endpoint.is_default = console && *console == endpoint.id;
    endpoint.is_default_communications = communications && *communications == endpoint.id;
    endpoints.push_back(std::move(endpoint));
  }
  return endpoints;
}

// With no wanted value, the endpoint flagged as the console default is returned. Otherwise an
// exact id match wins first, then the first endpoint, in listed order, whose lower-cased name
// contains the lower-cased wanted text. When nothing matches, the error message names every listed
// device.
qm_core::Result<Endpoint> find_endpoint(Direction direction, const std::optional<std::string>& wanted) {
  auto listed = list_endpoints(direction);
  if (!listed) {
    return qm_core::fail(fmt::format("cannot list {} devices: {}", direction_text(direction), listed.error().text()));
  }
  const std::vector<Endpoint>& endpoints = *listed;
  if (!wanted) {
    for (const Endpoint& e : endpoints) {
      if (e.is_default) return e;
    }
    return qm_core::fail(fmt::format("no default {} device", direction_text(direction)));
  }
  for (const Endpoint& e : endpoints) {
    if (e.id == *wanted) return e;
  }
  const std::string needle = to_lower_unicode(*wanted);
  for (const Endpoint& e : endpoints) {
    if (to_lower_unicode(e.name).find(needle) != std::string::npos) return e;
  }
  std::string names;
  for (const Endpoint& e : endpoints) {
    if (!names.empty()) names += ", ";
    names += e.name;
  }
  return qm_core::fail(
      fmt::format("no {} device matches '{}'; available: {}", direction_text(direction), *wanted, names));
}

// Only sessions in the Active state are counted. A session whose process id cannot be read is
// skipped, and sessions of this process are excluded. Any other failed call aborts the count with
// that error.
WinResult<std::uint32_t> count_other_sessions(std::string_view endpoint_id) {
  auto device = endpoint_by_id(endpoint_id);
  if (!device) return std::unexpected(device.error());

  std::shared_ptr<layer::AudioSessionManager> manager;
  layer::HResult hr = (*device)->activate_session_manager(manager);
  if (auto error = call_failure(hr, manager)) return std::unexpected(*std::move(error));
  std::shared_ptr<layer::AudioSessionEnumerator> sessions;
  hr = manager->get_session_enumerator(sessions);
  if (auto error = call_failure(hr, sessions)) return std::unexpected(*std::move(error));

  const std::uint32_t own_pid = layer::backend()->current_process_id();
  std::int32_t count = 0;
  if (hr = sessions->get_count(count); layer::failed(hr)) return win_fail(hr);

  std::uint32_t others = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    std::shared_ptr<layer::AudioSessionControl> session;
    hr = sessions->get_session(i, session);
    if (auto error = call_failure(hr, session)) return std::unexpected(*std::move(error));
    layer::AudioSessionState state = layer::AudioSessionState::Inactive;
    if (hr = session->get_state(state); layer::failed(hr)) return win_fail(hr);
    if (state != layer::AudioSessionState::Active) continue;

    std::shared_ptr<layer::AudioSessionControl2> control;
    hr = session->query_control2(control);
    if (auto error = call_failure(hr, control)) return std::unexpected(*std::move(error));
    std::uint32_t pid = 0;
    if (layer::failed(control->get_process_id(pid))) continue;
    if (pid != own_pid) ++others;
  }
  return others;
}

}  // namespace qm_win
