// The flash loops through the real main window. Built twice from this one file:
//
//   bin/app_flash_bench       on the emulator (libvorniq.so from sim/): Auto Run with its
//                             real waits, the per-byte cost of Verify and Program with the
//                             waits taken out, and the window during a long Program;
//   bin-null/app_flash_bench  on a driver whose calls do nothing (null_driver.cpp beside
//                             it): the per-byte cost that is the tool's own.
//
// The dialog is CFlashWriterDlg itself, made with Create(), its boxes and file dialog
// answered by the recording responder, its buttons clicked through Qt. Every
// notification goes to the window's own handler and the progress bar.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QWidget>
#include <benchmark/benchmark.h>

#include "app/flashwriterdlg.h"
#include "app/resource.h"
#include "platform/format/format.h"
#include "platform/kernel/kernel.h"
#include "platform/ui/qt_access.h"
#include "tests/support/recording_responder.h"
#ifdef QV_BENCH_EMULATOR
#include "sim/vorniq_sim.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kImageSize = 512 * 1024;

void NoWait(DWORD) {}

class BenchDlg : public CFlashWriterDlg {
 public:
  CDriverBoard* Board() { return m_pBoard; }
};

// The emulated board holds this; the null driver reads 0 everywhere, so its image is zeros.
std::vector<BYTE> Image() {
  std::vector<BYTE> image(kImageSize);
#ifdef QV_BENCH_EMULATOR
  for (DWORD i = 0; i < kImageSize; ++i) image[i] = static_cast<BYTE>(i * 7 + (i >> 9));
#endif
  return image;
}

// One window, kept for all benchmarks. The image comes in through Load File, as the
// operator loads it.
struct Fixture {
  Fixture() {
    kernel::SetSleepHook(&NoWait);
#ifdef QV_BENCH_EMULATOR
    vsim_configure("[[board]]\ntype = 4\nchip = \"SST39SF040\"\n");
#endif
    dlg = std::make_unique<BenchDlg>();
    dlg->Create(IDD_QVFLASHWRITER_DIALOG);
    image = Image();
    Load(image);
#ifdef QV_BENCH_EMULATOR
    vsim_poke(0, 0, image.data(), kImageSize);
#endif
    QCoreApplication::processEvents();
  }

