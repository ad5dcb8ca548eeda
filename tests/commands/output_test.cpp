#include "platform/output.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "commands/table.h"

namespace qrytide {
namespace {

struct ChildResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
};

// Runs `body` in a forked child whose standard output is a pipe read here;
// the child must end itself (exit_process).
ChildResult runChild(const std::function<void()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    body();
    ::_exit(99);
  }
  ::close(fds[1]);
  ChildResult r;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    r.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  return r;
}

TEST(ProcessOutput, ExitFromAnotherThreadKeepsOrderedOutput) {
  auto r = runChild([] {
    // stdio is unbuffered, so its line goes out before the kit's.
    std::printf("stdio line\n");
    platform::print("kit line {}\n", 1);
    std::thread([] { platform::exit_process(3); }).join();
  });
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "stdio line\nkit line 1\n");
}

TEST(ProcessOutput, ConcurrentExitsEndTheProcessOnce) {
  auto r = runChild([] {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([i] {
        platform::print("bye {}\n", i);
        platform::exit_process(10 + i);
      });
    }
    for (auto& t : threads) t.join();
  });
  EXPECT_GE(r.status, 10);
  EXPECT_LE(r.status, 17);
}

// Two threads print at once into a pipe: the output is an interleaving of
// whole messages, tables larger than the pipe's atomic write included.
TEST(ProcessOutput, MessagesFromTwoThreadsComeOutWhole) {
  commands::TableRecords big;
  for (int i = 0; i < 60; ++i) {
    big.emplace<commands::endpoint>("name " + std::to_string(i), "https://127.0.0.1:" + std::to_string(4000 + i),
                                    "a description long enough to make the table span several pipe buffers");
  }
  const std::string table = big.String();
  ASSERT_GT(table.size(), 8192u);
  constexpr int kCount = 200;
  auto r = runChild([&] {
    std::thread tables([&] {
      for (int i = 0; i < kCount / 10; ++i) big.Print();
    });
    std::thread lines([&] {
      for (int i = 0; i < kCount; ++i) platform::print("line {} of the other thread\n", i);
    });
    tables.join();
    lines.join();
    platform::exit_process(0);
  });
  ASSERT_EQ(r.status, 0);
  std::size_t pos = 0;
  int tablesSeen = 0, linesSeen = 0;
  while (pos < r.out.size()) {
    std::string line = "line " + std::to_string(linesSeen) + " of the other thread\n";
    if (r.out.compare(pos, table.size(), table) == 0) {
      pos += table.size();
      ++tablesSeen;
    } else if (r.out.compare(pos, line.size(), line) == 0) {
      pos += line.size();
      ++linesSeen;
    } else {
      FAIL() << "a message was split at byte " << pos << ": " << r.out.substr(pos, 80);
    }
  }
  EXPECT_EQ(tablesSeen, kCount / 10);
  EXPECT_EQ(linesSeen, kCount);
}

}  // namespace
}  // namespace qrytide
