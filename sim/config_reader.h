// Reading the emulator's TOML configuration into an EmulatorConfig.
#ifndef VSIM_CONFIG_READER_H
#define VSIM_CONFIG_READER_H

#include <string>
#include <string_view>

#include "sim/board_config.h"

namespace vsim {

// Reads configuration text. source names the text in error messages; a relative contents
// file is taken from base_folder (empty: the current folder). On failure out is left
// alone and error holds one line, "<source>:<line>: <reason>", without a line end.
bool read_config_text(std::string_view text, const std::string& source,
                      const std::string& base_folder, EmulatorConfig& out, std::string& error);

// Reads the configuration file at path; relative contents files are taken from the file's
// own folder. An unreadable file gives "<path>: <reason>".
bool read_config_file(const std::string& path, EmulatorConfig& out, std::string& error);

}  // namespace vsim

#endif