  // Writes bytes to a logic file of the board's model and loads it through the button.
  void Load(const std::vector<BYTE>& bytes) {
    const std::string path = "/tmp/qv-bench-" + std::to_string(::getpid()) + ".QVGR0220";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file != nullptr) {
      std::fwrite(bytes.data(), 1, bytes.size(), file);
      std::fclose(file);
    }
    responder.QueueFile(path);
    Click(IDC_LOADFILE);
    std::remove(path.c_str());
  }

  void Click(int id) {
    if (auto* button = qobject_cast<QAbstractButton*>(QtWidget(dlg->GetDlgItem(id))))
      button->click();
  }

  ui::RecordingResponder responder;
  std::unique_ptr<BenchDlg> dlg;
  std::vector<BYTE> image;
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void PerByte(benchmark::State& state, BOOL (CDriverBoard::*operation)(), const char* what) {
  Fixture& f = Shared();
  kernel::SetSleepHook(&NoWait);
  CDriverBoard* board = f.dlg->Board();
  if (board->GetSize() != kImageSize || !board->IsOpen()) {
    state.SkipWithError("no board or no image");
    return;
  }
  for (auto _ : state) {
    if (!(board->*operation)()) {
      state.SkipWithError(what);
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kImageSize);
  // CPU time per byte: what the loop costs, without what other processes take.
  state.counters["ns_per_byte"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kImageSize * 1e-9,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_VerifyPerByte(benchmark::State& state) {
  PerByte(state, &CDriverBoard::Verify, "verify failed");
}
BENCHMARK(BM_VerifyPerByte)->Unit(benchmark::kMillisecond);

// The flash already holds the image, so each byte takes one program and one read-back,
// as on an erased chip.
void BM_ProgramPerByte(benchmark::State& state) {
  PerByte(state, &CDriverBoard::Program, "program failed");
}
BENCHMARK(BM_ProgramPerByte)->Unit(benchmark::kMillisecond);

#ifdef QV_BENCH_EMULATOR

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Auto Run clicked through Qt with the real waits, as the operator sees it: wall time,
// and its ratio to the fixed waits of that run.
void AutoRun(benchmark::State& state, bool differs) {
  Fixture& f = Shared();
  kernel::SetSleepHook(nullptr);
  // The board holds a logic that differs from the image only in its last byte: the
  // first comparison reads the whole chip before it finds out.
  std::vector<BYTE> before = f.image;
  before.back() ^= 0x5A;
  const double waits = differs ? 0.4 : 0.1;  // verify, erase, program, verify : verify
  Clock::duration total{};
  for (auto _ : state) {
    state.PauseTiming();
    vsim_poke(0, 0, differs ? before.data() : f.image.data(), kImageSize);
    f.responder.messageBoxes.clear();
    state.ResumeTiming();
    const Clock::time_point start = Clock::now();
    f.Click(IDC_AUTORUN);
    total += Clock::now() - start;
    const std::string expected =
        differs ? " AUTORUN SUCCESS ! " : "The same Logic has been written before! ";
    if (f.responder.LastText() != expected) {
      state.SkipWithError(("Auto Run ended with \"" + f.responder.LastText() + "\"").c_str());
      break;
    }
  }
  kernel::SetSleepHook(&NoWait);
  const double runs = static_cast<double>(state.iterations());
  state.counters["wall_ms"] = Seconds(total) * 1e3 / runs;
  state.counters["wait_ratio"] = Seconds(total) / (runs * waits);
}

void BM_AutoRunDiffers(benchmark::State& state) { AutoRun(state, true); }
BENCHMARK(BM_AutoRunDiffers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

void BM_AutoRunSame(benchmark::State& state) { AutoRun(state, false); }
BENCHMARK(BM_AutoRunSame)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// ---------------------------------------------------------------------------------
// The window during a long Program: a chip that takes 20 us a byte, as the SST39SF040
// at its slowest. The image is a quarter of the chip; the figures are rates and ratios.

constexpr DWORD kLongSize = 128 * 1024;

// Counts the progress bar's paints.
class PaintCounter : public QObject {
 public:
  bool eventFilter(QObject*, QEvent* pEvent) override {
    if (pEvent->type() == QEvent::Paint) ++paints;
    return false;
  }
  int paints = 0;
};

// Measures how long the window system would wait for an answer: another thread posts
// an event every millisecond, stamped with its time, and the window thread notes how
// late each one arrives. Events are only delivered when the layer lets the window
// system's events through, so the longest delay is the longest time the window went
// without answering.
class Ping : public QEvent {
 public:
  static Type Id() {
    static const auto id = static_cast<Type>(QEvent::registerEventType());
    return id;
  }
  explicit Ping(Clock::time_point sent) : QEvent(Id()), m_sent(sent) {}
  Clock::time_point m_sent;
};

class PingReceiver : public QObject {
 public:
  bool event(QEvent* pEvent) override {
    if (pEvent->type() != Ping::Id()) return QObject::event(pEvent);
    const Clock::time_point now = Clock::now();
    if (now - static_cast<Ping*>(pEvent)->m_sent > longest) {
      longest = now - static_cast<Ping*>(pEvent)->m_sent;
      longestAt = now;
    }
    // Pings that arrive together came through one pass of the layer's pump.
    if (now - last > std::chrono::microseconds(500)) ++passes;
    last = now;
    return true;
  }
  Clock::duration longest{};
  Clock::time_point longestAt{};
  Clock::time_point last{};
  int passes = 0;
};

struct LongRun {
  double seconds = 0;
  int paints = 0;
  int passes = 0;
  double longestMs = 0;
};

// One Program of the long image, clicked through Qt; waits out, so the loop is all.
LongRun RunLong(Fixture& f, bool shown) {
  QWidget* window = QtWidget(f.dlg.get());
  QWidget* bar = QtWidget(f.dlg->GetDlgItem(IDC_PROGRESS));
  if (shown) {
    window->show();
  } else {
    window->hide();
  }
  QCoreApplication::processEvents();
  vsim_poke(0, 0, f.image.data(), kLongSize);  // programming it again changes no cell
  f.responder.messageBoxes.clear();

  PaintCounter counter;
  bar->installEventFilter(&counter);
  PingReceiver receiver;
  std::atomic<bool> running{true};
  std::thread pinger([&] {
    while (running.load()) {
      QCoreApplication::postEvent(&receiver, new Ping(Clock::now()));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  const Clock::time_point start = Clock::now();
  f.Click(IDC_PROGRAM);
  const Clock::time_point end = Clock::now();
  running.store(false);
  pinger.join();
  bar->removeEventFilter(&counter);
  QCoreApplication::removePostedEvents(&receiver);

  LongRun run;
  run.seconds = Seconds(end - start);
  run.paints = counter.paints;
  run.passes = receiver.passes;
  run.longestMs = Seconds(receiver.longest) * 1e3;
  if (std::getenv("QV_BENCH_DEBUG") != nullptr)
    std::fprintf(stderr, "longest %.1f ms, delivered %.1f ms after the click, run %.1f ms\n",
                 run.longestMs, Seconds(receiver.longestAt - start) * 1e3,
                 Seconds(end - start) * 1e3);
  if (f.responder.LastText() != " PROGRAM SUCCESS ") run.seconds = -1;
  return run;
}

double ThreadCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// What one pass of the layer's pump costs the window thread in CPU time: a new bar
// position and a new offset text, as the notification handler leaves them between two
// passes, brought to the widgets and painted. CPU time, so that other load on the
// machine does not count; the wall-clock comparison beside it does count it.
double PassCpuSeconds(Fixture& f, DWORD size) {
  auto* bar = static_cast<CProgressCtrl*>(f.dlg->GetDlgItem(IDC_PROGRESS));
  constexpr int kPasses = 200;
  const int step = static_cast<int>(size / 2 / kPasses);
  char text[128];
  QCoreApplication::processEvents();
  const double start = ThreadCpuSeconds();
  for (int i = 1; i <= kPasses; ++i) {
    bar->SetPos(i * step);
    wsprintfA(text, " Running OFFSET : %06Xh / %06Xh", i * step, size);
    f.dlg->SetDlgItemText(IDC_STATUS, text);
    QtSyncWindows();
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  }
  return (ThreadCpuSeconds() - start) / kPasses;
}

// For comparison: the longest delay of the same pings while the window thread keeps a
// core as busy as the emulator's program time does (it spins on the clock) but answers
// every millisecond. On a machine whose cores other processes want, the scheduler
// leaves such a thread off the core for a while now and then; what the figure above
// shows beyond this is the tool's, this much is the machine's.
double SpinningLongestMs() {
  PingReceiver receiver;
  std::atomic<bool> running{true};
  std::thread pinger([&] {
    while (running.load()) {
      QCoreApplication::postEvent(&receiver, new Ping(Clock::now()));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const Clock::time_point end = Clock::now() + std::chrono::seconds(3);
  for (Clock::time_point next = Clock::now(); next < end;) {
    next += std::chrono::milliseconds(1);
    while (Clock::now() < next) {
    }
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  }
  running.store(false);
  pinger.join();
  QCoreApplication::removePostedEvents(&receiver);
  return Seconds(receiver.longest) * 1e3;
}

void BM_WindowDuringLongProgram(benchmark::State& state) {
  Fixture& f = Shared();
  kernel::SetSleepHook(&NoWait);
  vsim_configure("[[board]]\ntype = 4\nchip = \"SST39SF040\"\nprogram_us = 20\n");
  f.Click(IDC_BOARD1);  // opens the newly configured board
  std::vector<BYTE> image(f.image.begin(), f.image.begin() + kLongSize);
  f.Load(image);

  // Shown and hidden runs alternate, so that other load on the machine falls on both
  // alike; the fastest of each stands for it.
  double shownBest = 1e9;
  double hiddenBest = 1e9;
  double paintRate = 1e9;
  double passRate = 0;
  double longest = 0;
  for (auto _ : state) {
    const LongRun shown = RunLong(f, true);
    const LongRun hidden = RunLong(f, false);
    if (shown.seconds < 0 || hidden.seconds < 0) {
      state.SkipWithError("program failed");
      break;
    }
    shownBest = std::min(shownBest, shown.seconds);
    hiddenBest = std::min(hiddenBest, hidden.seconds);
    paintRate = std::min(paintRate, shown.paints / shown.seconds);
    passRate = std::max(passRate, shown.passes / shown.seconds);
    longest = std::max(longest, shown.longestMs);
  }
  QtWidget(f.dlg.get())->show();
  const double passCpu = PassCpuSeconds(f, kLongSize);
  const double spinningLongest = SpinningLongestMs();

  // Back to the chip the other benchmarks use.
  vsim_configure("[[board]]\ntype = 4\nchip = \"SST39SF040\"\n");
  f.Click(IDC_BOARD1);
  f.Load(f.image);
  vsim_poke(0, 0, f.image.data(), kImageSize);

  state.counters["bar_paints_per_s"] = paintRate;
  state.counters["longest_unanswered_ms"] = longest;
  state.counters["spinning_longest_ms"] = spinningLongest;
  state.counters["passes_per_s"] = passRate;
  state.counters["pass_cpu_us"] = passCpu * 1e6;
  // The share of the window thread that keeping the window alive takes: passes per
  // second times the CPU time of one.
  state.counters["alive_cost_pct"] = passRate * passCpu * 100;
  state.counters["wall_shown_vs_hidden_pct"] = (shownBest / hiddenBest - 1) * 100;
}
BENCHMARK(BM_WindowDuringLongProgram)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// ---------------------------------------------------------------------------------
// Auto Run on a chip with the datasheet's worst times (20 us a byte program, 25 ms busy
// after an erase), onto a board whose logic differs from the image in one 4 KiB sector
// (the middle one, inverted), with the real waits: it compares, erases the whole chip
// and programs every byte, 0xFF included. tools/bench.sh sets it beside qvflash-cli's
// write of the same image onto the same contents (bench/cli).

constexpr DWORD kChangedSector = 0x40000;
constexpr DWORD kSectorSize = 4096;

void BM_AutoRunOneSectorRealChip(benchmark::State& state) {
  Fixture& f = Shared();
  kernel::SetSleepHook(&NoWait);
  vsim_configure(
      "[[board]]\ntype = 4\nchip = \"SST39SF040\"\nprogram_us = 20\n"
      "[board.faults]\nerase_busy_ms = 25\n");
  f.Click(IDC_BOARD1);  // opens the newly configured board
  f.Load(f.image);
  std::vector<BYTE> before = f.image;
  for (DWORD i = kChangedSector; i < kChangedSector + kSectorSize; ++i)
    before[i] = static_cast<BYTE>(~before[i]);
  kernel::SetSleepHook(nullptr);
  Clock::duration total{};
  for (auto _ : state) {
    state.PauseTiming();
    vsim_poke(0, 0, before.data(), kImageSize);
    f.responder.messageBoxes.clear();
    state.ResumeTiming();
    const Clock::time_point start = Clock::now();
    f.Click(IDC_AUTORUN);
    total += Clock::now() - start;
    if (f.responder.LastText() != " AUTORUN SUCCESS ! ") {
      state.SkipWithError(("Auto Run ended with \"" + f.responder.LastText() + "\"").c_str());
      break;
    }
  }
  kernel::SetSleepHook(&NoWait);

  // Back to the chip the other benchmarks use.
  vsim_configure("[[board]]\ntype = 4\nchip = \"SST39SF040\"\n");
  f.Click(IDC_BOARD1);
  f.Load(f.image);
  vsim_poke(0, 0, f.image.data(), kImageSize);

  state.counters["wall_ms"] = Seconds(total) * 1e3 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_AutoRunOneSectorRealChip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

#endif  // QV_BENCH_EMULATOR

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  Shared().dlg->DestroyWindow();
  benchmark::Shutdown();
  return 0;
}
