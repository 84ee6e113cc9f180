/*
 * Settles, from the number of boards and a trailing slash, whether a read writes one file or a
 * folder of them, and tests each path.
 */
#include "cli/preflight.h"

#include "cli/files.h"
#include "cli/status.h"

namespace qvcli {

std::string board_file(const std::string& folder, int index) {
  std::string path = folder;
  if (path.back() != '/') path += '/';
  path += "board";
  path += std::to_string(index);
  path += ".bin";
  return path;
}

void check_before_boards(Options& options, const Command& command,
                         const std::vector<int>& indexes) {
  // Standard input is the images' own to read; nothing is looked at here.
  if ((command.needs & kNeedsImage) != 0 && options.image != "-")
    check_image_readable(options.image);
  if (options.command != "read" || options.output == "-") return;
  // -b all counts as several even when it finds one board, as in execute, so the output stays a
  // folder.
  const bool several = indexes.size() > 1 || options.all_boards;
  const bool folder = several || (!options.output.empty() && options.output.back() == '/');
  if (!folder) {
    check_output(options.output, options.force);
    return;
  }
  // Made first, since check_output refuses a path whose folder is missing.
  make_folder(options.output, 0777);
  for (const int index : indexes) check_output(board_file(options.output, index), options.force);
  if (!several) options.output = board_file(options.output, indexes.front());
}

}  // namespace qvcli
