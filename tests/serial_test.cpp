// The serial port endpoint against real terminals: the slave end of a pseudo-terminal pair that
// the test opens serves as the serial device, the master end as the far side of the line.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "protocols/serial.hpp"
#include "route/setup.hpp"
#include "terminal_support.hpp"

using namespace chanweave;
using namespace std::chrono_literals;
using testing_support::LogCapture;
using terminal_support::TestTerminal;

namespace {

// Returns an empty pointer when the factory yields no value or a value that is not a
// ProtocolSerialPort, so callers must check it. EXPECT is used here because gtest's ASSERT macros
// only compile in functions returning void.
std::shared_ptr<ProtocolSerialPort> openFromSettings(Json settings, const std::string& path) {
  // Any path already in the settings is overwritten, so callers pass settings without one.
  settings["path"] = path;
  Result<ProtocolPtr> r = protocolInstanceFromConfigSerial(settings);
  EXPECT_FALSE(r.err) << r.err.message();
  return std::dynamic_pointer_cast<ProtocolSerialPort>(r.value);
}

// Yields all 256 byte values in ascending order. A std::string is used because the result contains
// NUL and would be cut short as a C string.
std::string allBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// Runs in a forked child: drops to an unprivileged user, opens the port through the endpoint and
// exits with 0 when the error text is the expected one.
void openAsNobodyAndExpect(const std::string& path, const char* expected) {
  // Supplementary groups and gid are dropped before uid, because after setuid to an unprivileged
  // id the process may no longer change its groups. Exit code 3 marks a failed drop and keeps it
  // apart from a wrong message, which exits with 1.
  if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
  auto r = NewProtocolSerialPort(path, SerialMode{}, 0);
  ::_exit(r.err && r.err.message() == expected ? 0 : 1);
}

}  // namespace

// The only setting is the path, and every line setting checked below comes from the endpoint's
// defaults.
TEST(SerialPort, OnlyPathOpensRawAt9600EightNoneOne) {
  LogCapture log;
  TestTerminal line;
  // The entry goes through the generic factory, which picks the serial endpoint from the
  // "protocol" key.
  Json entry = {{"protocol", "serial"}, {"protocolSettings", {{"path", line.slavePath()}}}};
  Result<ProtocolPtr> r = protocolInstanceFromConfig(entry);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value->GetProtocol(), "serial");
  // The same instance is seen both as a source and as a sink, because the port both reads and
  // writes.
  EXPECT_NE(asSource(r.value.get()), nullptr);
  EXPECT_NE(asSink(r.value.get()), nullptr);
  // The default read buffer size, 65536, is shown in the listening message.
  EXPECT_TRUE(log.waitFor("Listening for data with buffer-size=65536 on serial path " +
                          line.slavePath() + "..."));

  termios tio{};
  ASSERT_EQ(::tcgetattr(line.master(), &tio), 0);  // the master shows the slave's settings
  EXPECT_EQ(::cfgetospeed(&tio), B9600);
  EXPECT_EQ(::cfgetispeed(&tio), B9600);
  EXPECT_EQ(tio.c_cflag & CSIZE, CS8);
  // Default framing has no parity, no mark/space parity, one stop bit and no hardware flow
  // control.
  EXPECT_EQ(tio.c_cflag & (PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS), 0u);
  // CREAD turns on the receiver and CLOCAL ignores modem control lines. Both must stay set.
  EXPECT_EQ(tio.c_cflag & (CREAD | CLOCAL), CREAD | CLOCAL);
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
  EXPECT_EQ(tio.c_iflag & (BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | INPCK),
            0u);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);
  // With VMIN 1 and VTIME 0, a read blocks until at least one byte arrives and no inter-byte timer
  // applies.
  EXPECT_EQ(tio.c_cc[VMIN], 1);
  EXPECT_EQ(tio.c_cc[VTIME], 0);
  // Every test that opens a port ends it this way, so that no reader outlives the terminal.
  terminal_support::closeAndDrain(*r.value);
}

