/*
 * Turns serial settings into a serial-port endpoint. Each line option that is given overrides
 * SerialMode's default. A parity or stop-bits value outside the accepted set returns an error. The
 * path is required.
 */
#include <string_view>

#include "protocols/serial.hpp"
#include "route/setup.hpp"

namespace chanweave {
namespace {

// Null counts as present here, so it raises like any other wrong type.
bool present(const Json& settings, std::string_view key) {
  return settings.is_object() && settings.find(key) != settings.end();
}

}  // namespace

Result<ProtocolPtr> protocolInstanceFromConfigSerial(const Json& settings) {
  SerialMode mode;
  if (present(settings, "baudRate")) mode.baudRate = roundToInt64(requireNumber(settings, "baudRate"));
  if (present(settings, "dataBits")) mode.dataBits = roundToInt64(requireNumber(settings, "dataBits"));
  if (present(settings, "parity")) {
    static const std::pair<std::string_view, SerialParity> kParities[] = {
        {"none", SerialParity::None}, {"odd", SerialParity::Odd},     {"even", SerialParity::Even},
        {"mark", SerialParity::Mark}, {"space", SerialParity::Space},
    };
    const std::string& text = requireString(settings, "parity");
    const SerialParity* parity = nullptr;
    for (const auto& [name, value] : kParities) {
      // There is no break, but the names are distinct, so at most one matches. The comparison is
      // exact, so "None" or "ODD" matches nothing and falls to the error.
      if (text == name) parity = &value;
    }
    if (parity == nullptr) return Error(fmt::format("unsupported parity value: {}", text));
    mode.parity = *parity;
  }
  if (present(settings, "stopBits")) {
    double stopBits = requireNumber(settings, "stopBits");
    // These are exact floating comparisons. 1.5 is exactly representable, so a configured 1.5
    // matches, while 1.4 or 3 reaches the error.
    if (stopBits == 1) {
      mode.stopBits = SerialStopBits::One;
    } else if (stopBits == 1.5) {
      mode.stopBits = SerialStopBits::OnePointFive;
    } else if (stopBits == 2) {
      mode.stopBits = SerialStopBits::Two;
    } else {
      return Error(fmt::format("unsupported stop-bits value: {:f}", stopBits));
    }
  }
  // The path is read after the line options, so a bad parity or stop-bits value is reported before
  // a missing path.
  int64_t readBufferSize = jsonFloat64ToInt(jsonField(settings, "readBufferSize"), 0);
  const std::string& path = requireString(settings, "path");

  Result<std::shared_ptr<ProtocolSerialPort>> port = NewProtocolSerialPort(path, mode, readBufferSize);
  if (port.err) return port.err;
  return ProtocolPtr(std::move(port.value));
}

}  // namespace chanweave
