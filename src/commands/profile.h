// Profiling of a runner (--profile): a CPU profile of the run in
// "cpu.profile" and the heap's state at its end in "mem.profile", both in the
// working folder. Start and stop are idempotent and may come from different
// threads (the main thread and the signal watcher both stop).
#pragma once

namespace qrytide::commands {

// Creates or truncates both files and starts the CPU profile (where this
// build has the CPU profiler; otherwise it says so). A file that cannot be
// made is not reported.
void startProfile();
// Stops the CPU profile, writes the heap report (glibc's malloc_info XML)
// and closes both files.
void stopProfile();

}  // namespace qrytide::commands
