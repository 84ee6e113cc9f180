// The board object (CDriverBoard) against a driver whose answers come from the input.
//
// The input: one byte for the number of operations (1 to 16), one byte per operation,
// two bytes for the image length (0 to 2048) and two for its pattern, then the driver's
// lies (fuzz/fuzz_driver.h). The operations are those the main window runs: open a board
// (which closes, rediscovers and opens), close it, identify the chip, erase, program,
// verify, probe the revision, and load another image.
//
// Whatever the driver answers, the board object must not crash or hang, must call the
// driver only as its interface allows, and must never report success the driver's
// answers do not bear out: Program TRUE only when every byte was programmed and then
// read back equal, Verify TRUE only when every byte read back equal, Erase TRUE only when
// the sixth command write was accepted, and nothing at all without an open board.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "board/driverboard.h"
#include "fuzz/fuzz_driver.h"
#include "platform/kernel/kernel.h"
#include "platform/ui/responder.h"

namespace {

constexpr size_t kLongestImage = 2048;
constexpr int kMostOperations = 16;

// The board object shows a box only when the driver library cannot be used; here that
// means the fuzz driver is not beside the target, and nothing else would be tested.
class NoBoxes : public ui::Responder {
 public:
  int OnMessageBox(const ui::MessageBoxCall& call) override {
    std::fprintf(stderr, "board_fuzz: unexpected box \"%s\"\n", call.text.c_str());
    std::abort();
  }
  std::optional<std::string> OnFileDialog(const ui::FileDialogCall&) override { return {}; }
};

void NoWait(DWORD) {}

[[noreturn]] void Fault(const char* operation, const char* what) {
  std::fprintf(stderr, "board_fuzz: %s: %s\n", operation, what);
  std::abort();
}

void Check(bool holds, const char* operation, const char* what) {
  if (!holds) Fault(operation, what);
}

int OpenCount(uint32_t positions) { return __builtin_popcount(positions); }

void FillImage(CDriverBoard& board, DWORD size, uint8_t multiplier, uint8_t offset,
               std::vector<BYTE>& image) {
  image.resize(size);
  BYTE* data = board.GetBuffer(size);
  Check(data != nullptr, "GetBuffer", "no storage for a small image");
  for (DWORD i = 0; i < size; ++i) {
    image[i] = static_cast<BYTE>(i * multiplier + offset);
    data[i] = image[i];
  }
}

// Every byte of the image: programmed (when asked), then read back equal.
bool EveryByteBorneOut(const std::vector<BYTE>& image, bool programmed) {
  const qv_fuzz_window* window = qv_fuzz_driver_window();
  const uint8_t expected = programmed ? (QV_FUZZ_PROGRAMMED | QV_FUZZ_READ) : QV_FUZZ_READ;
  for (size_t i = 0; i < image.size(); ++i) {
    if ((window->seen[i] & expected) != expected) return false;
    // -1 is the driver's word for a board that is not there, never a byte.
    if (window->last_read[i] == -1 || static_cast<BYTE>(window->last_read[i]) != image[i])
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static NoBoxes boxes;
  ui::SetResponder(&boxes);
  kernel::SetSleepHook(&NoWait);
  const std::string driver = std::string(kernel::ExecutableDirectory()) + "/libvorniq.so";
  if (::access(driver.c_str(), R_OK) != 0) {
    std::fprintf(stderr, "board_fuzz: %s is missing; build the qv_fuzz_driver target\n",
                 driver.c_str());
    std::exit(2);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t used = 0;
  auto take = [&]() -> uint8_t { return used < size ? data[used++] : 0; };
  const int operations = 1 + take() % kMostOperations;
  uint8_t codes[kMostOperations];
  for (int i = 0; i < operations; ++i) codes[i] = take();
  const DWORD imageSize = static_cast<DWORD>(((take() << 8) | take()) % (kLongestImage + 1));
  const uint8_t multiplier = take();
  const uint8_t offset = take();

  qv_fuzz_driver_feed(data + used, size - used);
  CDriverBoard* board = new CDriverBoard;
  std::vector<BYTE> image;
  FillImage(*board, imageSize, multiplier, offset, image);

  for (int i = 0; i < operations; ++i) {
    const uint8_t code = codes[i];
    const bool wasOpen = board->IsOpen() != 0;
    qv_fuzz_driver_mark();
    const qv_fuzz_window* window = qv_fuzz_driver_window();
    const DWORD length = board->GetSize();
    switch (code % 8) {
      case 0: {
        const BOOL opened = board->Open(code >> 3 & 3);
        Check(window->calls <= 11, "Open",
              "more driver calls than closing, discovery and opening take");
        Check(opened == (board->IsOpen() != 0 ? TRUE : FALSE), "Open",
              "result and open flag disagree");
        if (opened) {
          Check(OpenCount(qv_fuzz_driver_open_positions()) == 1, "Open",
                "TRUE, but not exactly one board open");
        } else {
          Check(qv_fuzz_driver_open_positions() == 0, "Open", "FALSE, but a board was left open");
        }
        break;
      }
      case 1:
        board->Close();
        Check(!board->IsOpen(), "Close", "still open");
        Check(qv_fuzz_driver_open_positions() == 0, "Close", "the driver still has a board open");
        Check(window->misdirected == 0, "Close", "a call to a board that is not open");
        break;
      case 2:
        board->ReadChipID();
        Check(window->calls == 8, "ReadChipID", "not the eight identification calls");
        break;
      case 3: {
        const BOOL erased = board->Erase();
        if (!wasOpen) {
          Check(!erased && window->calls == 0, "Erase", "without an open board");
          break;
        }
        Check(window->calls == 6 && window->writes == 6, "Erase", "not the six command writes");
        Check(window->misdirected == 0, "Erase", "a call to a board that is not open");
        Check(!erased || window->last_write_answer == 0, "Erase",
              "TRUE after the sixth write was refused");
        Check(erased || window->last_write_answer != 0, "Erase",
              "FALSE after the sixth write was accepted");
        break;
      }
      case 4: {
        const BOOL programmed = board->Program();
        if (!wasOpen) {
          Check(!programmed && window->calls == 0, "Program", "without an open board");
          break;
        }
        Check(window->calls <= 6 * length, "Program",
              "more than three tries of two calls per byte");
        Check(window->misdirected == 0, "Program", "a call to a board that is not open");
        Check(!programmed || EveryByteBorneOut(image, true), "Program",
              "TRUE, but a byte was not programmed and read back equal");
        break;
      }
      case 5: {
        const BOOL same = board->Verify();
        if (!wasOpen) {
          Check(!same && window->calls == 0, "Verify", "without an open board");
          break;
        }
        Check(window->calls <= length, "Verify", "more than one read per byte");
        Check(window->misdirected == 0, "Verify", "a call to a board that is not open");
        Check(!same || EveryByteBorneOut(image, false), "Verify",
              "TRUE, but a byte did not read back equal");
        break;
      }
      case 6:
        board->IsOldRevision();
        Check(window->calls <= 1, "IsOldRevision", "more than the one revision call");
        break;
      default:
        FillImage(*board, static_cast<DWORD>(code >> 3) * 67, multiplier, code, image);
        break;
    }
    Check(window->bad_arguments == 0, "driver",
          "a call with arguments the interface does not allow");
  }

  // As the main window ends: close the board, then delete the object.
  board->Close();
  delete board;
  return 0;
}
