/*
 * Builds the program's commands as a tree of nodes over CLI11 parser objects and runs the one the
 * process arguments name. A process-wide registry owns the nodes, and a map leads from a parser
 * object back to its node, since the parser reports its choice as its own objects. Execute adds
 * the built-in commands, rewrites the arguments, parses them, follows the selected sub-commands
 * down to the deepest one, checks the port flags on that path and calls the handler. The tree must
 * be complete before then. Help and bash completion are produced from the same tree.
 */
#include "commands/command.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <map>
#include <sstream>
#include <stdexcept>

#include "platform/output.h"

namespace qrytide::commands {
namespace {

// Every command ever made; the tree lives as long as the process.
std::vector<std::unique_ptr<Command>>& registry() {
  // Built on first use, so a command may be made at any point of start-up. The vector holds
  // pointers, so references to commands stay valid while it grows.
  static std::vector<std::unique_ptr<Command>> commands;
  return commands;
}
std::map<const CLI::App*, Command*>& byApp() {
  static std::map<const CLI::App*, Command*> map;
  return map;
}
std::vector<std::string>& processArgs() {
  static std::vector<std::string> args;
  return args;
}

// The parser's help layout, with the root's flags, which every command
// accepts, under "Global options" in each sub-command's help.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_subcommands(const CLI::App* app, CLI::AppFormatMode mode) const override {
    std::string global;
    // The root is left out because its own help already lists these flags, and Sub mode because
    // there the command is only part of another's help.
    if (mode != CLI::AppFormatMode::Sub && app->get_parent()) {
      const CLI::App* root = app;
      while (root->get_parent()) root = root->get_parent();
      // Hidden flags have an empty group. The root's help flag is dropped because each command has
      // its own.
      auto opts = root->get_options([root](const CLI::Option* o) {
        return !o->get_group().empty() && o->nonpositional() && o != root->get_help_ptr();
      });
      if (!opts.empty()) global = make_group("Global options", false, opts);
    }
    return global + CLI::Formatter::make_subcommands(app, mode);
  }
};

// The settings every command gets: see the header.
void configure(CLI::App& app) {
  static const auto formatter = std::make_shared<HelpFormatter>();
  // Set on every app because each is made without a parent and so inherits none of this when it is
  // attached later.
  app.fallthrough(true);
  app.require_subcommand(0, 1);
  app.failure_message(CLI::FailureMessage::help);
  app.formatter(formatter);
}

// "map [local-port]" -> {"map", "local-port"}.
std::pair<std::string, std::string> splitUse(std::string_view use) {
  auto space = use.find(' ');
  // Without a space there are no argument names; the constructor then makes a hidden positional.
  // Otherwise only the first space splits the text, and brackets of both kinds are removed from
  // the rest.
  if (space == std::string_view::npos) return {std::string(use), ""};
  std::string name(use.substr(0, space));
  std::string rest(use.substr(space + 1));
  std::erase_if(rest, [](char c) { return c == '[' || c == ']' || c == '<' || c == '>'; });
  return {name, rest};
}

// "qrytide tunnel http": the names from the root down to the command.
std::string commandPath(const Command& c) {
  std::string path = c.Name();
  for (auto* p = c.Parent(); p; p = p->Parent()) path = p->Name() + " " + path;
  return path;
}

}  // namespace

// Gives null for a parser object that no Command was made for; callers skip it or stop there.
Command* commandOf(const CLI::App* app) {
  auto it = byApp().find(app);
  return it == byApp().end() ? nullptr : it->second;
}

Command::Command(std::shared_ptr<CLI::App> app, std::string name, std::string argsName)
    : app_(std::move(app)), name_(std::move(name)) {
  configure(*app_);
  // The parser keeps a reference to args_, so a Command must stay where it was created. A command
  // that names no arguments still accepts extra words, under the name "args", and the empty group
  // keeps that positional out of the help.
  auto* positional = app_->add_option(argsName.empty() ? std::string("args") : argsName, args_);
  if (argsName.empty()) positional->group("");
}

Command& Command::registerCommand(std::shared_ptr<CLI::App> app, std::string_view use) {
  auto [name, argsName] = splitUse(use);
  // The constructor is private, which rules out make_unique; the registry takes ownership on the
  // next line.
  auto* c = new Command(std::move(app), std::move(name), std::move(argsName));
  registry().emplace_back(c);
  byApp()[c->app_.get()] = c;
  return *c;
}

Command& Command::Make(std::string_view use, std::string help) {
  return registerCommand(std::make_shared<CLI::App>(std::move(help), splitUse(use).first), use);
}

Command& Command::MakeRoot(std::string_view name, std::string help) {
  auto& root = registerCommand(std::make_shared<CLI::App>(std::move(help), std::string(name)), name);
  // The root takes no arguments: an unknown word is an unknown command.
  root.app_->remove_option(root.app_->get_option("args"));
  return root;
}

