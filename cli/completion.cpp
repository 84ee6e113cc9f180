/*
 * Turns the command and option tables into the text of a bash, zsh or fish completion script.
 * completion_script picks the shell; each generator first calls entries() for a flat list of
 * commands, then appends fixed shell code and one piece per command or option to a string. An
 * option's Offer decides what each shell is told to complete after it. Nothing is cached or shared
 * between calls, but the generators lean on the order of entries(): help comes last, and bash and
 * fish cut it off by position.
 */
#include "cli/completion.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "cli/command_line.h"
#include "cli/status.h"

namespace qvcli {
namespace {

// A command as the completions see it: its name, its line of help, its options, and
// its positional (an image, a backup, an action), if it takes one.
struct Entry {
  std::string name;
  std::string summary;
  std::vector<OptionFacts> options;
  std::optional<OptionFacts> positional;
};

// Builds the list in the command table's order, giving each command -h/--help besides its own
// options. The help command has no row in the table, so it is added by hand with no options or
// positional. It must stay last: bash_script and fish_script drop the last name to get the words
// that may follow help.
std::vector<Entry> entries() {
  std::vector<Entry> list;
  const OptionFacts help = {{"-h", "--help"}, "this command's help", "", {}};
  for (const Command& command : commands()) {
    Entry entry{command.name, command.summary, command_options(command),
                command_positional(command)};
    entry.options.push_back(help);
    list.push_back(std::move(entry));
  }
  list.push_back({"help", "this help, or a command's: help write", {}, std::nullopt});
  return list;
}

// Adds -h and -V by hand to what global_options() gives, so the result is never empty and
// bash_script may cut the leading blank off its joined names. zsh_script takes global_options()
// directly, since it writes these two with an exclusion of their own.
std::vector<OptionFacts> top_options() {
  std::vector<OptionFacts> options = global_options();
  options.push_back({{"-h", "--help"}, "the help", "", {}});
  options.push_back({{"-V", "--version"}, "the version", "", {}});
  return options;
}

// The names of the commands whose positional is offered as offer.
std::vector<std::string> taking(const std::vector<Entry>& list, Offer offer) {
  std::vector<std::string> names;
  for (const Entry& entry : list)
    if (entry.positional && entry.positional->offer == offer) names.push_back(entry.name);
  return names;
}

// The separator goes in only once there is text, so {"a", "b"} with " | " gives "a | b" and an
// empty list gives an empty string. Callers that build a shell pattern from the result must rule
// out the empty list first.
std::string joined(const std::vector<std::string>& words, const char* between) {
  std::string text;
  for (const std::string& word : words) {
    if (!text.empty()) text += between;
    text += word;
  }
  return text;
}

// For {"-o", "--output"} this is "--output"; an option with short names alone gives its first. The
// names must not be empty, as front() is then undefined.
std::string long_name(const OptionFacts& option) {
  for (const std::string& name : option.names)
    if (name.rfind("--", 0) == 0) return name;
  return option.names.front();
}

// Every option with a value, once, over the global options and every command's.
std::vector<OptionFacts> valued_options(const std::vector<Entry>& list) {
  std::vector<OptionFacts> options;
  // Flags are skipped, since no value follows them. Options count as the same when their whole
  // name lists are equal, and the first one seen is kept: in a bash case a second arm with the
  // same pattern would never be reached, so two commands sharing an option's names also share its
  // choices here.
  auto add = [&](const OptionFacts& option) {
    if (option.offer == Offer::nothing) return;
    const bool known = std::any_of(options.begin(), options.end(), [&](const OptionFacts& seen) {
      return seen.names == option.names;
    });
    if (!known) options.push_back(option);
  };
  for (const OptionFacts& option : top_options()) add(option);
  for (const Entry& entry : list)
    for (const OptionFacts& option : entry.options) add(option);
  return options;
}

// The board indexes, from the tool's own search: list --search-only opens no board.
constexpr const char* kIndexFilter = R"(sed -n 's/^ *"index": \([0-9][0-9]*\),\{0,1\}$/\1/p')";

std::string bash_script() {
  const std::vector<Entry> list = entries();
  std::vector<std::string> names;
  names.reserve(list.size());
  for (const Entry& entry : list) names.push_back(entry.name);
  // Each name is preceded by a blank, so that this string can be appended straight to a command's
  // own options; where it stands alone, the first character is cut off.
  std::string globals;
  for (const OptionFacts& option : top_options()) globals += " " + long_name(option);

  std::string s = "# bash completion of qvflash-cli, made by qvflash-cli --completion=bash\n";
  s += "_qvflash_cli_boards() {\n  \"$1\" list --search-only --json 2>/dev/null |\n    ";
  // The filter reads line by line, so it needs the JSON printed with one member to a line: a line
  // holding only "index": 2, gives 2, and other lines give nothing.
  s += kIndexFilter;
  s += "\n}\n";
  s += "_qvflash_cli_files() {\n  compopt -o filenames 2>/dev/null\n"
       "  COMPREPLY=($(compgen -f -- \"$1\"))\n}\n";
  // The command is the first word before the cursor that equals one of the names, which are joined
  // into a single case pattern. For --progress=pl bash sees the three words --progress, = and pl,
  // so prev is first = and is then moved back to --progress.
  s += "_qvflash_cli() {\n"
       "  local cur=${COMP_WORDS[COMP_CWORD]} prev=\"\" command=\"\" i\n"
       "  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}\n"
       "  # bash splits --board=1 at the =: the option is the word before it.\n"
       "  if [[ $cur == = ]]; then\n    cur=\"\"\n"
       "  elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then\n"
       "    prev=${COMP_WORDS[COMP_CWORD - 2]}\n  fi\n"
       "  for ((i = 1; i < COMP_CWORD; i++)); do\n    case ${COMP_WORDS[i]} in\n      ";
  s += joined(names, " | ");
  s += ") command=${COMP_WORDS[i]}; break ;;\n    esac\n  done\n  case $prev in\n";
  // One arm per option with a value, tested on the word before the cursor. Each arm returns, so a
  // value is completed before the script considers options or positionals.
  for (const OptionFacts& option : valued_options(list)) {
    s += "    " + joined(option.names, " | ") + ") ";
    switch (option.offer) {
      case Offer::choices:
        s += "COMPREPLY=($(compgen -W \"" + joined(option.choices, " ") + "\" -- \"$cur\"))";
        break;
      case Offer::file:
        s += "_qvflash_cli_files \"$cur\"";
        break;
      case Offer::board:
        // The tool is run under the name the user typed, so the indexes come from the same program
        // that is being completed.
        s += "COMPREPLY=($(compgen -W \"$(_qvflash_cli_boards \"${COMP_WORDS[0]}\") all\" -- "
             "\"$cur\"))";
        break;
      default:
        // This arm is already closed here; continue skips the shared ending below, which would
        // otherwise write a second "; return ;;".
        s += "return ;;\n";  // a value of the user's own: nothing to offer
        continue;
    }
    s += "; return ;;\n";
  }
  s += "  esac\n  if [[ $cur == -* ]]; then\n    case $command in\n";
  for (const Entry& entry : list) {
    std::string own;
    // With own as " --output --help", the first blank is cut and globals, which brings its own
    // blank, follows. The help entry has no options, so own is empty there and substr must start
    // at 0 instead of 1.
    for (const OptionFacts& option : entry.options) own += " " + long_name(option);
    s += "      " + entry.name + ") COMPREPLY=($(compgen -W \"" + own.substr(own.empty() ? 0 : 1) +
         globals + "\" -- \"$cur\")) ;;\n";
  }
  // The catch-all arm serves a line with no command yet. It has to follow the commands' arms,
  // because case takes the first match.
  s += "      *) COMPREPLY=($(compgen -W \"" + globals.substr(1) + "\" -- \"$cur\")) ;;\n";
  s += "    esac\n    return\n  fi\n  case $command in\n";
  std::vector<std::string> commands_only(names.begin(), names.end() - 1);  // help is last
  s += "    \"\") COMPREPLY=($(compgen -W \"" + joined(names, " ") + "\" -- \"$cur\")) ;;\n";
  s +=
      "    help) COMPREPLY=($(compgen -W \"" + joined(commands_only, " ") + "\" -- \"$cur\")) ;;\n";
  // Without a taker the joined pattern would be empty and the arm a syntax error in the script, so
  // the line is left out.
  if (const std::vector<std::string> with_file = taking(list, Offer::file); !with_file.empty())
    s += "    " + joined(with_file, " | ") + ") _qvflash_cli_files \"$cur\" ;;\n";
  // Commands with fixed words get an arm each, as their words may differ, while those taking a
  // file share one.
  for (const Entry& entry : list)
    if (entry.positional && entry.positional->offer == Offer::choices)
      s += "    " + entry.name + ") COMPREPLY=($(compgen -W \"" +
           joined(entry.positional->choices, " ") + "\" -- \"$cur\")) ;;\n";
  s += "  esac\n}\ncomplete -F _qvflash_cli qvflash-cli\n";
  return s;
}

// Text inside zsh's single quotes, with a backslash before each of special (an option's
// [help] ends at "]"; a command's name:description is split at ":").
std::string zsh_quoted(const std::string& text, const std::string& special) {
  std::string out;
  // A single quote cannot be escaped inside single quotes, so it closes the string, adds an
  // escaped quote and opens it again: command's becomes command'\''s. Backslashes are doubled
  // whatever special holds.
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else if (c == '\\' || special.find(c) != std::string::npos)
      out += std::string("\\") + c;
    else
      out += c;
  }
  return out;
}
std::string zsh_help(const std::string& text) { return zsh_quoted(text, "[]"); }

// What _arguments does for a value: its message, then how it is completed.
std::string zsh_action(const std::string& message, const OptionFacts& option) {
  // The message goes in unescaped, so a caller whose text may hold a colon must quote it first, as
  // zsh_positional does. The single blank as the action for a user's own value makes _arguments
  // show the message and offer nothing. A flag gives an empty string, which zsh_option reads as
  // "takes no value".
  switch (option.offer) {
    case Offer::choices:
      return ":" + message + ":(" + joined(option.choices, " ") + ")";
    case Offer::file:
      return ":" + message + ":_files";
    case Offer::board:
      return ":board:_qvflash_cli_boards";
    case Offer::own:
      return ":" + message + ": ";
    case Offer::nothing:
      break;
  }
  return {};
}

// The positional as _arguments takes it: the first argument after the command, its help
// the message.
std::string zsh_positional(const OptionFacts& positional) {
  return "'1" + zsh_action(zsh_quoted(positional.help, ":"), positional) + "'";
}

// One option as _arguments takes it: a quoted word for each of its names, the others
// excluded, one a line, each line ended by line_end.
std::string zsh_option(const OptionFacts& option, const char* line_end) {
  const std::string exclusion =
      option.names.size() > 1 ? "(" + joined(option.names, " ") + ")" : "";
  const std::string action = zsh_action(option.value, option);
  std::string lines;
  for (const std::string& name : option.names) {
    const bool is_long = name.rfind("--", 0) == 0;
    std::string word = exclusion + name;
    // The sign tells _arguments where the value may stand: "=" allows --output=FILE or the next
    // word, "+" allows -oFILE or the next word. A file option thus ends up as '(-o
    // --output)--output=[help]:FILE:_files'.
    if (!action.empty()) word += is_long ? "=" : "+";
    word += "[" + zsh_help(option.help) + "]" + action;
    lines += "    '" + word + "'" + line_end;
  }
  return lines;
}

std::string zsh_script() {
  const std::vector<Entry> list = entries();
  // The #compdef line must stay the first of the script, since zsh's completion system looks there
  // to learn which command the file serves.
  std::string s =
      "#compdef qvflash-cli\n"
      "# zsh completion of qvflash-cli, made by qvflash-cli --completion=zsh\n\n";
  // $program is not set here: it is a local of _qvflash_cli, visible because zsh functions see
  // their caller's locals. It is taken from words[1] at the start, before the argument state
  // narrows words to what follows the program's name.
  s += "_qvflash_cli_boards() {\n  local -a boards\n"
       "  boards=(${(f)\"$(\"$program\" list --search-only --json 2>/dev/null | ";
  s += kIndexFilter;
  s += ")\"} all)\n  compadd \"$@\" -a boards\n}\n\n";
  s += "_qvflash_cli() {\n  local program=${words[1]} curcontext=$curcontext state state_descr "
       "line\n  typeset -A opt_args\n  local -a global=(\n";
  for (const OptionFacts& option : global_options()) s += zsh_option(option, "\n");
  s += "  )\n  local -a commands=(\n";
  for (const Entry& entry : list)
    s += "    '" + entry.name + ":" + zsh_quoted(entry.summary, ":") + "'\n";
  // -A: the options after the command are the command's arm's to complete, the global
  // ones among them too.
  s += "  )\n  _arguments -C -A '-*' $global \\\n"
       "    '(- *)'{-h,--help}'[the help]' '(- *)'{-V,--version}'[the version]' \\\n"
       "    '1:command:->command' '*::argument:->argument' && return\n"
       "  case $state in\n    command) _describe -t commands 'qvflash-cli command' commands ;;\n"
       "    argument)\n      case $line[1] in\n";
  for (const Entry& entry : list) {
    if (entry.name == "help") {
      s += "        help) _describe -t commands 'command' commands ;;\n";
      continue;
    }
    s += "        " + entry.name + ") _arguments $global \\\n";
    // The command's arm is one command line: each option's line continued.
    for (const OptionFacts& option : entry.options) s += zsh_option(option, " \\\n");
    // The line before ends in a backslash, so something must follow to end the command: the
    // positional and ";;", or ";;" alone.
    s += entry.positional ? "    " + zsh_positional(*entry.positional) + " ;;\n" : "    ;;\n";
  }
  // The closing call is needed when the file is autoloaded: the first completion runs its body,
  // which would otherwise only define the functions.
  s += "      esac ;;\n  esac\n}\n\n_qvflash_cli \"$@\"\n";
  return s;
}

// Text inside fish's single quotes.
std::string fish_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // In fish's single quotes a backslash escapes just the quote and itself, so command's becomes
    // command\'s with no closing and reopening.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string fish_option(const OptionFacts& option, const std::string& condition) {
  std::string line = "complete -c qvflash-cli";
  if (!condition.empty()) line += " -n " + fish_quoted(condition);
  // The dashes are stripped, as fish wants bare names: --output becomes -l output and -o becomes
  // -s o.
  for (const std::string& name : option.names)
    line += name.rfind("--", 0) == 0 ? " -l " + name.substr(2) : " -s " + name.substr(1);
  switch (option.offer) {
    case Offer::choices:
      line += " -x -a " + fish_quoted(joined(option.choices, " "));
      break;
    case Offer::file:
      // -F brings file names back for this option, because the script turns them off for the whole
      // command; -r says a value must follow. The other kinds of value use -x, which requires a
      // value and keeps files out.
      line += " -r -F";
      break;
    case Offer::board:
      line += " -x -a '(__qvflash_cli_boards)'";
      break;
    case Offer::own:
      line += " -x";
      break;
    case Offer::nothing:
      break;
  }
  return line + " -d " + fish_quoted(option.help) + "\n";
}