// The mode as handed to the device, from a state with every flag set: what raw relaying needs off
// is off, and the line settings are those asked for.
TEST(SerialPort, ModeBecomesRawTerminalSettings) {
  // Each case pairs a requested mode with the termios fields that applyServerMode is expected to
  // write.
  struct Case {
    SerialMode mode;
    speed_t code;  // B0: set afterwards as an arbitrary rate
    tcflag_t size;
    tcflag_t parity;  // PARENB | PARODD | CMSPAR as set
    bool twoStopBits;
  };
  using P = SerialParity;
  using S = SerialStopBits;
  // In the second row a zero rate and zero data bits fall back to 9600 and 8. The last row uses
  // 250000, which has no B constant, so it takes the custom-rate path.
  const Case cases[] = {
      {{9600, 8, P::None, S::One}, B9600, CS8, 0, false},
      {{0, 0, P::None, S::One}, B9600, CS8, 0, false},
      {{19200, 7, P::Even, S::One}, B19200, CS7, PARENB, false},
      {{4000000, 6, P::Odd, S::Two}, B4000000, CS6, PARENB | PARODD, true},
      {{50, 5, P::Mark, S::One}, B50, CS5, PARENB | PARODD | CMSPAR, false},
      {{250000, 8, P::Space, S::Two}, B0, CS8, PARENB | CMSPAR, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode.baudRate << " " << c.mode.dataBits << " "
                                    << static_cast<int>(c.mode.parity));
    termios tio;
    // Every flag starts set, so a bit that applySerialMode leaves alone shows up as still set. The
    // test therefore proves the bits are cleared, not merely left zero.
    std::memset(&tio, 0xff, sizeof tio);
    bool custom = false;
    ASSERT_FALSE(applySerialMode(tio, c.mode, custom));
    // The custom flag is raised exactly when the rate has no standard speed code.
    EXPECT_EQ(custom, c.code == B0);
    // The stored speed code is checked only for standard rates, because a custom rate is applied
    // later by other code.
    if (!custom) {
      EXPECT_EQ(::cfgetospeed(&tio), c.code);
      EXPECT_EQ(::cfgetispeed(&tio), c.code);
    }
    EXPECT_EQ(tio.c_cflag & CSIZE, c.size);
    EXPECT_EQ(tio.c_cflag & (PARENB | PARODD | CMSPAR), c.parity);
    // Input parity checking is enabled for every parity except None.
    EXPECT_EQ((tio.c_iflag & INPCK) != 0, c.parity != 0) << "parity checking follows parity";
    EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.twoStopBits);
    // Hardware flow control must be cleared even from the all-set start.
    EXPECT_EQ(tio.c_cflag & (CREAD | CLOCAL | CRTSCTS), CREAD | CLOCAL);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
    // Unlike the defaults check above, this one also requires IGNBRK to be cleared.
    EXPECT_EQ(tio.c_iflag & (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                             IXOFF | IXANY),
              0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_cc[VMIN], 1);
    EXPECT_EQ(tio.c_cc[VTIME], 0);
  }
  // Four modes are rejected: 4 and 9 data bits, which fall outside the accepted 5 to 8; a negative
  // rate; and 1.5 stop bits. Each of them gives the same message.
  for (SerialMode bad : {SerialMode{9600, 4}, SerialMode{9600, 9}, SerialMode{-1, 8},
                         SerialMode{9600, 8, P::None, S::OnePointFive}}) {
    termios tio{};
    bool custom = false;
    EXPECT_EQ(applySerialMode(tio, bad, custom).message(), "Invalid serial port");
  }
}

