/*
 * Creates a pseudo-terminal pair, publishes its slave end as a symbolic link at the caller's path,
 * and relays between the master end and the topology. NewProtocolPTYDevice refuses an existing
 * path, opens the pair, links it, builds the endpoint and starts one detached reader thread that
 * queues master reads until a read fails. Send writes whole chunks to the master. Close removes
 * the link, closes the master to wake the reader, and shares the slave's one close with the
 * destructor.
 */
#include "protocols/pty.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "protocols/reader.hpp"
#include "support/log.hpp"
#include "support/thread.hpp"

namespace chanweave {
namespace {

// Used whenever the configured size is 0 or negative.
constexpr int64_t kDefaultReadBufferSize = 1024;

struct TerminalPair {
  int master = -1;
  int slave = -1;
  std::string slavePath;
};

// A new pair from the multiplexer, both ends open read-write, the slave not as controlling
// terminal.
Result<TerminalPair> openTerminalPair() {
  TerminalPair pair;
  pair.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pair.master < 0) return Error::fromErrno(errno);
  char name[128];
  // The master must be granted and unlocked before the slave can be opened by name; any failure
  // closes the master, since nothing owns it yet.
  if (::grantpt(pair.master) != 0 || ::unlockpt(pair.master) != 0 ||
      ::ptsname_r(pair.master, name, sizeof name) != 0) {
    // errno is saved first because close may overwrite it.
    int err = errno;
    ::close(pair.master);
    return Error::fromErrno(err);
  }
  pair.slavePath = name;
  pair.slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pair.slave < 0) {
    int err = errno;
    ::close(pair.master);
    return Error::fromErrno(err);
  }
  return pair;
}

}  // namespace

ProtocolPTYDevice::ProtocolPTYDevice(int64_t readBufferSize, std::string path, DescriptorPtr master,
                                     int slave)
    : readBufferSize_(readBufferSize <= 0 ? kDefaultReadBufferSize : readBufferSize),
      path_(std::make_shared<const std::string>(std::move(path))),
      master_(std::move(master)),
      slave_(slave),
      chunks_(std::make_shared<ChunkQueue>(kEndpointQueueCapacity)) {}

ProtocolPTYDevice::~ProtocolPTYDevice() {
  // Swapping in -1 lets Close and the destructor race without closing the slave twice.
  int slave = slave_.exchange(-1);
  if (slave >= 0) ::close(slave);
}

Result<std::shared_ptr<ProtocolPTYDevice>> NewProtocolPTYDevice(const std::string& path,
                                                                int64_t readBufferSize) {
  struct stat st {};
  // Any existing entry counts, so a file or device at path is never replaced.
  if (::stat(path.c_str(), &st) == 0) {
    logf("Refusing to clobber already-defined file with PTY {}\n", path);
    return Error("unable to create TTY symlink");
  }
  Result<TerminalPair> pair = openTerminalPair();
  if (pair.err) {
    logf("Unable to create PTY {}: {}\n", path, pair.err);
    return pair.err;
  }
  // Both raw ends are closed on failure because neither is wrapped yet.
  if (::symlink(pair.value.slavePath.c_str(), path.c_str()) != 0) {
    Error err = Error::fromErrno(errno);
    logf("Unable to symlink TTY {}: {}\n", path, err);
    ::close(pair.value.master);
    ::close(pair.value.slave);
    return err;
  }
  // From here the Descriptor owns the master; the endpoint owns the slave number.
  auto endpoint = std::make_shared<ProtocolPTYDevice>(
      readBufferSize, path, Descriptor::adopt(pair.value.master, Descriptor::Kind::Terminal),
      pair.value.slave);
  endpoint->startReceiving();
  return endpoint;
}

void ProtocolPTYDevice::startReceiving() {
  // The reader holds what it uses, not the endpoint. It shares the master's wrapper, so the
  // master's number stays valid until this thread has let go of it, whoever else holds the
  // terminal open.
  spawn([size = readBufferSize_, path = path_, master = master_, chunks = chunks_] {
    logf("Listening for data with buffer-size={} on PTY {}...\n", size, *path);
    auto readOne = [&](uint8_t* data, size_t n, ChunkOrigin& origin) {
      // Each chunk shares the one path string rather than copying it.
      origin = ChunkOriginPTY{path};
      return master->read(data, n);
    };
    // With streamReadEnds a read of 0 bytes ends the loop with "EOF", and the loop then closes
    // chunks.
    readChunks(*chunks, static_cast<size_t>(size), streamReadEnds(),
               fmt::format("Unable to read from PTY {}", *path), readOne);
  });
}

Error ProtocolPTYDevice::Send(const ChunkPtr& chunk) {
  // A null or empty chunk counts as sent without touching the master.
  if (!chunk || chunk->size() == 0) return {};
  IoResult r = master_->writeAll(chunk->data());
  if (r.err) {
    logf("Unable to write to PTY {}: {}\n", *path_, r.err);
    return r.err;
  }
  return {};
}

void ProtocolPTYDevice::Close() {
  logf("Closing TTY {}...\n", *path_);
  // A failed unlink is only logged; the descriptors are still closed.
  if (::unlink(path_->c_str()) != 0) {
    logf("Unable to remove symlink for TTY {}: {}\n", *path_, Error::fromErrno(errno));
  }
  master_->Close();  // wakes the reader; the number goes once the reader lets go
  // Whichever of Close or the destructor swaps first closes the slave; the other sees -1.
  int slave = slave_.exchange(-1);
  if (slave >= 0) ::close(slave);
}

}  // namespace chanweave
