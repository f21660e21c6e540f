/*
 * Support code for end-to-end tests that run the real service binary as a child process and talk
 * to it over sockets and terminals. A Service forks and execs the binary with stderr and stdout on
 * pipes; a reader thread splits stderr into lines and adds them to a LineLog, which other threads
 * can count, search or block on through a condition variable. waitExit reaps the child and joins
 * that reader, so after it returns every logged line is in the log. The free functions open,
 * connect, listen, send and read on UDP, TCP and Unix sockets with timeouts, and TempDir holds the
 * files a test writes.
 */
#include "harness.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/address.hpp"
#include "support/log.hpp"

namespace testing_support {

namespace fs = std::filesystem;

TempDir::TempDir() {
  char tmpl[] = "/tmp/chanweave-test-XXXXXX";
  // mkdtemp replaces the trailing XXXXXX in place, so tmpl names the directory it created.
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
  std::string full = path_ + "/" + name;
  // Creating the parent directories lets name contain subdirectories; trunc replaces any earlier
  // content.
  fs::create_directories(fs::path(full).parent_path());
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out << content;
  return full;
}

void LineLog::add(const std::string& line) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  }
  // Waiters are woken after the lock is released, so they do not wake only to block on it again.
  changed_.notify_all();
}

size_t LineLog::count(std::string_view needle) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  // Each line counts at most once, however often it contains needle.
  for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
  return n;
}

bool LineLog::waitFor(std::string_view needle, std::chrono::milliseconds timeout, size_t count) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is rechecked on every add, so this returns true as soon as count lines match,
  // and false if the timeout passes first; with count 2 and one matching line it keeps waiting.
  return changed_.wait_for(lock, timeout, [&] {
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n >= count;
  });
}

std::vector<std::string> LineLog::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::string LineLog::text() const {
  std::string all;
  // lines() copies under the lock, so the join below runs without holding it.
  for (const auto& l : lines()) all += l + "\n";
  return all;
}

int LineLog::indexOf(std::string_view needle) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].find(needle) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

LogCapture::LogCapture() {
  // The observer captures this, which is why the destructor clears it before the object goes away;
  // one trailing newline is dropped so lines match those read from stderr.
  chanweave::setLogObserver([this](const std::string& line) {
    std::string l = line;
    if (!l.empty() && l.back() == '\n') l.pop_back();
    add(l);
  });
}

LogCapture::~LogCapture() { chanweave::setLogObserver({}); }

std::string binaryPath() { return CHANWEAVE_BINARY; }
std::string sourceDir() { return CHANWEAVE_SOURCE_DIR; }

// Drops the first 20 characters; a shorter line is returned whole, since substr past the end would
// throw.
std::string message(const std::string& line) { return line.size() >= 20 ? line.substr(20) : line; }