// The same settings through the reader onto a real terminal. A pseudo-terminal keeps the speed
// (also an arbitrary one), odd/stick parity, stop bits and input checking, but always reports 8
// data bits and no parity enable, so those two are checked above only.
TEST(SerialPort, ModeSettingsReachTheLine) {
  struct Case {
    const char* settings;
    uint32_t speed;
    bool custom;
    tcflag_t parity;  // PARODD | CMSPAR as kept
    bool checked;     // INPCK
    bool twoStopBits;
  };
  // A fractional 19199.5 lands on 19200. Even parity keeps neither PARODD nor CMSPAR but does turn
  // on checking. Mark keeps both bits and space keeps only CMSPAR.
  const Case cases[] = {
      {R"({"baudRate": 19199.5})", 19200, false, 0, false, false},
      {R"({"baudRate": 0})", 9600, false, 0, false, false},
      {R"({"baudRate": 250000})", 250000, true, 0, false, false},
      {R"({"baudRate": 4000000, "dataBits": 0, "parity": "none", "stopBits": 1})", 4000000, false,
       0, false, false},
      {R"({"baudRate": 115200, "dataBits": 7, "parity": "even"})", 115200, false, 0, true, false},
      {R"({"dataBits": 5, "parity": "odd"})", 9600, false, PARODD, true, false},
      {R"({"dataBits": 6, "parity": "mark", "stopBits": 2})", 9600, false, PARODD | CMSPAR, true,
       true},
      {R"({"baudRate": 31250, "parity": "space"})", 31250, true, CMSPAR, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    // Each case gets a fresh terminal so that settings from an earlier case cannot carry over.
    TestTerminal line;
    auto port = openFromSettings(Json::parse(c.settings), line.slavePath());
    ASSERT_TRUE(port);
    // Reports the output and input rates separately, plus whether a custom rate is in effect.
    Result<LineSpeed> speed = readLineSpeed(line.master());  // the master shows the slave's
    ASSERT_FALSE(speed.err) << speed.err.message();
    EXPECT_EQ(speed.value.output, c.speed);
    EXPECT_EQ(speed.value.input, c.speed);
    EXPECT_EQ(speed.value.custom, c.custom);
    termios tio{};
    ASSERT_EQ(::tcgetattr(line.master(), &tio), 0);
    EXPECT_EQ(tio.c_cflag & (PARODD | CMSPAR), c.parity);
    EXPECT_EQ((tio.c_iflag & INPCK) != 0, c.checked);
    EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.twoStopBits);
    terminal_support::closeAndDrain(*port);
  }
}

// Bad settings fail in one of two ways: some come back as a returned error, others throw
// ConfigFailure. Each case names which of the two it expects.
TEST(SerialPort, SettingsFailures) {
  TestTerminal line;
  struct Case {
    Json settings;
    const char* error;    // returned error, or
    const char* raised;   // text within the raised configuration failure
  };
  const std::string path = line.slavePath();
  // Stop bits are printed with six decimals, so 3 appears as 3.000000. An empty parity string is
  // still rejected, with nothing after the colon. A missing path, or a field of the wrong type or
  // null, throws instead of returning.
  const Case cases[] = {
      // parity and stop bits are read before path, so their messages win over a missing path
      {{{"parity", "Odd"}}, "unsupported parity value: Odd", nullptr},
      {{{"stopBits", 3}}, "unsupported stop-bits value: 3.000000", nullptr},
      {{{"path", path}, {"stopBits", 1.25}}, "unsupported stop-bits value: 1.250000", nullptr},
      {{{"path", path}, {"parity", ""}}, "unsupported parity value: ", nullptr},
      {Json::object(), nullptr, "path"},
      {{{"path", 7}}, nullptr, "path"},
      {{{"path", path}, {"baudRate", nullptr}}, nullptr, "baudRate"},
      {{{"path", path}, {"baudRate", "9600"}}, nullptr, "baudRate"},
      {{{"path", path}, {"dataBits", "8"}}, nullptr, "dataBits"},
      {{{"path", path}, {"parity", nullptr}}, nullptr, "parity"},
      {{{"path", path}, {"parity", 1}}, nullptr, "parity"},
      {{{"path", path}, {"stopBits", nullptr}}, nullptr, "stopBits"},
      {{{"path", path}, {"readBufferSize", "big"}}, nullptr,
       "Supplied f64 value 'big' was not a float64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    LogCapture log;
    // If the call returns, the case must list an error message. If it throws, the case must list
    // text from the raised failure.
    try {
      Result<ProtocolPtr> r = protocolInstanceFromConfigSerial(c.settings);
      ASSERT_NE(c.error, nullptr) << "expected a configuration failure";
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.err.message(), c.error);
    } catch (const ConfigFailure& e) {
      ASSERT_NE(c.raised, nullptr) << "unexpected configuration failure: " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.raised), std::string::npos) << e.what();
    }
    // Each case has its own capture, and none of them may log anything about the serial path,
    // because settings fail before any open.
    EXPECT_EQ(log.count("serial path"), 0u) << "nothing is opened";
  }
}