Command& Command::Add(std::string_view use, std::string help) {
  Command& child = Make(use, std::move(help));
  Attach(child);
  return child;
}

void Command::Attach(Command& child) {
  // A node has one parent, since parent_ alone decides its path in the help and which inherited
  // port flags are checked. It is set after add_subcommand, so it stays null if the parser throws,
  // as on a duplicate name.
  if (child.parent_) throw std::logic_error("command " + child.name_ + " attached twice");
  app_->add_subcommand(child.app_);
  child.parent_ = this;
}

Command& Command::Run(Handler handler) {
  handler_ = std::move(handler);
  return *this;
}

Command& Command::Hidden() {
  // An empty group is the parser's mark for hidden; completionCases tests the same mark to leave
  // the command out of the suggestions.
  app_->group("");
  return *this;
}

Command& Command::Flag(const std::string& names, bool& var, bool def, const std::string& help) {
  // The parser writes to the variable only when the flag is given, so the default must be stored
  // here. The variable is held by reference and must outlive the parse.
  var = def;
  app_->add_flag(names, var, help);
  return *this;
}

Command& Command::Flag(const std::string& names, std::string& var, std::string def, const std::string& help) {
  var = std::move(def);
  // capture_default_str reads the variable's current value for the help text, so the default has
  // to be assigned before it.
  app_->add_option(names, var, help)->capture_default_str();
  return *this;
}

Command& Command::Flag(const std::string& names, int& var, int def, const std::string& help) {
  var = def;
  app_->add_option(names, var, help)->capture_default_str();
  return *this;
}

Command& Command::PortFlag(const std::string& names, int& var, int def, const std::string& help) {
  Flag(names, var, def, help);
  // Flag returns the command and not the option, but the option just added is the last in the
  // list. A default of 4100 gives a minimum of 1, so an explicit 0 is refused; a default of 0 lets
  // 0 through.
  ports_.push_back({app_->get_options().back(), &var, def == 0 ? 0 : 1});
  return *this;
}

void requirePortRange(int port, int min, std::string_view what) {
  if (port >= min && port <= kMaxPort) return;
  platform::print("Error: invalid port {} for {}: a port is a number from {} to {}\n", port, what, min, kMaxPort);
  platform::exit_process(1);
}

Command& Command::HideFlag(const std::string& name) {
  // The flag must already be defined on this command, as get_option throws for an unknown name.
  app_->get_option(name)->group("");
  return *this;
}

// The full path replaces the app's own name, so the usage line reads "qrytide tunnel http" and not
// just "http".
std::string Command::Usage() const {
  // The formatter itself: App::help would describe the sub-command that was
  // parsed instead.
  return app_->get_formatter()->make_help(app_.get(), commandPath(*this), CLI::AppFormatMode::Normal);
}

void Command::PrintUsage() const { platform::print(Usage()); }

Command* Command::Find(const std::vector<std::string>& path) {
  // An empty path gives this command itself, which is how "help" without words prints the root's
  // usage.
  Command* c = this;
  for (const auto& name : path) {
    Command* next = nullptr;
    for (auto* child : c->Children()) {
      if (child->Name() == name) next = child;
    }
    if (!next) return nullptr;
    c = next;
  }
  return c;
}

std::vector<Command*> Command::Children() const {
  std::vector<Command*> out;
  // The filter matters even though it accepts everything: without one, get_subcommands gives only
  // the sub-commands selected by the parse, which is what Execute uses.
  for (auto* sub : app_->get_subcommands([](const CLI::App*) { return true; })) {
    if (auto* c = commandOf(sub)) out.push_back(c);
  }
  return out;
}

const std::vector<std::string>& ProcessArgs() { return processArgs(); }

namespace {

// "help [command]": the parser's help of the command the words name.
void addHelpCommand(Command& root) {
  root.Add("help [command]", "Help about any command").Run([&root](Command&, const Args& args) {
    Command* c = root.Find(args);
    if (!c) {
      std::string topic;
      for (const auto& a : args) topic += (topic.empty() ? "" : " ") + a;
      platform::print("Unknown help topic \"" + topic + "\"\n" + root.Usage());
      return;
    }
    c->PrintUsage();
  });
}

void addCompletionCommand(Command& root) {
  auto& completion = root.Add("completion", "Generate the autocompletion script for the specified shell");
  // The script is made when the handler runs, so it covers the whole tree, these commands
  // included.
  completion.Add("bash", "Generate the autocompletion script for bash").Run([&root](Command&, const Args&) {
    platform::print(BashCompletion(root));
  });
}

}  // namespace

