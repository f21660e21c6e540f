// The pseudo-terminal endpoint: the published link, programs that open it like a serial device,
// and the endpoint's end while others hold the terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>

#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "harness.hpp"
#include "protocols/pty.hpp"
#include "route/setup.hpp"
#include "terminal_support.hpp"

using namespace chanweave;
using namespace std::chrono_literals;
using namespace std::string_literals;
using testing_support::LogCapture;
using testing_support::TempDir;

namespace {

// Builds the endpoint directly rather than from configuration. A creation error is recorded as a
// test failure, but the result's value is still returned, so every caller asserts it before use. A
// readBufferSize of 0 means the default, which is logged as 1024.
std::shared_ptr<ProtocolPTYDevice> create(const std::string& path, int64_t readBufferSize = 0) {
  auto r = NewProtocolPTYDevice(path, readBufferSize);
  EXPECT_FALSE(r.err) << r.err.message();
  return r.value;
}

// readlink adds no terminating NUL, so the string is built from the returned length. Any failure,
// such as the path not being a link or not existing, gives an empty string, which lets tests
// compare a file's or a directory's "target" before and after.
std::string linkTarget(const std::string& path) {
  char buf[256];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// Uses lstat rather than stat, so the link itself counts: a link whose target is gone, or never
// existed, still exists here.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Opens the link as a program would open a serial device, optionally switching echo and line
// editing off.
int openLink(const std::string& path, bool raw) {
  // O_NOCTTY keeps the test process from gaining this terminal as its controlling terminal.
  // cfmakeraw clears echo, canonical line input and output processing, so bytes pass unchanged
  // both ways; tests rely on this to see nothing echoed and no newline turned into CR LF.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0 && raw) {
    termios tio{};
    ::tcgetattr(fd, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(fd, TCSANOW, &tio);
  }
  // Returns -1 when the open fails, and every caller asserts a non-negative descriptor.
  return fd;
}

// Reads the whole file as raw bytes; a missing file gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// A configuration entry holding nothing but a path reports protocol "pty" and serves as both
// source and sink. Its link resolves to a numbered terminal under /dev/pts, and with no
// readBufferSize the reader logs the default of 1024.
TEST(PTYDevice, OnlyPathPublishesTheTerminalAsALink) {
  TempDir dir;
  LogCapture log;
  const std::string link = dir.sub("tty");
  Json entry = {{"protocol", "pty"}, {"protocolSettings", {{"path", link}}}};
  Result<ProtocolPtr> r = protocolInstanceFromConfig(entry);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value->GetProtocol(), "pty");
  EXPECT_NE(asSource(r.value.get()), nullptr);
  EXPECT_NE(asSink(r.value.get()), nullptr);
  EXPECT_TRUE(std::regex_match(linkTarget(link), std::regex("/dev/pts/[0-9]+"))) << linkTarget(link);
  EXPECT_TRUE(log.waitFor("Listening for data with buffer-size=1024 on PTY " + link + "..."));
  terminal_support::closeAndDrain(*r.value);
}

TEST(PTYDevice, ReadBufferSizeSettings) {
  struct Case {
    Json readBufferSize;
    const char* logged;
  };
  // Absent, zero and negative sizes fall back to 1024, and a fractional 2.5 is logged as 3. Each
  // expected text ends in a space, so "buffer-size=1 " cannot also match a line that reads
  // "buffer-size=1024".
  const Case cases[] = {
      {nullptr, "buffer-size=1024 "}, {0, "buffer-size=1024 "}, {-3, "buffer-size=1024 "},
      {2.5, "buffer-size=3 "},        {1, "buffer-size=1 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.readBufferSize.dump());
    TempDir dir;
    LogCapture log;
    const std::string link = dir.sub("tty");
    Result<ProtocolPtr> r =
        protocolInstanceFromConfigPTY({{"path", link}, {"readBufferSize", c.readBufferSize}});
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_TRUE(log.waitFor(std::string("Listening for data with ") + c.logged + "on PTY " + link));
    terminal_support::closeAndDrain(*r.value);
  }

  TempDir dir;
  const std::string link = dir.sub("tty");
  // A path that is missing, a number or null is refused by throwing ConfigFailure rather than by
  // returning an error result.
  for (Json bad : {Json::object(), Json{{"path", 3}}, Json{{"path", nullptr}}}) {
    EXPECT_THROW(protocolInstanceFromConfigPTY(bad), ConfigFailure) << bad.dump();
  }
  // A readBufferSize that is not a number is also refused by throwing, with a message that quotes
  // the bad value. The check after the try shows the link was never created, so this setting is
  // rejected before any terminal is published.
  try {
    protocolInstanceFromConfigPTY({{"path", link}, {"readBufferSize", "big"}});
    ADD_FAILURE() << "expected a configuration failure";
  } catch (const ConfigFailure& e) {
    EXPECT_STREQ(e.what(), "Supplied f64 value 'big' was not a float64");
  }
  EXPECT_FALSE(exists(link)) << "nothing is created for a refused setting";
}

// With a one-byte read buffer, "xyz" written in one go from the terminal side must arrive as three
// chunks, "x", "y" and "z", in order. The link is opened raw so that output processing leaves the
// bytes alone.
TEST(PTYDevice, ReadBufferSizeOneGivesOneByteChunks) {
  TempDir dir;
  const std::string link = dir.sub("tty");
  auto pty = create(link, 1);
  ASSERT_TRUE(pty);
  int fd = openLink(link, true);
  ASSERT_GE(fd, 0);
  testing_support::writeAll(fd, "xyz");
  for (char expected : std::string("xyz")) {
    auto chunk = terminal_support::takeChunk(*pty->GetChunkSource());
    ASSERT_TRUE(chunk);
    EXPECT_EQ(terminal_support::chunkText(*chunk), std::string(1, expected));
  }
  ::close(fd);
  terminal_support::closeAndDrain(*pty);
}

// Written by a separate program through the link; the terminal's default output processing
// turns a newline into CR LF and leaves ordinary characters alone.
TEST(PTYDevice, WhatAProgramWritesArrivesAsChunks) {
  // Plain text comes back unchanged, while "two\nlines\n" (10 bytes) comes back as 12 bytes,
  // because each newline becomes CR LF.
  struct Case {
    std::string written;
    std::string read;
  };
  const Case cases[] = {
      {"hello", "hello"},
      {"two\nlines\n", "two\r\nlines\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    TempDir dir;
    const std::string link = dir.sub("tty");
    auto pty = create(link);
    ASSERT_TRUE(pty);
    // The shell gets the link as $0 and the text as $1. printf '%s' writes the text verbatim, with
    // no escape handling and no added newline. An exit status of 0 means the program could open
    // the link and write to it.
    pid_t program = terminal_support::startShell("printf '%s' \"$1\" > \"$0\"", {link, c.written});
    ASSERT_GT(program, 0);
    EXPECT_EQ(terminal_support::waitProgram(program), 0);

    std::string got;
    // The reader may split the text over several chunks, so chunks are gathered until the expected
    // length is reached. A chunk that never comes fails the test, showing what was gathered so
    // far.
    while (got.size() < c.read.size()) {
      auto chunk = terminal_support::takeChunk(*pty->GetChunkSource());
      ASSERT_TRUE(chunk) << "so far: " << got;
      // Every chunk carries a PTY-typed origin, and its Path is the published link.
      const auto* origin = (*chunk)->origin().as<ChunkOriginPTY>();
      ASSERT_NE(origin, nullptr);
      EXPECT_EQ(*origin->Path, link) << "the origin names the link, not the terminal";
      EXPECT_EQ((*chunk)->origin().GetProtocol(), "pty");
      got += terminal_support::chunkText(*chunk);
    }
    EXPECT_EQ(got, c.read);
    terminal_support::closeAndDrain(*pty);
  }
}

// Two rounds of a program opening the link, reading a line and closing the link must leave the
// endpoint reading, its link in place and no read error logged.
TEST(PTYDevice, ProgramsOpeningReadingAndClosingTheLinkDoNotEndIt) {
  TempDir dir;
  LogCapture log;
  const std::string link = dir.sub("tty");
  auto pty = create(link);
  ASSERT_TRUE(pty);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::string out = dir.sub("out" + std::to_string(round));
    // A line, since the terminal starts in canonical mode.
    ASSERT_FALSE(pty->Send(makeChunk("abc\n")));
    // head -c 4 reads exactly the four bytes of "abc\n" and exits, which closes the terminal. The
    // copy in the output file shows the line passed through unchanged.
    pid_t program = terminal_support::startShell("head -c 4 < \"$0\" > \"$1\"", {link, out});
    ASSERT_GT(program, 0);
    EXPECT_EQ(terminal_support::waitProgram(program), 0);
    EXPECT_EQ(readFile(out), "abc\n");
  }
  // The endpoint still reads: its own echo of what it sent, then what a new program writes.
  pid_t program = terminal_support::startShell("printf still-here > \"$0\"", {link});
  ASSERT_GT(program, 0);
  EXPECT_EQ(terminal_support::waitProgram(program), 0);
  // takeUntil gathers chunks until the marker appears. Each sent "abc\n" was echoed back by the
  // terminal, with output processing turning its newline into CR LF, so two rounds give
  // "abc\r\nabc\r\n", followed by what printf wrote.
  std::string got = terminal_support::takeUntil(*pty->GetChunkSource(), "still-here");
  EXPECT_EQ(got, "abc\r\nabc\r\nstill-here");
  EXPECT_EQ(log.count("Unable to read from PTY " + link), 0u);
  // rfind with position 0 returning 0 means the link target still starts with /dev/pts/.
  EXPECT_EQ(linkTarget(link).rfind("/dev/pts/", 0), 0u);
  terminal_support::closeAndDrain(*pty);
}

// With the default settings the terminal echoes what the endpoint sends back to the endpoint;
// once the program on the terminal turns echo off, only what the program writes comes back.
TEST(PTYDevice, EchoesSentBytesUntilAProgramTurnsEchoOff) {
  // "ping" is sent before anyone has opened the terminal, and the default settings echo it
  // straight back to the endpoint.
  TempDir dir;
  const std::string link = dir.sub("tty");
  auto pty = create(link);
  ASSERT_TRUE(pty);
  ASSERT_FALSE(pty->Send(makeChunk("ping")));
  EXPECT_EQ(terminal_support::takeUntil(*pty->GetChunkSource(), "ping"), "ping");

  // Opening the link raw turns echo off for everything sent afterwards, including "pong".
  int fd = openLink(link, true);
  ASSERT_GE(fd, 0);
  ASSERT_FALSE(pty->Send(makeChunk("pong")));
  // What was sent before anyone opened the terminal waited there.
  EXPECT_EQ(testing_support::readExactly(fd, 8), "pingpong");
  // An echo of pong would be queued before this.
  testing_support::writeAll(fd, "end");
  // takeUntil returns everything read up to the marker, so a result of exactly "end" means nothing
  // else was read first.
  EXPECT_EQ(terminal_support::takeUntil(*pty->GetChunkSource(), "end"), "end");
  ::close(fd);
  terminal_support::closeAndDrain(*pty);
}

TEST(PTYDevice, SendWritesALargeChunkCompletelyAndInOrder) {
  TempDir dir;
  LogCapture log;
  const std::string link = dir.sub("tty");
  auto pty = create(link);
  ASSERT_TRUE(pty);
  int fd = openLink(link, true);
  ASSERT_GE(fd, 0);

  // An empty chunk is accepted without error, and nothing reaches the terminal side within 100 ms.
  EXPECT_FALSE(pty->Send(makeChunk("")));
  EXPECT_TRUE(testing_support::quietFor(fd, 100ms)) << "an empty chunk writes nothing";

  // One MiB of bytes from (i*13 + i/509) & 0xff. The i*13 part cycles every 256 bytes, and the
  // i/509 part shifts that cycle once every 509 bytes, so a dropped, repeated or reordered block
  // shows up as a mismatch. For example, i=1 gives 13, and i=509 gives (6617+1)&0xff = 218.
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 13 + i / 509) & 0xff);
  std::string received;
  // The reader runs on its own thread because a megabyte is more than the terminal holds at once.
  // Send can only finish while the other side keeps reading, and readExactly returns once every
  // byte has arrived.
  std::thread reader([&] { received = testing_support::readExactly(fd, big.size()); });
  Error err = pty->Send(makeChunk(big));
  reader.join();
  EXPECT_FALSE(err) << err.message();
  // Compared with == so that a failure prints only the size, not a megabyte of data.
  EXPECT_TRUE(received == big) << "received " << received.size() << " bytes, not the same";
  EXPECT_EQ(log.count("Unable to write"), 0u);
  ::close(fd);
  terminal_support::closeAndDrain(*pty);
}