TEST(SerialPort, OpenFailuresAreLoggedAndReturned) {
  testing_support::TempDir dir;
  // A regular file exists but is not a terminal.
  const std::string regularFile = dir.write("not-a-tty", "plain");
  struct Case {
    const char* settings;
    bool onTerminal;  // else the path below
    std::string path;
    std::string error;
  };
  // The invalid modes pass settings parsing and fail only when the mode is applied to an opened
  // terminal. Each file-system case shows a different error text.
  const Case cases[] = {
      {R"({"stopBits": 1.5})", true, "", "Invalid serial port"},
      {R"({"dataBits": 9})", true, "", "Invalid serial port"},
      {R"({"dataBits": 4})", true, "", "Invalid serial port"},
      {R"({"baudRate": -9600})", true, "", "Invalid serial port"},
      {R"({})", false, regularFile, "Invalid serial port"},
      {R"({})", false, dir.sub("missing"), "no such file or directory"},
      {R"({})", false, dir.path(), "is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings + (" " + c.path));
    TestTerminal line;
    const std::string path = c.onTerminal ? line.slavePath() : c.path;
    LogCapture log;
    // The descriptor count is taken before the attempt and compared afterwards. This shows that a
    // device opened and then rejected is closed again.
    int descriptors = testing_support::openDescriptorCount();
    Json settings = Json::parse(c.settings);
    settings["path"] = path;
    Result<ProtocolPtr> r = protocolInstanceFromConfigSerial(settings);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.message(), c.error);
    // The logged text has two spaces after the colon, and exactly one such line must appear per
    // failure.
    EXPECT_EQ(log.count("Unable to open serial path " + path + ":  " + c.error), 1u) << log.text();
    EXPECT_EQ(testing_support::openDescriptorCount(), descriptors) << "the device was let go";
  }
}

TEST(SerialPort, ReadBufferSizeOneGivesOneByteChunks) {
  LogCapture log;
  TestTerminal line;
  // A one-byte buffer limits each read to one byte, so the three bytes written below arrive as
  // three chunks in order.
  auto port = openFromSettings({{"readBufferSize", 1}}, line.slavePath());
  ASSERT_TRUE(port);
  EXPECT_TRUE(log.waitFor("Listening for data with buffer-size=1 on serial path"));
  testing_support::writeAll(line.master(), "abc");
  for (char expected : std::string("abc")) {
    auto chunk = terminal_support::takeChunk(*port->GetChunkSource());
    ASSERT_TRUE(chunk);
    EXPECT_EQ(terminal_support::chunkText(*chunk), std::string(1, expected));
    // Each chunk carries a serial origin that records the device path and reports the protocol as
    // serial.
    const auto* origin = (*chunk)->origin().as<ChunkOriginSerial>();
    ASSERT_NE(origin, nullptr);
    EXPECT_EQ(*origin->Path, line.slavePath());
    EXPECT_EQ((*chunk)->origin().GetProtocol(), "serial");
  }
  terminal_support::closeAndDrain(*port);
}

