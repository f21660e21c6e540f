/*
 * Writes log lines to standard error, each prefixed with local time, and holds one lock per line
 * so lines from concurrent threads never interleave. The same lock guards the test observer, which
 * receives each line after the write. fatal takes the lock only for its own write and then exits
 * without running destructors.
 */
#include "support/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace chanweave {
namespace {

std::mutex& writeLock() {
  static std::mutex m;
  return m;
}

// Resumes after partial writes. A real failure drops the rest of the line.
void writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

std::function<void(const std::string&)>& observer() {
  static std::function<void(const std::string&)> o;
  return o;
}

}  // namespace

void setLogObserver(std::function<void(const std::string&)> fn) {
  std::lock_guard<std::mutex> guard(writeLock());
  observer() = std::move(fn);
}

void logLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  // strftime returns the length it wrote, 20 characters for this format with a four-digit year,
  // which fits in prefix.
  size_t prefixLen = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line;
  line.reserve(prefixLen + message.size() + 1);
  line.append(prefix, prefixLen);
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  // One write per line under a lock: pipes only promise atomicity up to PIPE_BUF.
  std::lock_guard<std::mutex> guard(writeLock());
  writeAll(STDERR_FILENO, line.data(), line.size());
  if (observer()) observer()(line);
}

void fatal(std::string_view message) {
  std::string text(message);
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  {
    std::lock_guard<std::mutex> guard(writeLock());
    writeAll(STDERR_FILENO, text.data(), text.size());
  }
  ::_exit(2);
}

}  // namespace chanweave
