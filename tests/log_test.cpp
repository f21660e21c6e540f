/*
 * Checks the logger's line format and output. logLine and logf write a timestamp prefix and
 * exactly one newline per line, whether or not the text already ends in one. Lines from concurrent
 * threads reach standard error whole. fatal writes its text without a prefix and exits with status
 * 2.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "support/log.hpp"

using namespace chanweave;
using testing_support::LogCapture;

TEST(Logger, PrefixAndExactlyOneNewline) {
  LogCapture log;
  logLine("plain");
  logLine("ends in newline\n");
  logLine("");
  logf("Adding leaf {} to tree {}...\n", "a", "t");
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  // The prefix is "YYYY/MM/DD HH:MM:SS " with a trailing space, 20 characters in all. The
  // concurrent test below skips exactly that many.
  std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_search(l, prefix)) << l;
  EXPECT_EQ(testing_support::message(lines[0]), "plain");
  EXPECT_EQ(testing_support::message(lines[1]), "ends in newline");
  EXPECT_EQ(testing_support::message(lines[2]), "");
  EXPECT_EQ(testing_support::message(lines[3]), "Adding leaf a to tree t...");
}

// Each line reaches standard error in one piece, whatever other threads log at the same time.
TEST(Logger, ConcurrentLinesNeverInterleave) {
  // EXPECT_EXIT runs the block in a child process, so pointing fd 2 at a pipe there leaves the
  // test runner's standard error untouched.
  EXPECT_EXIT(
      {
        int fds[2];
        if (pipe(fds) != 0) _exit(3);
        dup2(fds[1], 2);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
          threads.emplace_back([t] {
            std::string body(3000 + t, static_cast<char>('a' + t));
            for (int i = 0; i < 20; ++i) logLine(body);
          });
        }
        std::string all;
        std::thread reader([&] {
          char buf[65536];
          size_t want = 0;
          // Each line is the 20-character prefix, a body of 3000 + t characters, and a newline.
          // For thread 0: 20 × (20 + 3000 + 0 + 1) = 60420 bytes.
          for (int t = 0; t < 4; ++t) want += 20 * (20 + 3000 + t + 1);
          while (all.size() < want) {
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            all.append(buf, n);
          }
        });
        for (auto& th : threads) th.join();
        reader.join();
        size_t pos = 0;
        int lines = 0;
        while (pos < all.size()) {
          size_t nl = all.find('\n', pos);
          // Past the prefix, a line must repeat one character. Any mixture means two threads'
          // writes interleaved, and the child exits 4.
          std::string line = all.substr(pos + 20, nl - pos - 20);
          if (line.find_first_not_of(line[0]) != std::string::npos) _exit(4);
          ++lines;
          pos = nl + 1;
        }
        _exit(lines == 80 ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Logger, FatalWritesWithoutPrefixAndExitsTwo) {
  EXPECT_EXIT(fatal("Unable to parse JSON from x: y"), ::testing::ExitedWithCode(2),
              "^Unable to parse JSON from x: y\n$");
}
