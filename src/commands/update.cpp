// `update` and its sub-commands: download a newer client release and record
// it in the configuration, switch its use on and off, or remove it.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "commands/bootstrap.h"
#include "commands/commands.h"
#include "commands/setup.h"
#include "modules/release/release.h"
#include "platform/output.h"
#include "platform/syserror.h"

namespace qrytide::commands {

using platform::print;

namespace {

constexpr const char* kNothingToDo = "No update client binaries found, nothing to do...\n";

// The download's progress on standard error, drawn only for a terminal so
// that piped or logged output never carries it, and erased when done.
class ProgressLine {
 public:
  // The terminal test is made once; when it fails, draw returns before setting drawn_, so erase
  // writes nothing either.
  ProgressLine() : terminal_(::isatty(STDERR_FILENO) == 1) {}
  ~ProgressLine() { erase(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void draw(std::int64_t received, std::int64_t total) {
    if (!terminal_) return;
    // Gives 0 when the total is zero or negative, which avoids the division, and stops at 100 if
    // more arrives than announced. For example, 512 of 2048 bytes gives 51200 / 2048 = 25.
    int percent = total > 0 ? static_cast<int>(std::min<std::int64_t>(received * 100 / total, 100)) : 0;
    // Redrawn when the percentage moves, not on every piece of the body.
    if (drawn_ && percent == percent_) return;
    percent_ = percent;
    drawn_ = true;
    write(fmt::format("\rDownloading: {} / {} bytes ({}%)", received, total, percent));
  }

  // Returns the cursor to the line's start and clears to its end. Clearing drawn_ makes a second
  // call harmless, so the destructor may follow an explicit erase.
  void erase() {
    if (!drawn_) return;
    drawn_ = false;
    write("\r\x1b[K");
  }

 private:
  // Writes straight to the descriptor, carrying on after a partial write and retrying when a
  // signal interrupts. Other errors are dropped, as losing the progress text must not stop a
  // download.
  static void write(const std::string& text) {
    std::string_view rest = text;
    while (!rest.empty()) {
      ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  bool terminal_;
  bool drawn_ = false;
  int percent_ = -1;
};

void saveOrExit(const Configuration& config) {
  if (auto st = config.Save(); !st) printAndExit(st.error().message() + "\n");
}

void updateToLatest(Command&, const Args&) {
  const auto& o = Opts();
  Configuration& config = DefaultConfig();
  // The lambda gives the progress line its own scope: it is erased before the result is examined,
  // so neither the error nor the success message lands on top of it. printAndExit inside that
  // scope could skip the erasing.
  platform::Result<ClientUpdate> update = [&] {
    ProgressLine progress;
    release::UpdateSettings settings;
    // Captures the progress line by reference, so the callback must not be called once this lambda
    // has returned.
    settings.progress = [&](std::int64_t received, std::int64_t total) { progress.draw(received, total); };
    return release::Update(config, o.updateForce, o.updateEnable, ClientVersion, settings);
  }();
  if (!update) printAndExit("Error: " + update.error().message() + "\n");
  config.Update = *update;
  saveOrExit(config);
  print("\nClient binary {} stored in {}\n", update->Version, update->Path);
}

// update enable, update disable.
Handler switchUpdate(bool enable) {
  return [enable](Command&, const Args&) {
    Configuration& config = DefaultConfig();
    if (!config.Update) {
      print(kNothingToDo);
      return;
    }
    config.Update->Enable = enable;
    saveOrExit(config);
    print(enable ? "\nEnabled updated binary\n" : "\nDisabled updated binary\n");
  };
}

// Deletes the files before the configuration entry: if the deletion fails, the process exits with
// the entry still recorded, and the command can be run again.
void removeUpdate(Command&, const Args&) {
  Configuration& config = DefaultConfig();
  const std::string folder = updatesDir(config);
  std::error_code ec;
  // A folder that does not exist is no error here, so the entry is still removed when the files
  // are already gone. Files left without an entry are deleted as well, even though the message
  // then says nothing was to be done.
  std::filesystem::remove_all(folder, ec);
  if (ec) printAndExit(platform::pathError("unlinkat", folder, ec.value()).message() + "\n");
  if (!config.Update) {
    print(kNothingToDo);
    return;
  }
  config.Update.reset();
  saveOrExit(config);
  print("\nClient update settings removed\n");
}

}  // namespace

void InitUpdateCmds() {
  auto& o = Opts();
  auto& update = MakeTopLevel("update", "Check and manage software updates to the client program")
                     .Run(initCommands(updateToLatest, true))
                     .Flag("--force", o.updateForce, false, "ignore versions and save latest as a newer release")
                     .Flag("--enable", o.updateEnable, false, "use the updated executable");
  update.Add("enable", "Use the latest version of client listed in the configuration file")
      .Run(initCommands(switchUpdate(true), false));
  update.Add("disable", "Use the installed version of the client (local updates intact)")
      .Run(initCommands(switchUpdate(false), false));
  update.Add("rm", "Remove local copies of updated executables from disk and configuration file")
      .Run(initCommands(removeUpdate, false));
}

}  // namespace qrytide::commands
