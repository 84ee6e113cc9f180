// The real qvflash-cli run in a folder of its own: the emulator's configuration, the
// state, configuration and home folders all in that folder, standard output and error
// kept in its files "out" and "err". A run that does not end within its limit is killed
// and fails the test, as a hang must.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qvtest {

struct CliRun {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string FileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The environment without the variables the run sets, then dir's: sim.toml as the
// emulator's configuration, state/, config/ and home/; with_trace adds dir/trace.
inline CliRun RunCli(const char* binary, const std::filesystem::path& dir,
                     const std::vector<std::string>& args, bool with_trace = false,
                     std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (text.rfind("VORNIQ_SIM_", 0) != 0 && text.rfind("XDG_", 0) != 0 &&
        text.rfind("HOME=", 0) != 0)
      env.push_back(text);
  }
  env.push_back("VORNIQ_SIM_CONFIG=" + (dir / "sim.toml").string());
  if (with_trace) env.push_back("VORNIQ_SIM_TRACE=" + (dir / "trace").string());
  env.push_back("XDG_STATE_HOME=" + (dir / "state").string());
  env.push_back("XDG_CONFIG_HOME=" + (dir / "config").string());
  env.push_back("HOME=" + (dir / "home").string());
  std::vector<std::string> argv_text = {"qvflash-cli"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argv_text.size() + 1);
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string out = (dir / "out").string();
  const std::string err = (dir / "err").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid = -1;
  const int error = posix_spawn(&pid, binary, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  CliRun result;
  if (error != 0) {
    ADD_FAILURE() << binary << ": " << std::strerror(error);
    return result;
  }
  int status = 0;
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > give_up) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "qvflash-cli did not end within " << limit.count() << " s";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = FileText(out);
  result.err = FileText(err);
  return result;
}

}  // namespace qvtest
