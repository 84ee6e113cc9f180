// The flash loops through the real main window: Verify and Program of a 512 KiB image
// on the emulator, every notification going to the window's own handler, the fixed
// waits taken out (the sleep hook), reported per byte.
#include <QApplication>

#include <cstring>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/flashwriterdlg.h"
#include "platform/kernel/kernel.h"
#include "sim/vorniq_sim.h"

namespace {

constexpr DWORD kImageSize = 512 * 1024;

void NoWait(DWORD) {}

class BenchDlg : public CFlashWriterDlg {
 public:
  CDriverBoard* Board() { return m_pBoard; }
};

// One window on one emulated SST39SF040 holding the image, kept for all benchmarks.
struct Fixture {
  Fixture() {
    kernel::SetSleepHook(&NoWait);
    vsim_configure("[[board]]\ntype = 3\nchip = \"SST39SF040\"\n");
    dlg = std::make_unique<BenchDlg>();
    dlg->Create(IDD_QVFLASHWRITER_DIALOG);
    image.resize(kImageSize);
    for (DWORD i = 0; i < kImageSize; ++i) image[i] = static_cast<BYTE>(i * 7 + (i >> 9));
    vsim_poke(0, 0, image.data(), kImageSize);
    std::memcpy(dlg->Board()->GetBuffer(kImageSize), image.data(), kImageSize);
    static_cast<CProgressCtrl*>(dlg->GetDlgItem(IDC_PROGRESS))->SetRange32(0, kImageSize);
    dlg->Board()->SetNotify(dlg->GetSafeHwnd(), WM_FLASH_NOTIFY);
  }
  std::unique_ptr<BenchDlg> dlg;
  std::vector<BYTE> image;
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void BM_VerifyPerByte(benchmark::State& state) {
  CDriverBoard* board = Shared().dlg->Board();
  for (auto _ : state) {
    if (!board->Verify()) state.SkipWithError("verify failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kImageSize);
  state.counters["s_per_byte"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kImageSize,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_VerifyPerByte)->Unit(benchmark::kMillisecond);

// The flash already holds the image, so each byte takes one program and one read-back,
// as on an erased chip.
void BM_ProgramPerByte(benchmark::State& state) {
  CDriverBoard* board = Shared().dlg->Board();
  for (auto _ : state) {
    if (!board->Program()) state.SkipWithError("program failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kImageSize);
  state.counters["s_per_byte"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kImageSize,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ProgramPerByte)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  Shared().dlg->DestroyWindow();
  benchmark::Shutdown();
  return 0;
}
