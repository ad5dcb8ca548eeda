// The command tree: every command of the program is a Command, a node over
// the command-line parser that knows its handler, its positional arguments
// and its usage. The tree is built once at start-up; Execute parses the
// process arguments and runs the one command they name.
//
//   Command& group = Command::Make("tunnel", "Edit persistent HTTP/TCP traffic rules");
//   group.Add("ls", "List all rules").Run(initCommands(listRules, false));
//   group.Add("rm [domain]", "Remove a rule")
//       .Flag("--force", opts.force, false, "remove without asking")
//       .Run(initCommands(removeRule, false));
//   root.Attach(group);
//
// What the parser does unless told, and how the tree tells it:
// - flags of a command's ancestors are accepted after it (persistent flags):
//   every command falls through to its parent for the options it does not know;
// - at most one sub-command per command, so "info version" runs info with the
//   argument "version", not two commands;
// - a command's positional arguments go to one list of texts, extra ones are
//   kept there for the handler to ignore, and a sub-command name wins over a
//   positional ("ports map ls");
// - a command without a handler prints its usage;
// - a flag stores its default into its variable when it is defined, so a
//   variable shared by flags of several commands holds a defined value
//   whichever command runs;
// - "--switch=false" turns a switch off, and "-1" is a value, not a flag;
// - "--flag=" gives the flag the empty value, as "--flag ''" does;
// - a port flag given outside its range ends the run with an error and
//   status 1 before the command runs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
class Option;
}

namespace qrytide::commands {

using Args = std::vector<std::string>;
class Command;
// A command's work: the command and its positional arguments.
using Handler = std::function<void(Command&, const Args&)>;

class Command {
 public:
  // A command not yet under a parent; `use` is the name, optionally followed
  // by its arguments' names for the usage ("map [local-port]").
  static Command& Make(std::string_view use, std::string help);
  // The root of a tree.
  static Command& MakeRoot(std::string_view name, std::string help);

  // A child made under this command.
  Command& Add(std::string_view use, std::string help);
  // Puts a command made with Make under this one.
  void Attach(Command& child);

  Command& Run(Handler handler);
  // Left out of the help listing, still runnable.
  Command& Hidden();

  // Flags of this command (and, on the root, of every command). `names` is
  // "--long" or "-s,--long"; the default is stored into the variable now.
  Command& Flag(const std::string& names, bool& var, bool def, const std::string& help);
  Command& Flag(const std::string& names, std::string& var, std::string def, const std::string& help);
  Command& Flag(const std::string& names, int& var, int def, const std::string& help);
  // A flag that names a TCP or UDP port: from 1 to 65535, or 0 as well when
  // its default is 0 (the flag's "none" or "any"), checked before the handler.
  Command& PortFlag(const std::string& names, int& var, int def, const std::string& help);
  // Left out of the help texts, still accepted.
  Command& HideFlag(const std::string& name);

  const std::string& Name() const { return name_; }
  Command* Parent() const { return parent_; }
  bool HasHandler() const { return static_cast<bool>(handler_); }
  // The command's help text: usage line, arguments, flags, sub-commands.
  std::string Usage() const;
  void PrintUsage() const;
  // The command under this one named by the path of names, or null.
  Command* Find(const std::vector<std::string>& path);
  std::vector<Command*> Children() const;

  CLI::App& App() const { return *app_; }

 private:
  Command(std::shared_ptr<CLI::App> app, std::string name, std::string argsName);
  static Command& registerCommand(std::shared_ptr<CLI::App> app, std::string_view use);
  friend Command* commandOf(const CLI::App* app);

  std::shared_ptr<CLI::App> app_;
  std::string name_;
  Command* parent_ = nullptr;
  Handler handler_;
  Args args_;
  struct PortOption {
    const CLI::Option* option;
    const int* value;
    int min;
  };
  std::vector<PortOption> ports_;
  friend void Execute(Command& root, int argc, char** argv);
};

// Parses the arguments once and runs the command they name. The parser's
// own errors are printed with the command's usage; "--help" prints the
// command's help. Adds the "help" and "completion" commands to the root first.
void Execute(Command& root, int argc, char** argv);

// The highest TCP or UDP port.
inline constexpr int kMaxPort = 65535;
// A port out of [min, 65535] prints "Error: invalid port %d for %s: a port
// is a number from %d to 65535\n" (what names the flag or argument) and ends
// the process with status 1.
void requirePortRange(int port, int min, std::string_view what);

// The process's arguments as Execute received them.
const std::vector<std::string>& ProcessArgs();

// A bash completion script for the tree ("complete -F ... qrytide").
std::string BashCompletion(Command& root);

}  // namespace qrytide::commands