// Four kinds of existing path are each refused with the same error and one "Refusing to clobber"
// line: a regular file, a directory, a link to a file and a link to a device. linkTarget is empty
// for the file and the directory, so the before/after comparison checks that both links kept their
// targets. The descriptor count shows no terminal pair was left open.
TEST(PTYDevice, RefusesToClobberWhatExists) {
  TempDir dir;
  const std::string file = dir.write("file", "keep me");
  ASSERT_EQ(::mkdir(dir.sub("directory").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(file.c_str(), dir.sub("link-to-file").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/null", dir.sub("link-to-device").c_str()), 0);
  for (const char* name : {"file", "directory", "link-to-file", "link-to-device"}) {
    SCOPED_TRACE(name);
    const std::string path = dir.sub(name);
    const std::string targetBefore = linkTarget(path);
    LogCapture log;
    int descriptors = testing_support::openDescriptorCount();
    auto r = NewProtocolPTYDevice(path, 0);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.message(), "unable to create TTY symlink");
    EXPECT_EQ(log.count("Refusing to clobber already-defined file with PTY " + path), 1u);
    EXPECT_EQ(linkTarget(path), targetBefore);
    EXPECT_EQ(testing_support::openDescriptorCount(), descriptors);
  }
  // The regular file, which is also the target of link-to-file, keeps its content.
  EXPECT_EQ(readFile(file), "keep me");
}

// A link left behind by an earlier run passes the first check and fails at the link step; the
// new pair is let go again.
TEST(PTYDevice, DanglingLinkFailsAtTheLinkStep) {
  TempDir dir;
  const std::string path = dir.sub("tty");
  ASSERT_EQ(::symlink("/dev/pts/999999", path.c_str()), 0);
  LogCapture log;
  int descriptors = testing_support::openDescriptorCount();
  auto r = NewProtocolPTYDevice(path, 0);
  ASSERT_TRUE(r.err);
  // Unlike the refused paths above, this one yields the symlink step's own error, "file exists".
  // It is logged once with the path, no refusal line appears, and the old link keeps its target.
  EXPECT_EQ(r.err.message(), "file exists");
  EXPECT_EQ(log.count("Unable to symlink TTY " + path + ": file exists"), 1u);
  EXPECT_EQ(log.count("Refusing to clobber"), 0u);
  EXPECT_EQ(linkTarget(path), "/dev/pts/999999");
  EXPECT_EQ(testing_support::openDescriptorCount(), descriptors) << "the pair was released";
}

TEST(PTYDevice, CloseRemovesTheLinkAndEndsTheReader) {
  TempDir dir;
  LogCapture log;
  const std::string link = dir.sub("tty");
  // The count is taken before creation, so the final comparison proves that every descriptor the
  // endpoint opened is closed again.
  int descriptors = testing_support::openDescriptorCount();
  auto pty = create(link);
  ASSERT_TRUE(pty);
  ASSERT_TRUE(log.waitFor("Listening for data with buffer-size=1024 on PTY " + link));

  // Close removes the link at once, while the reader ends on its own. Its read fails and is logged
  // after the "Closing TTY" line, and only then does the chunk source report its end.
  pty->Close();
  EXPECT_FALSE(exists(link));
  EXPECT_TRUE(log.waitFor("Unable to read from PTY " + link + ": "));
  EXPECT_TRUE(terminal_support::queueEnds(*pty->GetChunkSource()));
  EXPECT_LT(log.indexOf("Closing TTY " + link + "..."), log.indexOf("Unable to read from PTY " + link));
  EXPECT_EQ(log.count("Unable to remove symlink"), 0u);
  // Polled with eventually, since the descriptors are released only once the reader thread lets
  // go.
  EXPECT_TRUE(terminal_support::eventually(
      [&] { return testing_support::openDescriptorCount() == descriptors; }))
      << "both ends are released once the reader has let go";

  // A Send after Close returns an error and logs it with that same error's message.
  Error err = pty->Send(makeChunk("late"));
  EXPECT_TRUE(err);
  EXPECT_EQ(log.count("Unable to write to PTY " + link + ": " + err.message()), 1u);

  // A second Close is not ignored. It logs "Closing TTY" again, and because the link is already
  // gone it logs one removal failure with the no-such-file text. The reader has already ended, so
  // it logs no second read error.
  pty->Close();
  EXPECT_EQ(log.count("Closing TTY " + link + "..."), 2u);
  EXPECT_EQ(log.count("Unable to remove symlink for TTY " + link + ": no such file or directory"),
            1u);
  EXPECT_EQ(log.count("Unable to read from PTY " + link), 1u);
}

// Here the link is removed by someone else first. Close logs the failed removal once and still
// closes the pair, so the reader ends and the chunk source finishes.
TEST(PTYDevice, LinkRemovedByOthersIsLoggedAndThePairStillCloses) {
  TempDir dir;
  LogCapture log;
  const std::string link = dir.sub("tty");
  auto pty = create(link);
  ASSERT_TRUE(pty);
  ASSERT_EQ(::unlink(link.c_str()), 0);
  pty->Close();
  EXPECT_EQ(log.count("Unable to remove symlink for TTY " + link + ": no such file or directory"),
            1u);
  EXPECT_TRUE(log.waitFor("Unable to read from PTY " + link + ": "));
  EXPECT_TRUE(terminal_support::queueEnds(*pty->GetChunkSource()));
}

// Another program keeps the terminal open, so the master sees no hang-up: the reader must still
// end at Close, and the master must be released after it, which the holder sees as a hang-up.
TEST(PTYDevice, CloseEndsTheReaderWhileAnotherProgramHoldsTheTerminal) {
  TempDir dir;
  LogCapture log;
  const std::string link = dir.sub("tty");
  auto pty = create(link);
  ASSERT_TRUE(pty);
  ASSERT_TRUE(log.waitFor("Listening for data with buffer-size=1024 on PTY " + link));
  // The holder opens the terminal side, and a sleeping program keeps it open as its stdin, so the
  // terminal has users other than the endpoint when Close runs.
  int holder = openLink(link, true);
  ASSERT_GE(holder, 0);
  pid_t program = terminal_support::startShell("exec sleep 600 < \"$0\"", {link});
  ASSERT_GT(program, 0);

  pty->Close();
  EXPECT_TRUE(log.waitFor("Unable to read from PTY " + link + ": "));
  EXPECT_TRUE(terminal_support::queueEnds(*pty->GetChunkSource()));

  // poll must return 1 within kWait, with POLLHUP set on the holder's descriptor. Nothing writes
  // to the raw holder, so while the master stayed open poll would time out and return 0.
  pollfd pfd{holder, POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, static_cast<int>(testing_support::kWait.count())), 1);
  EXPECT_NE(pfd.revents & POLLHUP, 0) << "the master is closed once the reader let go";
  ::close(holder);
  ::kill(program, SIGTERM);
  // The sleeping program is stopped with SIGTERM and reaped so that it does not outlive the test.
  terminal_support::waitProgram(program);
}

// A real terminal program (socat, switching the terminal to raw mode as it would a serial line)
// on the link, its other side on a TCP connection to the test: bytes pass unchanged both ways and
// nothing is echoed.
TEST(PTYDevice, SocatUsesTheLinkLikeASerialDevice) {
  TempDir dir;
  const std::string link = dir.sub("tty");
  auto pty = create(link);
  ASSERT_TRUE(pty);
  uint16_t port = 0;
  // tcpListen binds a port and stores it in port, which the socat command line then uses.
  int listener = testing_support::tcpListen("127.0.0.1", port);
  ASSERT_GE(listener, 0);
  pid_t program = terminal_support::startShell(
      "exec socat FILE:\"$0\",rawer TCP:127.0.0.1:\"$1\"", {link, std::to_string(port)});
  ASSERT_GT(program, 0);
  // Waiting in poll bounds the wait for socat's connection by kWait, instead of blocking in
  // accept.
  pollfd pfd{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, static_cast<int>(testing_support::kWait.count())), 1);
  int net = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);  // socat has set up the terminal
  ASSERT_GE(net, 0);

  // The s suffix keeps the embedded NUL and the text after it. A cooked terminal would alter CR LF
  // and these control bytes, so getting the string back whole shows that socat's rawer setting
  // took effect.
  const std::string toEndpoint = "AT\r\n\x03\x11 binary \xff\0 end"s;
  testing_support::writeAll(net, toEndpoint);
  EXPECT_EQ(terminal_support::takeUntil(*pty->GetChunkSource(), toEndpoint), toEndpoint);

  // Toward the program, CR, LF and DEL must also pass through unchanged.
  const std::string toProgram = "OK\r\n\x7f\n";
  ASSERT_FALSE(pty->Send(makeChunk(toProgram)));
  EXPECT_EQ(testing_support::readExactly(net, toProgram.size()), toProgram);
  // An echo would be queued before the endpoint's next chunk.
  testing_support::writeAll(net, "next");
  // A result of exactly "next" means nothing sent to the program was echoed back.
  EXPECT_EQ(terminal_support::takeUntil(*pty->GetChunkSource(), "next"), "next");

  ::close(net);
  ::close(listener);
  // Closing the TCP side makes socat exit, and its status must be 0.
  EXPECT_EQ(terminal_support::waitProgram(program), 0);
  terminal_support::closeAndDrain(*pty);
}

