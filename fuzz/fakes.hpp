// Link-time stand-ins shared by the fuzz targets. The fuzz build redirects (ld --wrap) the
// endpoint constructors that the settings readers call, thread start and the fatal exit to the
// definitions in fakes.cpp, so that readers and set-up run on arbitrary input without opening
// sockets, files or devices, starting threads or ending the process. Fuzz targets run on one
// thread; the records are plain globals.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocols/serial.hpp"
#include "protocols/udp.hpp"

namespace fuzzing {

// One endpoint constructor call as the settings reader made it.
struct ConstructorCall {
  std::string kind;  // "tcp client", "tcp server", "udp sender", "udp receiver",
                     // "unix client", "unix server", "serial", "pty"
  std::string host;  // tcp and udp
  uint16_t port = 0;
  std::string path;  // unix, serial, pty
  int64_t readBufferSize = 0;
  chanweave::SerialMode mode;
  std::vector<chanweave::ProtocolUDPDestination> destinations;
};

// Calls since the last reset().
std::vector<ConstructorCall>& calls();
// Thread bodies handed to spawn since the last reset(); they are dropped, never run.
size_t& spawned();
void reset();

// What the stand-in of fatal raises instead of ending the process.
class FatalFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Aborts with a message when an invariant does not hold: libFuzzer keeps the input.
#define FUZZ_CHECK(cond, ...)                                                               \
  do {                                                                                      \
    if (!(cond)) ::fuzzing::failCheck(#cond, __FILE__, __LINE__, fmt::format(__VA_ARGS__)); \
  } while (0)
[[noreturn]] void failCheck(const char* cond, const char* file, int line, const std::string& what);

}  // namespace fuzzing
