/*
 * Records every endpoint constructor call in one process-wide vector and counts spawn calls. The
 * wrappers that ld --wrap routes calls to return errors instead of opening sockets, files or
 * devices. reset() empties both records before each input, and the fuzz targets then read calls()
 * to check what a settings reader passed on. Only the Unix stream client wrapper forwards to the
 * real constructor, through its __real_ alias, so success paths still get a Protocol. fatal
 * becomes a thrown FatalFailure that targets catch, and spawn drops its body after counting it, so
 * no thread runs.
 */
#include "fakes.hpp"

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "protocols/pty.hpp"
#include "protocols/tcp.hpp"
#include "protocols/unix_stream.hpp"

namespace fuzzing {

// A function-local static is built on first use, so the vector exists whenever a wrapper first
// records, whatever order the object files' statics are initialised in.
std::vector<ConstructorCall>& calls() {
  static std::vector<ConstructorCall> records;
  return records;
}

// Returned by reference so the spawn wrapper increments the count in place and reset() can zero
// it.
size_t& spawned() {
  static size_t n = 0;
  return n;
}

// Called at the start of each input so the checks that follow see only that input's calls and
// spawns.
void reset() {
  calls().clear();
  spawned() = 0;
}

// Writes file:line, the condition text and the formatted detail to stderr first; std::abort raises
// SIGABRT, which libFuzzer reports as a crash.
void failCheck(const char* cond, const char* file, int line, const std::string& what) {
  std::fprintf(stderr, "%s:%d: check failed: %s: %s\n", file, line, cond, what.c_str());
  std::abort();
}

}  // namespace fuzzing

using namespace chanweave;
using fuzzing::calls;
using fuzzing::ConstructorCall;

// The mangled names are those of the real definitions; ld --wrap=NAME sends every call from
// another object file to __wrap_NAME, and __real_NAME reaches the real one.
#define WRAPPED(name) __asm__("__wrap_" name)
// Only the Unix stream client uses REAL, because it is the one wrapper that reaches the real
// constructor.
#define REAL(name) __asm__("__real_" name)

// Each string must equal the real function's mangled name exactly. If a signature changes and its
// string does not, the wrapper's symbol no longer matches the one ld redirects, and calls go to
// the real constructor.
#define TCP_CLIENT \
  "_ZN9chanweave20NewProtocolTCPClientERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEtl"
#define TCP_SERVER \
  "_ZN9chanweave20NewProtocolTCPServerERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEtl"
#define UDP_SENDER                                                             \
  "_ZN9chanweave20NewProtocolUDPSenderERKNSt7__cxx1112basic_stringIcSt11char_" \
  "traitsIcESaIcEEEtRKSt6vectorINS_22ProtocolUDPDestinationESaIS9_EE"
#define UDP_RECEIVER \
  "_ZN9chanweave22NewProtocolUDPReceiverERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEt"
#define UNIX_CLIENT                                                                   \
  "_ZN9chanweave27NewProtocolUnixStreamClientERKNSt7__cxx1112basic_stringIcSt11char_" \
  "traitsIcESaIcEEEl"
#define UNIX_SERVER                                                                   \
  "_ZN9chanweave27NewProtocolUnixStreamServerERKNSt7__cxx1112basic_stringIcSt11char_" \
  "traitsIcESaIcEEEl"
#define SERIAL                                                                  \
  "_ZN9chanweave21NewProtocolSerialPortERKNSt7__cxx1112basic_stringIcSt11char_" \
  "traitsIcESaIcEEERKNS_10SerialModeEl"
#define PTY \
  "_ZN9chanweave20NewProtocolPTYDeviceERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEl"
#define FATAL "_ZN9chanweave5fatalESt17basic_string_viewIcSt11char_traitsIcEE"
#define SPAWN "_ZN9chanweave5spawnESt8functionIFvvEE"

// The asm labels sit on these declarations because GCC accepts an asm label only on a declaration;
// the definitions below then take the labelled symbol names.
Result<std::shared_ptr<ProtocolTCPClient>> fakeTcpClient(const std::string& host, uint16_t port,
                                                         int64_t rbs) WRAPPED(TCP_CLIENT);
Result<std::shared_ptr<ProtocolTCPServer>> fakeTcpServer(const std::string& host, uint16_t port,
                                                         int64_t rbs) WRAPPED(TCP_SERVER);
Result<std::shared_ptr<ProtocolUDPSender>> fakeUdpSender(
    const std::string& host, uint16_t port, const std::vector<ProtocolUDPDestination>& d)
    WRAPPED(UDP_SENDER);