// The service as a whole: a program on the published terminal talks to UDP peers through a
// bridge, and stopping the service removes the link.
TEST(PTYDeviceE2E, AProgramOnTheLinkTalksToTheNetwork) {
  TempDir dir;
  const std::string link = dir.sub("tty");
  // The collector receives what the bridge's UDP sender emits. The sender socket plays a peer that
  // sends to the bridge's UDP receiver on port in.
  int collector = testing_support::udpSocket();
  int sender = testing_support::udpSocket();
  ASSERT_GE(collector, 0);
  ASSERT_GE(sender, 0);
  uint16_t in = testing_support::freeUdpPort();
  // A bridge of three members: the pty as sink and source, a UDP receiver, and a UDP sender aimed
  // at the collector. A bridge hands each chunk to every other sink, so bytes from the terminal go
  // out over UDP and datagrams from the receiver go to the terminal.
  Json console = {{"topology", "bridge"},
                  {"members",
                   {{"tty",
                     {{"protocol", "pty"},
                      {"protocolSettings", {{"path", link}}},
                      {"useAsSink", true},
                      {"useAsSource", true}}},
                    {"in", terminal_support::udpReceiverEntry(in)},
                    {"out", terminal_support::udpSenderEntry(testing_support::localPort(collector))}}}};
  // The service runs as its own process, with a config file that holds this bridge under the name
  // console. It must report ready before the link is used.
  testing_support::Service service(
      {"-config", terminal_support::writeConfig(dir, {{"console", console}})});
  ASSERT_TRUE(service.waitReady()) << service.log().text();

  int fd = openLink(link, true);
  ASSERT_GE(fd, 0);
  // The collector waits for exactly the 8 bytes written, and the 16-byte reply is read back
  // unchanged from the raw link.
  testing_support::writeAll(fd, "AT+POS?\r");
  EXPECT_EQ(terminal_support::receiveBytes(collector, 8), "AT+POS?\r");
  testing_support::sendUdp(sender, "127.0.0.1", in, "+POS: 52.1,4.3\r\n");
  EXPECT_EQ(testing_support::readExactly(fd, 16), "+POS: 52.1,4.3\r\n");
  ::close(fd);

  // SIGTERM must end the service with status 0 after it has closed the pty member, and the link
  // must be gone afterwards.
  service.signal(SIGTERM);
  EXPECT_EQ(service.waitExit(), 0) << service.log().text();
  EXPECT_GE(service.log().count("Closing TTY " + link + "..."), 1u) << service.log().text();
  EXPECT_FALSE(exists(link));
  ::close(collector);
  ::close(sender);
}
