// Kept apart because <asm/termbits.h> clashes with the C library's <termios.h>; nothing here
// includes the latter.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "protocols/serial_speed.hpp"

namespace chanweave {

Result<LineSpeed> readLineSpeed(int fd) {
  struct termios2 tio {};
  if (::ioctl(fd, TCGETS2, &tio) != 0) return Error::fromErrno(errno);
  LineSpeed speed;
  speed.input = tio.c_ispeed;
  speed.output = tio.c_ospeed;
  speed.custom = (tio.c_cflag & CBAUD) == BOTHER;
  return speed;
}

int setCustomLineSpeed(int fd, uint32_t speed) {
  struct termios2 tio {};
  if (::ioctl(fd, TCGETS2, &tio) != 0) return errno;
  tio.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
  tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  tio.c_ispeed = speed;
  tio.c_ospeed = speed;
  if (::ioctl(fd, TCSETS2, &tio) != 0) return errno;
  return 0;
}

}  // namespace chanweave