Result<std::shared_ptr<ProtocolUDPReceiver>> fakeUdpReceiver(const std::string& host, uint16_t port)
    WRAPPED(UDP_RECEIVER);
std::shared_ptr<ProtocolUnixStreamClient> fakeUnixClient(const std::string& path, int64_t rbs)
    WRAPPED(UNIX_CLIENT);
// Declared only: its label resolves at link time to the real Unix stream client constructor.
std::shared_ptr<ProtocolUnixStreamClient> realUnixClient(const std::string& path, int64_t rbs)
    REAL(UNIX_CLIENT);
Result<std::shared_ptr<ProtocolUnixStreamServer>> fakeUnixServer(const std::string& path,
                                                                 int64_t rbs) WRAPPED(UNIX_SERVER);
Result<std::shared_ptr<ProtocolSerialPort>> fakeSerial(const std::string& path,
                                                       const SerialMode& mode, int64_t rbs)
    WRAPPED(SERIAL);
Result<std::shared_ptr<ProtocolPTYDevice>> fakePty(const std::string& path, int64_t rbs)
    WRAPPED(PTY);
[[noreturn]] void fakeFatal(std::string_view message) WRAPPED(FATAL);
void fakeSpawn(std::function<void()> body) WRAPPED(SPAWN);

Result<std::shared_ptr<ProtocolTCPClient>> fakeTcpClient(const std::string& host, uint16_t port,
                                                         int64_t rbs) {
  // Designators must follow ConstructorCall's member order. Fields left out keep their defaults,
  // so a tcp record has an empty path and a readBufferSize taken from rbs.
  calls().push_back({.kind = "tcp client", .host = host, .port = port, .readBufferSize = rbs});
  return Error("fake tcp client");
}

Result<std::shared_ptr<ProtocolTCPServer>> fakeTcpServer(const std::string& host, uint16_t port,
                                                         int64_t rbs) {
  calls().push_back({.kind = "tcp server", .host = host, .port = port, .readBufferSize = rbs});
  return Error("fake tcp server");
}

Result<std::shared_ptr<ProtocolUDPSender>> fakeUdpSender(
    const std::string& host, uint16_t port, const std::vector<ProtocolUDPDestination>& d) {
  // The destination list is stored whole so a target can check that a udp sender was given at
  // least one.
  calls().push_back({.kind = "udp sender", .host = host, .port = port, .destinations = d});
  return Error("fake udp sender");
}

Result<std::shared_ptr<ProtocolUDPReceiver>> fakeUdpReceiver(const std::string& host,
                                                             uint16_t port) {
  calls().push_back({.kind = "udp receiver", .host = host, .port = port});
  return Error("fake udp receiver");
}

// The one real endpoint of the fuzz build: with spawn stood in, a Unix stream client never
// connects, so it is a harmless Protocol for the success paths (roles, topology, renewals).
std::shared_ptr<ProtocolUnixStreamClient> fakeUnixClient(const std::string& path, int64_t rbs) {
  calls().push_back({.kind = "unix client", .path = path, .readBufferSize = rbs});
  // The call is recorded before forwarding, with the same arguments, so the record matches what
  // the real constructor receives.
  return realUnixClient(path, rbs);
}

Result<std::shared_ptr<ProtocolUnixStreamServer>> fakeUnixServer(const std::string& path,
                                                                 int64_t rbs) {
  calls().push_back({.kind = "unix server", .path = path, .readBufferSize = rbs});
  return Error("fake unix server");
}

Result<std::shared_ptr<ProtocolSerialPort>> fakeSerial(const std::string& path,
                                                       const SerialMode& mode, int64_t rbs) {
  // The serial mode is kept so a target can check where stop bits came from.
  calls().push_back({.kind = "serial", .path = path, .readBufferSize = rbs, .mode = mode});
  return Error("fake serial");
}

Result<std::shared_ptr<ProtocolPTYDevice>> fakePty(const std::string& path, int64_t rbs) {
  calls().push_back({.kind = "pty", .path = path, .readBufferSize = rbs});
  return Error("fake pty");
}

// The view is copied into a std::string because the exception outlives the caller's buffer.
void fakeFatal(std::string_view message) { throw fuzzing::FatalFailure(std::string(message)); }

void fakeSpawn(std::function<void()> body) {
  ++fuzzing::spawned();
  // The body is counted, then released here and never invoked, so its captures are destroyed
  // before spawn returns.
  body = nullptr;
}
