// The shell completions of qvflash-cli, made from its command and option tables, so that
// a new command or option is offered as soon as it is a row there. The board indexes are
// asked of the tool itself when they are completed (list --search-only --json: the
// driver's search, no board opened).
#pragma once

#include <string>

namespace qvcli {

// The completion script of shell: "bash", "zsh" or "fish".
std::string completion_script(const std::string& shell);

}  // namespace qvcli