std::string fish_script() {
  const std::vector<Entry> list = entries();
  std::vector<std::string> names;
  names.reserve(list.size());
  for (const Entry& entry : list) names.push_back(entry.name);
  const std::string all = joined(names, " ");
  std::string s = "# fish completion of qvflash-cli, made by qvflash-cli --completion=fish\n";
  // The pattern is a second form of kIndexFilter, written for fish's string replace; a change in
  // how the JSON is laid out has to be made in both.
  s += "function __qvflash_cli_boards\n"
       "    set -l program (commandline -opc)[1]\n"
       "    $program list --search-only --json 2>/dev/null | string replace -rf "
       "'^\\s*\"index\": (\\d+),?$' '$1'\n"
       "    echo all\nend\n\n";
  s += "complete -c qvflash-cli -f\n";
  for (const Entry& entry : list)
    s += "complete -c qvflash-cli -n " + fish_quoted("not __fish_seen_subcommand_from " + all) +
         " -a " + entry.name + " -d " + fish_quoted(entry.summary) + "\n";
  for (const OptionFacts& option : top_options()) s += fish_option(option, "");
  // Each command option once, for every command that takes it.
  std::vector<std::pair<OptionFacts, std::vector<std::string>>> own;
  for (const Entry& entry : list) {
    for (const OptionFacts& option : entry.options) {
      auto it = std::find_if(own.begin(), own.end(),
                             [&](const auto& seen) { return seen.first.names == option.names; });
      // insert may move the vector's storage, so its returned iterator replaces the old one before
      // use. An option shared by two commands becomes one entry with both names as takers, keeping
      // the first one's help and choices.
      if (it == own.end()) it = own.insert(own.end(), {option, {}});
      it->second.push_back(entry.name);
    }
  }
  for (const auto& [option, takers] : own)
    s += fish_option(option, "__fish_seen_subcommand_from " + joined(takers, " "));
  if (const std::vector<std::string> with_file = taking(list, Offer::file); !with_file.empty())
    s += "complete -c qvflash-cli -n " +
         fish_quoted("__fish_seen_subcommand_from " + joined(with_file, " ")) + " -F\n";
  for (const Entry& entry : list)
    if (entry.positional && entry.positional->offer == Offer::choices)
      s += "complete -c qvflash-cli -n " +
           fish_quoted("__fish_seen_subcommand_from " + entry.name) + " -a " +
           fish_quoted(joined(entry.positional->choices, " ")) + " -d " +
           fish_quoted(entry.positional->help) + "\n";
  std::vector<std::string> commands_only(names.begin(), names.end() - 1);
  s += "complete -c qvflash-cli -n " + fish_quoted("__fish_seen_subcommand_from help") + " -x -a " +
       fish_quoted(joined(commands_only, " ")) + "\n";
  return s;
}

}  // namespace

// The name must match exactly; any other shell gives an empty string rather than an error, so the
// caller has to check for it.
std::string completion_script(const std::string& shell) {
  if (shell == "bash") return bash_script();
  if (shell == "zsh") return zsh_script();
  if (shell == "fish") return fish_script();
  return {};
}

}  // namespace qvcli
