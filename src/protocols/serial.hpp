// The serial port endpoint: one device driven through the terminal interface in raw mode.
//
// ProtocolSerialPort: one reader thread (the only one that puts on and closes chunks_); Send from
// the topology's thread, Close from any thread, both possibly while the reader waits in a read.
// No lock of its own: every field is fixed at construction and the Descriptor locks itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "protocols/common.hpp"
#include "protocols/serial_speed.hpp"
#include "support/descriptor.hpp"
#include "support/error.hpp"

struct termios;

namespace chanweave {

enum class SerialParity { None, Odd, Even, Mark, Space };
enum class SerialStopBits { One, OnePointFive, Two };

// The line settings asked for when the port is opened. A speed or data-bit count of 0 means the
// default (9600, 8).
struct SerialMode {
  int64_t baudRate = 9600;
  int64_t dataBits = 8;
  SerialParity parity = SerialParity::None;
  SerialStopBits stopBits = SerialStopBits::One;
};

// Library error texts that callers and logs see.
inline constexpr std::string_view kSerialPortBusy = "Serial port busy";
inline constexpr std::string_view kSerialPermissionDenied = "Permission denied";
inline constexpr std::string_view kSerialInvalidPort = "Invalid serial port";
inline constexpr std::string_view kSerialPortClosed = "Port has been closed";

// Opens path read-write, not as controlling terminal, in exclusive use, raw, at mode. The
// descriptor is non-blocking and wakeable (Descriptor::Kind::Terminal).
Result<DescriptorPtr> openSerialPort(const std::string& path, const SerialMode& mode);

class ProtocolSerialPort : public Protocol, public Source, public Sink {
 public:
  ProtocolSerialPort(int64_t readBufferSize, std::string path, DescriptorPtr serialPort);
  ~ProtocolSerialPort() override = default;

  void Close() override;
  ProtocolName GetProtocol() const override { return kProtocolSerial; }
  ChunkQueuePtr GetChunkSource() override { return chunks_; }
  Error Send(const ChunkPtr& chunk) override;

  int64_t readBufferSize() const { return readBufferSize_; }
  const std::string& path() const { return *path_; }

 private:
  friend Result<std::shared_ptr<ProtocolSerialPort>> NewProtocolSerialPort(const std::string&,
                                                                          const SerialMode&,
                                                                          int64_t);
  void startReceiving();

  const int64_t readBufferSize_;
  const SharedText path_;
  const DescriptorPtr serialPort_;
  const ChunkQueuePtr chunks_;
};

// Opens the port and starts its reader; a size of 0 or less reads 65536 bytes at most.
Result<std::shared_ptr<ProtocolSerialPort>> NewProtocolSerialPort(const std::string& path,
                                                                const SerialMode& mode,
                                                                int64_t readBufferSize);

// Fills tio (as read from the device) for raw relaying at mode, the standard rates as speed codes;
// "Invalid serial port" for a mode the terminal interface cannot express. custom tells whether the
// rate must still be set as an arbitrary one.
Error applySerialMode(termios& tio, const SerialMode& mode, bool& custom);

}  // namespace chanweave
