// Line speeds through termios2, apart from the C library's <termios.h>, with which the kernel's
// definitions clash. Any thread may call these on a descriptor it holds.
#pragma once

#include <cstdint>

#include "support/error.hpp"

namespace chanweave {

// Line speeds as the kernel holds them; also used by tests to look at a device.
struct LineSpeed {
  uint32_t input = 0;
  uint32_t output = 0;
  bool custom = false;  // set as an arbitrary rate (BOTHER) rather than a standard code
};
Result<LineSpeed> readLineSpeed(int fd);

// Sets both directions to an arbitrary rate; 0, or the errno of the refusal.
int setCustomLineSpeed(int fd, uint32_t speed);

}  // namespace chanweave
