// What the reliability suites share: the real main dialog on Qt widgets (offscreen) with
// the emulator behind it, boxes and file dialogs answered by a recording responder, the
// waits recorded instead of spent (or spent for real where the emulator's time matters),
// a scratch folder per test, and a watchdog that turns a hang into a failure.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QAbstractButton>
#include <gtest/gtest.h>

#include "app/flashwriterdlg.h"
#include "app/resource.h"
#include "platform/kernel/kernel.h"
#include "platform/ui/qt_access.h"
#include "sim/vorniq_sim.h"
#include "support/recording_responder.h"

namespace reliability {

namespace fs = std::filesystem;

// The main dialog with its state in view, and a count of the notifications that reach
// it (they still go to the real handler).
class TestDlg : public CFlashWriterDlg {
 public:
  using CFlashWriterDlg::m_pBoard;
  using CFlashWriterDlg::m_szModel;

  LRESULT OnCountNotify(WPARAM wParam, LPARAM lParam) {
    ++notifications;
    return OnFlashNotify(wParam, lParam);
  }
  CProgressCtrl* Progress() { return static_cast<CProgressCtrl*>(GetDlgItem(IDC_PROGRESS)); }

  int notifications = 0;

  DECLARE_MESSAGE_MAP()
};

inline const int kOperationButtons[] = {IDC_READ, IDC_ERASE, IDC_PROGRAM, IDC_VERIFY, IDC_AUTORUN};

// The image the suites write: byte i is i * 7 + seed, so that neighbours differ.
inline std::vector<BYTE> Pattern(std::size_t size, int seed = 3) {
  std::vector<BYTE> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<BYTE>(i * 7 + seed);
  return bytes;
}

// The waits the tool asks for. Recorded, and spent only when a test says so: the
// emulator measures an erase's busy time on the real clock.
struct Waits {
  static std::vector<DWORD>& List() {
    static std::vector<DWORD> list;
    return list;
  }
  static std::atomic<bool>& RealTime() {
    static std::atomic<bool> real{false};
    return real;
  }
  static void Hook(DWORD dwMilliseconds) {
    List().push_back(dwMilliseconds);
    if (RealTime()) std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
  }
};

// Ends the process with a message when the guarded step has not returned in time:
// "never hang" fails as a test, not as a CTest timeout with no word of where.
class Watchdog {
 public:
  Watchdog(std::string what, std::chrono::seconds limit) : m_what(std::move(what)) {
    m_thread = std::thread([this, limit] {
      std::unique_lock<std::mutex> lock(m_lock);
      if (!m_done.wait_for(lock, limit, [this] { return m_finished; })) {
        std::fprintf(stderr, "HANG: %s did not return within %lld s\n", m_what.c_str(),
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(3);
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_finished = true;
    }
    m_done.notify_one();
    m_thread.join();
  }

 private:
  std::string m_what;
  std::mutex m_lock;
  std::condition_variable m_done;
  bool m_finished = false;
  std::thread m_thread;
};

class ReliabilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A parameterised test's name holds a slash ("Row/missing").
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name) c = c == '/' ? '_' : c;
    dir_ = fs::temp_directory_path() / ("reliability_" + std::to_string(::getpid()) + "_" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The emulator's default board, should a test fall back to it, stays in here.
    ::setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
    ::unsetenv("VORNIQ_SIM_CONFIG");
    ::unsetenv("VORNIQ_SIM_TRACE");
    kernel::SetSleepHook(&Waits::Hook);
    Waits::List().clear();
    Waits::RealTime() = false;
  }
  void TearDown() override {
    if (dlg_) dlg_->DestroyWindow();
    dlg_.reset();
    kernel::SetSleepHook(nullptr);
    kernel::SetReadFunction(nullptr);
    Waits::RealTime() = false;
    vsim_record(0);
    vsim_reset();
    std::error_code ignored;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(dir_, ignored);
  }

  // Sets up the emulator and starts the main window on it, recording the driver calls.
  void Start(const std::string& toml) {
    ASSERT_EQ(vsim_configure(toml.c_str()), 0) << vsim_last_error();
    vsim_record(1);
    vsim_clear_calls();
    dlg_ = std::make_unique<TestDlg>();
    ASSERT_TRUE(dlg_->Create(IDD_QVFLASHWRITER_DIALOG));
  }
  void Click(int id) {
    auto* button = qobject_cast<QAbstractButton*>(QtWidget(dlg_->GetDlgItem(id)));
    ASSERT_NE(button, nullptr) << id;
    ASSERT_TRUE(button->isEnabled()) << id;
    button->click();
  }
  std::string Log() { return dlg_->GetDlgItem(IDC_LOG)->GetWindowText(); }
  void MarkLog() { logMark_ = Log().size(); }
  std::string NewLog() { return Log().substr(logMark_); }
  std::string Status() { return dlg_->GetDlgItem(IDC_STATUS)->GetWindowText(); }
  bool Enabled(int id) { return dlg_->GetDlgItem(id)->IsWindowEnabled() != 0; }
  int ProgressUpper() {
    int lower = -1, upper = -1;
    dlg_->Progress()->GetRange(lower, upper);
    return upper;
  }

  std::string MakeFile(const std::string& name, const std::vector<BYTE>& bytes) {
    std::string file = (dir_ / name).string();
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return file;
  }
  // Chooses the file in the Load File dialog, under the watchdog.
  void Load(const std::string& file) {
    responder_.QueueFile(file);
    Watchdog watchdog("Load File of " + file, std::chrono::seconds(20));
    Click(IDC_LOADFILE);
  }
  void LoadImage(const std::vector<BYTE>& image) { Load(MakeFile("logic.bin", image)); }

  std::vector<BYTE> Image() {
    const DWORD size = dlg_->m_pBoard->GetSize();
    std::vector<BYTE> bytes(size);
    if (size != 0) std::memcpy(bytes.data(), dlg_->m_pBoard->GetBuffer(size), size);
    return bytes;
  }
  std::vector<BYTE> Flash(uint32_t count, uint32_t position = 0) {
    std::vector<BYTE> bytes(count);
    EXPECT_EQ(vsim_peek(position, 0, bytes.data(), count), 0);
    return bytes;
  }
  void Poke(const std::vector<BYTE>& bytes, uint32_t position = 0) {
    ASSERT_EQ(vsim_poke(position, 0, bytes.data(), static_cast<uint32_t>(bytes.size())), 0);
  }
  std::string LastBox() { return responder_.LastText(); }
  UINT LastBoxType() {
    return responder_.messageBoxes.empty() ? 0 : responder_.messageBoxes.back().type;
  }

  static std::vector<BYTE> FileBytes(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  ui::RecordingResponder responder_;
  std::unique_ptr<TestDlg> dlg_;
  fs::path dir_;
  std::size_t logMark_ = 0;
};

}  // namespace reliability