namespace {

// Whether some command has a flag of that long name that takes a value.
bool takesValue(std::string_view name) {
  // Searches every command, because before the parse it is not known which one will run or which
  // ancestor owns the flag. Switches have a type size of 0 and do not match.
  for (const auto& c : registry()) {
    for (const auto* opt : c->App().get_options()) {
      if (opt->nonpositional() && opt->get_type_size_max() > 0 && opt->check_lname(std::string(name))) return true;
    }
  }
  return false;
}

// The arguments for the parser, last first, with "--flag=" split into
// "--flag" and an empty word: the parser would take the next word as the
// value instead, even another flag. Switches keep the form, and words after
// "--" are left alone.
std::vector<std::string> parserArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  bool flags = true;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") flags = false;
    // For "--json=" the only '=' is at index 6, the last, and substr(2, 4) gives "json" to look
    // up. A word such as "--a=b=" has an earlier '=' and is passed on whole.
    if (flags && a.size() > 3 && a.starts_with("--") && a.back() == '=' && a.find('=') == a.size() - 1 &&
        takesValue(std::string_view(a).substr(2, a.size() - 3))) {
      out.push_back(a.substr(0, a.size() - 1));
      out.emplace_back();
    } else {
      out.push_back(a);
    }
  }
  // The parser's vector overload takes its words from the back.
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

void Execute(Command& root, int argc, char** argv) {
  processArgs().assign(argv, argv + argc);
  // Adds sub-commands to the root, so Execute can run only once on a tree.
  addHelpCommand(root);
  addCompletionCommand(root);
  try {
    root.app_->parse(parserArgs(processArgs()));
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    // Help requests arrive here as well as errors. App::exit only writes the text to the two
    // streams; it does not end the process.
    root.app_->exit(e, out, err);
    platform::print(out.str() + err.str());
    return;
  }
  Command* c = &root;
  for (;;) {
    // For "qrytide tunnel ls" this steps from the root to tunnel, then to ls, where nothing more
    // is selected. require_subcommand(0, 1) ensures there is at most one entry.
    auto selected = c->app_->get_subcommands();
    if (selected.empty()) break;
    Command* next = commandOf(selected.front());
    if (!next) break;
    c = next;
  }
  // Ancestors are included because their flags are accepted after the sub-command too. Only flags
  // actually given are checked, not defaults.
  for (const Command* a = c; a; a = a->Parent()) {
    for (const auto& p : a->ports_) {
      if (p.option->count() > 0) requirePortRange(*p.value, p.min, p.option->get_name());
    }
  }
  if (c->handler_) {
    c->handler_(*c, c->args_);
  } else {
    c->PrintUsage();
  }
}

namespace {

// The words bash may complete after a command: its sub-commands and flags,
// with the flags of its ancestors.
void completionCases(const Command& c, const std::string& path, std::string& out) {
  std::string words;
  for (auto* child : c.Children()) {
    if (!child->App().get_group().empty()) words += child->Name() + " ";
  }
  for (const Command* a = &c; a; a = a->Parent()) {
    for (const auto* opt : a->App().get_options([](const CLI::Option* o) { return !o->get_group().empty(); })) {
      for (const auto& l : opt->get_lnames()) words += "--" + l + " ";
      for (const auto& s : opt->get_snames()) words += "-" + s + " ";
    }
  }
  if (!words.empty()) words.pop_back();
  // One line per command with the path in the first pair of quotes; BashCompletion cuts the path
  // out by those quotes, so keep this shape.
  out += "    \"" + path + "\") words=\"" + words + "\" ;;\n";
  // Hidden children get a case too: they are not suggested, but their flags complete once the name
  // is typed.
  for (auto* child : c.Children()) completionCases(*child, path + " " + child->Name(), out);
}

}  // namespace

std::string BashCompletion(Command& root) {
  const std::string fn = "__" + root.Name() + "_complete";
  std::string cases;
  completionCases(root, root.Name(), cases);
  // The script's loop rebuilds the command path from the words before the cursor: in "qrytide
  // tunnel --force rm x" it skips the flag, extends the path to "qrytide tunnel rm" and ignores x,
  // which forms no known path. The second case then picks the words for that path.
  return "# bash completion for " + root.Name() + "\n" +
         fn + "() {\n"
         "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" path=\"" + root.Name() + "\" words i w\n"
         "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "    w=\"${COMP_WORDS[i]}\"\n"
         "    [[ $w == -* ]] && continue\n"
         "    case \"$path $w\" in\n" +
         [&] {
           // Every command path is a case that the next word may extend.
           std::string known;
           std::string all = cases;
           std::istringstream lines(all);
           for (std::string line; std::getline(lines, line);) {
             auto open = line.find('"'), close = line.find('"', open + 1);
             known += "      \"" + line.substr(open + 1, close - open - 1) + "\") path=\"$path $w\" ;;\n";
           }
           return known;
         }() +
         "    esac\n"
         "  done\n"
         "  case \"$path\" in\n" + cases +
         "    *) words=\"\" ;;\n"
         "  esac\n"
         "  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
         "}\n"
         "complete -o default -F " + fn + " " + root.Name() + "\n";
}

}  // namespace qrytide::commands
