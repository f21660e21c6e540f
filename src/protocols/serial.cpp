#include "protocols/serial.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <utility>

#include "protocols/reader.hpp"
#include "support/log.hpp"
#include "support/thread.hpp"

namespace chanweave {
namespace {

constexpr int64_t kDefaultReadBufferSize = 65536;

struct StandardSpeed {
  int64_t rate;
  speed_t code;
};

// The rates the terminal interface names with a code of its own.
constexpr StandardSpeed kStandardSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

const StandardSpeed* standardSpeed(int64_t rate) {
  for (const auto& s : kStandardSpeeds) {
    if (s.rate == rate) return &s;
  }
  return nullptr;
}

// The library's texts for the failures a caller can act on; the system's text for the rest.
Error portError(int err) {
  switch (err) {
    case EBUSY:
      return Error(std::string(kSerialPortBusy));
    case EACCES:
    case EPERM:
      return Error(std::string(kSerialPermissionDenied));
    case ENOTTY:
    case EINVAL:
      return Error(std::string(kSerialInvalidPort));
    default:
      return Error::fromErrno(err);
  }
}

Error invalidPort() { return Error(std::string(kSerialInvalidPort)); }

// A read or write on a port closed here reads as the port's end.
Error ioError(const Error& err) {
  if (err.message() == Descriptor::closedError().message()) {
    return Error(std::string(kSerialPortClosed));
  }
  return err;
}

// A driver reports the rate it really set; within 2% (the kernel's own tolerance when it matches
// rates) the line still works, beyond it the device has refused the rate.
bool closeEnough(uint32_t actual, int64_t wanted) {
  return std::llabs(static_cast<long long>(actual) - wanted) * 50 <= wanted;
}

tcflag_t characterSize(int64_t dataBits) {
  switch (dataBits) {
    case 5:
      return CS5;
    case 6:
      return CS6;
    case 7:
      return CS7;
    default:
      return CS8;
  }
}

// Sets the mode on an open device and takes it into exclusive use; the error as the library
// reports it.
Error configure(int fd, const SerialMode& mode) {
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return portError(errno);
  bool custom = false;
  if (Error err = applySerialMode(tio, mode, custom)) return err;
  if (::ioctl(fd, TIOCEXCL) != 0) return portError(errno);
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) return portError(errno);
  int64_t rate = mode.baudRate == 0 ? 9600 : mode.baudRate;
  if (custom) {
    if (int err = setCustomLineSpeed(fd, static_cast<uint32_t>(rate))) return portError(err);
  }
  // tcsetattr succeeds when any part was taken; the driver's answer shows whether the rate was.
  Result<LineSpeed> actual = readLineSpeed(fd);
  if (actual.err) return invalidPort();
  if (!closeEnough(actual.value.output, rate) || !closeEnough(actual.value.input, rate)) {
    return invalidPort();
  }
  return {};
}

}  // namespace

Error applySerialMode(termios& tio, const SerialMode& mode, bool& custom) {
  int64_t rate = mode.baudRate == 0 ? 9600 : mode.baudRate;
  int64_t dataBits = mode.dataBits == 0 ? 8 : mode.dataBits;
  if (rate <= 0 || rate > std::numeric_limits<uint32_t>::max()) return invalidPort();
  if (dataBits < 5 || dataBits > 8) return invalidPort();
  if (mode.stopBits == SerialStopBits::OnePointFive) return invalidPort();  // not settable here

  tio.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IXON |
                   IXOFF | IXANY | INPCK);
  tio.c_oflag &= ~OPOST;
  tio.c_lflag &= ~(ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN);
  tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  tio.c_cflag |= CREAD | CLOCAL | characterSize(dataBits);
  switch (mode.parity) {
    case SerialParity::None:
      break;
    case SerialParity::Odd:
      tio.c_cflag |= PARENB | PARODD;
      break;
    case SerialParity::Even:
      tio.c_cflag |= PARENB;
      break;
    case SerialParity::Mark:  // stick parity: the parity bit is always 1
      tio.c_cflag |= PARENB | CMSPAR | PARODD;
      break;
    case SerialParity::Space:  // stick parity: the parity bit is always 0
      tio.c_cflag |= PARENB | CMSPAR;
      break;
  }
  if (mode.parity != SerialParity::None) tio.c_iflag |= INPCK;
  if (mode.stopBits == SerialStopBits::Two) tio.c_cflag |= CSTOPB;
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;

  const StandardSpeed* standard = standardSpeed(rate);
  custom = standard == nullptr;
  if (standard != nullptr &&
      (::cfsetispeed(&tio, standard->code) != 0 || ::cfsetospeed(&tio, standard->code) != 0)) {
    return invalidPort();
  }
  return {};
}

Result<DescriptorPtr> openSerialPort(const std::string& path, const SerialMode& mode) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return portError(errno);
  if (Error err = configure(fd, mode)) {
    ::close(fd);
    return err;
  }
  return Descriptor::adopt(fd, Descriptor::Kind::Terminal);
}

ProtocolSerialPort::ProtocolSerialPort(int64_t readBufferSize, std::string path,
                                       DescriptorPtr serialPort)
    : readBufferSize_(readBufferSize <= 0 ? kDefaultReadBufferSize : readBufferSize),
      path_(std::make_shared<const std::string>(std::move(path))),
      serialPort_(std::move(serialPort)),
      chunks_(std::make_shared<ChunkQueue>(kEndpointQueueCapacity)) {}

Result<std::shared_ptr<ProtocolSerialPort>> NewProtocolSerialPort(const std::string& path,
                                                                  const SerialMode& mode,
                                                                  int64_t readBufferSize) {
  Result<DescriptorPtr> port = openSerialPort(path, mode);
  if (port.err) {
    logf("Unable to open serial path {}:  {}", path, port.err);
    return port.err;
  }
  auto endpoint = std::make_shared<ProtocolSerialPort>(readBufferSize, path, port.value);
  endpoint->startReceiving();
  return endpoint;
}

void ProtocolSerialPort::startReceiving() {
  // The reader holds what it uses, not the endpoint, so dropping the endpoint frees it.
  spawn([size = readBufferSize_, path = path_, port = serialPort_, chunks = chunks_] {
    logf("Listening for data with buffer-size={} on serial path {}...\n", size, *path);
    auto readOne = [&](uint8_t* data, size_t n, ChunkOrigin& origin) {
      origin = ChunkOriginSerial{path};
      IoResult r = port->read(data, n);
      if (r.err) r.err = ioError(r.err);
      return r;
    };
    // A device at its end of data (hung up) reads as a closed port.
    ReadEnds ends{Error::fromErrno(ENOMEM), Error(std::string(kSerialPortClosed))};
    readChunks(*chunks, static_cast<size_t>(size), ends,
               fmt::format("Unable to read from serial path {}", *path), readOne);
  });
}

Error ProtocolSerialPort::Send(const ChunkPtr& chunk) {
  if (!chunk || chunk->size() == 0) return {};
  IoResult r = serialPort_->writeAll(chunk->data());
  if (r.err) {
    Error err = ioError(r.err);
    logf("Unable to write to serial path {}: {}\n", *path_, err);
    return err;
  }
  return {};
}

void ProtocolSerialPort::Close() {
  logf("Closing serial path {}...\n", *path_);
  serialPort_->Close();
}

}  // namespace chanweave
