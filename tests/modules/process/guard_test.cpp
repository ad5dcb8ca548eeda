/*
 * Tests a single-instance guard built on a loopback listener: Acquire opens the port and records
 * it in the shared configuration and its file, and Check tells from the recorded port whether an
 * instance is running. The fixture gives each test a fresh DefaultConfig(), a temporary folder and
 * a running loop for the listener. The tests then look at the guard from outside, through a forked
 * process, a shell command or a plain socket.
 */
#include "modules/process/guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qrytide/config.h"
#include "support/command.h"
#include "support/temp_dir.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

namespace qrytide::process {
namespace {

using Clock = std::chrono::steady_clock;
using testing::runShell;

// The descriptor of this process's listening socket on 127.0.0.1:port.
int findListener(int port) {
  // Descriptors that are not IPv4 sockets fail the getsockname or family test and are passed over.
  // SO_ACCEPTCONN is needed because a connection accepted on the port has the same local port as
  // the listener.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int listening = 0;
    socklen_t optLen = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 && sa.sin_family == AF_INET &&
        ntohs(sa.sin_port) == port &&
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optLen) == 0 && listening) {
      return fd;
    }
  }
  return -1;
}

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // DefaultConfig() is shared by the whole process, so it is reset here and in TearDown;
    // otherwise a port recorded by one test would reach the next.
    DefaultConfig() = Configuration();
    DefaultConfig().ConfigPath = dir_.file("config.json");
    DefaultConfig().DirPath = dir_.str();
    loop_.start();
  }
  void TearDown() override {
    loop_.stop();
    DefaultConfig() = Configuration();
  }
  qrytide::testing::TempDir dir_;
  platform::Loop loop_;
};

TEST_F(GuardTest, AcquireRecordsThePortThatASecondProcessSees) {
  EXPECT_FALSE(Check());
  ASSERT_TRUE(Acquire(loop_.executor()));
  ASSERT_TRUE(DefaultConfig().Monitor);
  int port = DefaultConfig().Monitor->Port;
  EXPECT_GE(port, kFirstPort);
  EXPECT_LT(port, kFirstPort + kPortRange);
  EXPECT_NE(qrytide::testing::readFile(dir_.file("config.json")).find("\"monitor\": {\n\t\t\"port\": " + std::to_string(port)),
            std::string::npos)
      << qrytide::testing::readFile(dir_.file("config.json"));

  // A second process with the same configuration (a starting instance) sees it.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child inherits the configuration, recorded port included. _exit skips the atexit handlers
  // and stdio flushing copied from the test process, and the exit status carries the result: 0
  // means seen.
  if (child == 0) ::_exit(Check() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other process did not see the guard";

  // A program started by this one does not hold the listener.
  int fd = findListener(port);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  // Linux names a socket in /proc by its inode, so the search would find the listener in the other
  // process whatever descriptor number it had there.
  auto socket = "socket:[" + std::to_string(st.st_ino) + "]";
  auto fds = runShell("ls -l /proc/self/fd");
  ASSERT_NE(fds.find("/proc/"), std::string::npos) << fds;  // the listing itself ran
  EXPECT_EQ(fds.find(socket), std::string::npos) << fds;
}

TEST_F(GuardTest, AcceptedConnectionIsClosedAfterASecondWithoutData) {
  auto port = Listen(loop_.executor());
  ASSERT_TRUE(port) << port.error().message();

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  timeval limit{10, 0};  // only so a broken guard cannot hang the test
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(*port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto started = Clock::now();
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  char byte;
  // recv returns 0 here only for an orderly close; a timeout or reset gives -1. The clock starts
  // before connect, so the measured time covers the whole hold and cannot come out shorter than
  // it.
  auto n = ::recv(fd, &byte, 1, 0);
  auto held = Clock::now() - started;
  ::close(fd);
  EXPECT_EQ(n, 0) << "expected a clean close with no byte";
  EXPECT_GE(held, kHoldConnection) << "closed before the hold time";
}

TEST_F(GuardTest, NoRecordedPortOrAClosedOneMeansNotRunning) {
  EXPECT_FALSE(Check());
  DefaultConfig().Monitor = MonitorConfig{0};
  EXPECT_FALSE(Check());

  // A port just released by a listener is closed now.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel pick a free port, which getsockname reads back before the close.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  DefaultConfig().Monitor = MonitorConfig{ntohs(sa.sin_port)};
  EXPECT_FALSE(Check());
}

TEST_F(GuardTest, SaveFailureIsReturnedWithTheListenerServing) {
  // The folder does not exist, so the temporary file for the save cannot be created. Acquire
  // reports that but keeps the listener and the recorded port, which is why Check still succeeds.
  DefaultConfig().ConfigPath = dir_.file("missing-folder/config.json");
  auto st = Acquire(loop_.executor());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("failed to create temp configuration file"), std::string::npos)
      << st.error().message();
  ASSERT_TRUE(DefaultConfig().Monitor);
  EXPECT_TRUE(Check());
}

}  // namespace
}  // namespace qrytide::process