Service::Service(std::vector<std::string> args, const std::string& workdir) {
  int errPipe[2];
  int outPipe[2];
  // O_CLOEXEC keeps these pipe ends out of the exec'd program; dup2 in the child gives descriptors
  // 1 and 2 copies without that flag, so only they survive execv.
  if (::pipe2(errPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> argv{binaryPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(errPipe[1], STDERR_FILENO);
    ::dup2(outPipe[1], STDOUT_FILENO);
    // A failed chdir or execv ends the child with 127, which waitExit then reports as the exit
    // status.
    if (!workdir.empty() && ::chdir(workdir.c_str()) != 0) ::_exit(127);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  ::close(errPipe[1]);
  ::close(outPipe[1]);
  errFd_ = errPipe[0];
  outFd_ = outPipe[0];
  // read returns 0 only once every write end is closed, so the loop ends when the child and
  // anything inheriting its stderr have gone; an unterminated last piece is still logged.
  reader_ = std::thread([this] {
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(errFd_, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        log_.add(pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
    }
    if (!pending.empty()) log_.add(pending);
  });
}

Service::~Service() {
  // A child whose status was never collected is killed and reaped here, so no process outlives its
  // Service.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    waitExit(5s);
  }
  if (reader_.joinable()) reader_.join();
  ::close(errFd_);
  ::close(outFd_);
}

void Service::signal(int signo) { ::kill(pid_, signo); }

std::optional<int> Service::waitExit(std::chrono::milliseconds timeout) {
  // The status is cached, so later calls return it without calling waitpid on an already reaped
  // pid.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A normal exit gives its code and a signal gives its negative number, so a kill by SIGKILL
      // reads as -SIGKILL.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      // Joining here means the log holds all of the child's stderr before the caller inspects it.
      if (reader_.joinable()) reader_.join();
      return status_;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);  // polling a child's exit; there is no event to await
  }
}

std::string Service::standardOutput() {
  char buf[4096];
  int flags = ::fcntl(outFd_, F_GETFL);
  ::fcntl(outFd_, F_SETFL, flags | O_NONBLOCK);
  for (;;) {
    ssize_t n = ::read(outFd_, buf, sizeof buf);
    if (n <= 0) break;
    out_.append(buf, static_cast<size_t>(n));
  }
  // out_ keeps everything read so far, so each call returns all output since start-up, not just
  // the new part.
  return out_;
}

namespace {

sockaddr_in ipv4(const std::string& host, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
  return sa;
}

uint16_t freePort(int type) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in sa = ipv4("127.0.0.1", 0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  uint16_t port = localPort(fd);
  ::close(fd);
  return port;
}

bool waitReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

}  // namespace

uint16_t freeTcpPort() { return freePort(SOCK_STREAM); }
uint16_t freeUdpPort() { return freePort(SOCK_DGRAM); }

uint16_t localPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  // Any family other than AF_INET is read as IPv6.
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

int udpSocket(const std::string& host, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = ipv4(host, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sendUdp(int fd, const std::string& host, uint16_t port, std::string_view data) {
  sockaddr_in sa = ipv4(host, port);
  ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

std::optional<std::string> recvUdp(int fd, std::chrono::milliseconds timeout) {
  if (!waitReadable(fd, timeout)) return std::nullopt;
  // 65536 bytes hold any UDP payload, and each call takes exactly one datagram.
  std::string buf(65536, '\0');
  ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

int tcpConnect(const std::string& host, uint16_t port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int fd = ::socket(host.find(':') != std::string::npos ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc;
    if (host.find(':') != std::string::npos) {
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_port = htons(port);
      ::inet_pton(AF_INET6, host.c_str(), &sa.sin6_addr);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } else {
      sockaddr_in sa = ipv4(host, port);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    if (rc == 0) return fd;
    ::close(fd);
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(20ms);  // retrying a refused connect: the listener is not up yet
  }
}

// port is in and out: 0 asks the kernel for a port, and the one bound is written back.
int tcpListen(const std::string& host, uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa = ipv4(host, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return -1;
  }
  port = localPort(fd);
  return fd;
}

int unixConnect(const std::string& path, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  sockaddr_un sa{};
  socklen_t len = 0;
  // When unixSockaddr reports failure there is no address to try, so -1 is returned at once.
  if (chanweave::unixSockaddr(path, sa, len)) return -1;
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0) return fd;
    ::close(fd);
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(20ms);  // retrying until the listener is up
  }
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE; descriptors that
    // are not sockets, such as terminals, fail with ENOTSOCK and fall back to write.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, data.data(), data.size());
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      // Any other error or a zero-length write stops quietly, leaving the rest unsent.
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string readExactly(int fd, size_t n, std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  while (out.size() < n) {
    // One deadline covers every read, so the whole call waits at most timeout, not timeout per
    // read.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !waitReadable(fd, left)) break;
    // The size limit stops the read from taking bytes beyond n, which stay for the next reader.
    ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  // On timeout or end of stream this is shorter than n, so callers compare its size.
  return out;
}

bool quietFor(int fd, std::chrono::milliseconds wait) { return !waitReadable(fd, wait); }

int openDescriptorCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n - 1;  // the directory's own descriptor
}

HttpReply httpRequest(const std::string& host, uint16_t port, const std::string& method,
                      const std::string& path, const std::string& body) {
  HttpReply reply;
  int fd = tcpConnect(host, port);
  if (fd < 0) return reply;
  // Connection: close makes the server end the stream, which is what ends the read loop below.
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  writeAll(fd, req);
  std::string all;
  char buf[4096];
  // Reading stops at end of stream, on an error, or after kWait with no data.
  while (waitReadable(fd, kWait)) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t sp = all.find(' ');
  // The status is the number after the first space, so "HTTP/1.1 404 Not Found" gives 404; a
  // failed connect returns the reply as default-constructed.
  if (sp != std::string::npos) reply.status = std::atoi(all.c_str() + sp + 1);
  size_t end = all.find("\r\n\r\n");
  if (end != std::string::npos) {
    reply.headers = all.substr(0, end);
    reply.body = all.substr(end + 4);
  }
  return reply;
}

// --- stream endpoints ---
int unixListen(const std::string& path, int backlog) {
  sockaddr_un sa{};
  socklen_t len = 0;
  // Same address rules as unixConnect: no address means -1 before any socket is made.
  if (chanweave::unixSockaddr(path, sa, len)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int tcp6Listen(const std::string& host, uint16_t& port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  // inet_pton returns 1 only for a valid address, so a malformed host fails here instead of
  // binding to the zeroed address.
  if (::inet_pton(AF_INET6, host.c_str(), &sa.sin6_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return -1;
  }
  port = localPort(fd);
  return fd;
}

int acceptWithin(int listener, std::chrono::milliseconds timeout) {
  // -1 when no connection is pending within timeout; accepted sockets are close-on-exec so a
  // spawned Service does not inherit them.
  if (!waitReadable(listener, timeout)) return -1;
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

}  // namespace testing_support