// Raw mode seen from the line: CR, NL, ^C, ^S, ^Q, DEL and bytes with the top bit set all pass
// unchanged, in both directions.
TEST(SerialPort, EveryByteValuePassesUnchangedBothWays) {
  TestTerminal line;
  auto port = openFromSettings(Json::object(), line.slavePath());
  ASSERT_TRUE(port);
  const std::string bytes = allBytes();

  // This direction runs from the line into the endpoint.
  testing_support::writeAll(line.master(), bytes);
  EXPECT_EQ(terminal_support::takeUntil(*port->GetChunkSource(), bytes), bytes);

  // This direction runs from the endpoint onto the line. A falsy Error means the send succeeded.
  ASSERT_FALSE(port->Send(makeChunk(bytes)));
  EXPECT_EQ(testing_support::readExactly(line.master(), bytes.size()), bytes);
  // Silence afterwards shows that output processing added nothing, such as a CR before each NL.
  EXPECT_TRUE(testing_support::quietFor(line.master(), 100ms)) << "nothing added";
  terminal_support::closeAndDrain(*port);
}

TEST(SerialPort, SendWritesALargeChunkCompletelyAndInOrder) {
  LogCapture log;
  TestTerminal line;
  auto port = openFromSettings(Json::object(), line.slavePath());
  ASSERT_TRUE(port);

  // An empty chunk succeeds and puts nothing on the line.
  EXPECT_FALSE(port->Send(makeChunk("")));
  EXPECT_TRUE(testing_support::quietFor(line.master(), 100ms)) << "an empty chunk writes nothing";

  // Far more than the terminal buffers, so the writes are partial and wait for room.
  std::string big(1 << 20, '\0');
  // Bytes 256 positions apart differ by 1 or 2, because i/251 steps forward. The pattern is
  // therefore not periodic in 256, and lost or repeated blocks would change the content.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  std::string received;
  // The master is drained on its own thread. Send writes until every byte has gone, and without a
  // concurrent reader the terminal buffer would never free room for it.
  std::thread reader([&] { received = testing_support::readExactly(line.master(), big.size()); });
  Error err = port->Send(makeChunk(big));
  reader.join();
  EXPECT_FALSE(err) << err.message();
  // A boolean check is used so that a mismatch does not print two megabyte-sized strings.
  EXPECT_TRUE(received == big) << "received " << received.size() << " bytes, not the same";
  EXPECT_EQ(log.count("Unable to write"), 0u);
  terminal_support::closeAndDrain(*port);
}

TEST(SerialPort, CloseEndsTheReaderWithPortHasBeenClosed) {
  LogCapture log;
  TestTerminal line;
  auto port = openFromSettings(Json::object(), line.slavePath());
  ASSERT_TRUE(port);
  const std::string path = line.slavePath();
  ASSERT_TRUE(log.waitFor("Listening for data with buffer-size=65536 on serial path " + path));

  // Close makes the blocked reader fail with the closed-port text, and the source queue then ends.
  port->Close();
  EXPECT_TRUE(log.waitFor("Unable to read from serial path " + path + ": Port has been closed"));
  EXPECT_TRUE(terminal_support::queueEnds(*port->GetChunkSource()));
  // The closing message is logged before the reader's failure.
  EXPECT_LT(log.indexOf("Closing serial path " + path + "..."),
            log.indexOf("Unable to read from serial path " + path));

  // A send after close returns the same text and logs exactly one write failure.
  Error err = port->Send(makeChunk("late"));
  EXPECT_EQ(err.message(), "Port has been closed");
  EXPECT_EQ(log.count("Unable to write to serial path " + path + ": Port has been closed"), 1u);

  // Close may be called again: it logs closing a second time, but the reader's failure is not
  // repeated.
  port->Close();
  EXPECT_EQ(log.count("Closing serial path " + path + "..."), 2u);
  EXPECT_EQ(log.count("Unable to read from serial path " + path), 1u);
}

