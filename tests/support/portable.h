// The few process-level calls the suites need, on Linux and on Windows (where the suites
// run under wine): a private temporary folder and the environment.
#ifndef TESTS_SUPPORT_PORTABLE_H
#define TESTS_SUPPORT_PORTABLE_H

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#ifndef _WIN32
#include <stdlib.h>
#endif

namespace qvtest {

// A new, empty folder under the system's temporary folder, named <prefix>-<random>.
inline std::filesystem::path MakeTempFolder(const std::string& prefix) {
  std::random_device random;
  for (;;) {
    std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                   (prefix + "-" + std::to_string(random() & 0xFFFFFFFu));
    std::error_code error;
    if (std::filesystem::create_directory(folder, error)) return folder;
    if (error) throw std::filesystem::filesystem_error("temporary folder", folder, error);
  }
}

// The process's environment, as the emulator and the tool read it (getenv). On Windows the
// program and VORNIQ.DLL share msvcrt's copy.
inline void SetEnv(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

inline void UnsetEnv(const char* name) {
#ifdef _WIN32
  _putenv_s(name, "");
#else
  ::unsetenv(name);
#endif
}

}  // namespace qvtest

#endif
