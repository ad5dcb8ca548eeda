/*
 * Opens the two profile files at the start of a run and fills and closes them at its end, with one
 * mutex and gRunning making a repeated start, or a stop without a start, do nothing.
 */
#include "commands/profile.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "platform/output.h"

#ifdef QRYTIDE_HAVE_PROFILER
#include <gperftools/profiler.h>
#endif

namespace qrytide::commands {

namespace {

constexpr const char* kCpuProfile = "cpu.profile";
constexpr const char* kMemProfile = "mem.profile";
constexpr mode_t kProfileMode = 0666;

std::mutex gMu;
bool gRunning = false;
int gCpuFd = -1;
std::FILE* gMem = nullptr;

int openProfile(const char* path) { return ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, kProfileMode); }

}  // namespace

void startProfile() {
  std::lock_guard lock(gMu);
  if (gRunning) return;
  gRunning = true;
  gCpuFd = openProfile(kCpuProfile);
  if (int fd = openProfile(kMemProfile); fd >= 0) {
    gMem = ::fdopen(fd, "w");
    // A successful fdopen gives the descriptor to gMem, whose fclose closes it; after a failure it
    // is still ours to close.
    if (!gMem) ::close(fd);
  }
#ifdef QRYTIDE_HAVE_PROFILER
  // The profiler opens the path itself; gCpuFd tells that the file could be made.
  if (gCpuFd >= 0) ProfilerStart(kCpuProfile);
#else
  platform::print("Warning: this build has no CPU profiler, only the heap profile is written\n");
#endif
}

void stopProfile() {
  std::lock_guard lock(gMu);
  if (!gRunning) return;
  gRunning = false;
#ifdef QRYTIDE_HAVE_PROFILER
  if (gCpuFd >= 0) ProfilerStop();
#endif
  if (gCpuFd >= 0) ::close(std::exchange(gCpuFd, -1));
  if (gMem) {
    ::malloc_info(0, gMem);
    std::fclose(std::exchange(gMem, nullptr));
  }
}

}  // namespace qrytide::commands