TEST(SerialPort, DeviceHangUpEndsTheReaderAndFailsSend) {
  LogCapture log;
  TestTerminal line;
  const std::string path = line.slavePath();
  auto port = openFromSettings(Json::object(), path);
  ASSERT_TRUE(port);
  testing_support::writeAll(line.master(), "last words");
  // The data already written is taken first, so the hang-up is seen only after it has been
  // delivered.
  EXPECT_EQ(terminal_support::takeUntil(*port->GetChunkSource(), "last words"), "last words");

  // Closing the master hangs up the slave. The reader reports this with the same text an explicit
  // Close gives.
  line.closeMaster();
  EXPECT_TRUE(log.waitFor("Unable to read from serial path " + path + ": Port has been closed"));
  EXPECT_TRUE(terminal_support::queueEnds(*port->GetChunkSource()));
  Error err = port->Send(makeChunk("x"));
  EXPECT_TRUE(err);
  // The send error text is not fixed, but whatever it is appears once in the write-failure log.
  EXPECT_EQ(log.count("Unable to write to serial path " + path + ": " + err.message()), 1u);
  terminal_support::closeAndDrain(*port);
}

// Tests run as root, which TIOCEXCL does not stop; the flag is checked directly, and its effect
// through an unprivileged child.
TEST(SerialPort, HeldInExclusiveUse) {
  TestTerminal line;
  const std::string path = line.slavePath();
  // The device is opened to everyone, so only exclusive use can refuse the child's open.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  auto port = openFromSettings(Json::object(), path);
  ASSERT_TRUE(port);

  // This open succeeds despite exclusive use because the test runs as root.
  int probe = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  int exclusive = 0;
  // TIOCGEXCL reads back whether the endpoint set exclusive use on the terminal.
  ASSERT_EQ(::ioctl(probe, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 1);
  ::close(probe);

  int status = terminal_support::inChild([&] {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    // An unprivileged open of a terminal held exclusively fails with EBUSY.
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    ::_exit(fd < 0 && errno == EBUSY ? 0 : 1);
  });
  EXPECT_EQ(status, 0) << "an unprivileged open of a held port fails as busy";
  terminal_support::closeAndDrain(*port);
}

TEST(SerialPort, BusyAndDeniedOpensGiveTheLibraryTexts) {
  struct Case {
    mode_t deviceMode;
    bool heldExclusive;
    const char* error;
  };
  const Case cases[] = {
      {0666, true, "Serial port busy"},
      {0600, false, "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    TestTerminal line;
    const std::string path = line.slavePath();
    // The mode is changed before the holder opens, so the holder, running as root, is not affected
    // by it.
    ASSERT_EQ(::chmod(path.c_str(), c.deviceMode), 0);
    int holder = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    if (c.heldExclusive) {
      // Exclusive use set through the holder's descriptor refuses later unprivileged opens by
      // anyone.
      ASSERT_EQ(::ioctl(holder, TIOCEXCL), 0);
    }
    // No thread runs here, so the child may use the endpoint's code freely.
    EXPECT_EQ(terminal_support::inChild([&] { openAsNobodyAndExpect(path, c.error); }), 0);
    ::close(holder);
  }
}

// The service as a whole: a serial line relayed to and from UDP peers through a bridge.
TEST(SerialPortE2E, TheLineTalksToTheNetwork) {
  testing_support::TempDir dir;
  TestTerminal line;
  // The collector receives what the bridge sends out, and the sender feeds the bridge's UDP
  // receiver.
  int collector = testing_support::udpSocket();
  int sender = testing_support::udpSocket();
  ASSERT_GE(collector, 0);
  ASSERT_GE(sender, 0);
  uint16_t in = testing_support::freeUdpPort();
  // One bridge joins the serial member, used both as source and sink at 4800 baud, to a UDP
  // receiver on port in and a UDP sender aimed at the collector.
  Json lines = {
      {"topology", "bridge"},
      {"members",
       {{"gps",
         {{"protocol", "serial"},
          {"protocolSettings", {{"path", line.slavePath()}, {"baudRate", 4800}}},
          {"useAsSink", true},
          {"useAsSource", true}}},
        {"in", terminal_support::udpReceiverEntry(in)},
        {"out", terminal_support::udpSenderEntry(testing_support::localPort(collector))}}}};
  testing_support::Service service(
      {"-config", terminal_support::writeConfig(dir, {{"lines", lines}})});
  ASSERT_TRUE(service.waitReady()) << service.log().text();
  // The service's serial member has put 4800 on the line.
  Result<LineSpeed> speed = readLineSpeed(line.master());
  ASSERT_FALSE(speed.err);
  EXPECT_EQ(speed.value.output, 4800u);

  const std::string sentence = "$GPGLL,5210.0,N,00418.0,E\r\n";
  testing_support::writeAll(line.master(), sentence);
  // Bytes from the line reach the UDP peer unchanged.
  EXPECT_EQ(terminal_support::receiveBytes(collector, sentence.size()), sentence);
  testing_support::sendUdp(sender, "127.0.0.1", in, "$PMTK220,1000*1F\r\n");
  // Bytes sent over UDP reach the line. The 18 is the length of the datagram sent above.
  EXPECT_EQ(testing_support::readExactly(line.master(), 18), "$PMTK220,1000*1F\r\n");

  // Termination must exit 0 and close the serial path on the way out.
  service.signal(SIGTERM);
  EXPECT_EQ(service.waitExit(), 0) << service.log().text();
  EXPECT_GE(service.log().count("Closing serial path " + line.slavePath() + "..."), 1u);
  ::close(collector);
  ::close(sender);
}

TEST(SerialPortE2E, BadSerialMembersAreLoggedAndSkipped) {
  testing_support::TempDir dir;
  TestTerminal line;
  auto serial = [](Json settings) {
    return Json{{"protocol", "serial"}, {"protocolSettings", settings}, {"useAsSource", true}};
  };
  // Each member fails at a different point: parity and stop-bit values in settings, 1.5 stop bits
  // when the opened terminal is configured, and a missing device when it is opened.
  Json lines = {{"topology", "bridge"},
                {"members",
                 {{"odd", serial({{"path", line.slavePath()}, {"parity", "Odd"}})},
                  {"threes", serial({{"stopBits", 3}})},
                  {"onehalf", serial({{"path", line.slavePath()}, {"stopBits", 1.5}})},
                  {"missing", serial({{"path", dir.sub("ttyMISSING")}})}}}};
  testing_support::Service service(
      {"-config", terminal_support::writeConfig(dir, {{"lines", lines}})});
  // Failed members are skipped, and the service still becomes ready.
  ASSERT_TRUE(service.waitReady()) << service.log().text();
  auto& log = service.log();
  EXPECT_EQ(log.count("Unable to add member odd to namespace lines: unsupported parity value: Odd"),
            1u);
  EXPECT_EQ(log.count("Unable to add member threes to namespace lines: unsupported stop-bits value: "
                      "3.000000"),
            1u);
  // The 1.5-stop-bit member fails at open. That is logged once by the endpoint and once more as a
  // failed member on the line below.
  EXPECT_EQ(log.count("Unable to open serial path " + line.slavePath() + ":  Invalid serial port"),
            1u);
  EXPECT_EQ(log.count("Unable to add member onehalf to namespace lines: Invalid serial port"), 1u);
  EXPECT_EQ(log.count("Unable to add member missing to namespace lines: no such file or directory"),
            1u);
  service.signal(SIGTERM);
  // Skipped members do not change the exit status.
  EXPECT_EQ(service.waitExit(), 0) << log.text();
}

// A null baudRate raises a configuration failure rather than returning an error. Unlike the
// previous test, this stops start-up with exit code 2.
TEST(SerialPortE2E, NullSettingEndsStartUp) {
  testing_support::TempDir dir;
  TestTerminal line;
  Json lines = {{"topology", "bridge"},
                {"members",
                 {{"gps",
                   {{"protocol", "serial"},
                    {"protocolSettings", {{"path", line.slavePath()}, {"baudRate", nullptr}}},
                    {"useAsSource", true}}}}}};
  testing_support::Service service(
      {"-config", terminal_support::writeConfig(dir, {{"lines", lines}})});
  EXPECT_EQ(service.waitExit(), 2);
  EXPECT_TRUE(service.waitFor("baudRate")) << service.log().text();
  // The service stops before any port starts listening.
  EXPECT_EQ(service.log().count("Listening for data"), 0u);
}
