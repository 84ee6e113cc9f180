// One byte-wide flash chip: its cells and the software command set its datasheet gives.
#ifndef VSIM_FLASH_CHIP_H
#define VSIM_FLASH_CHIP_H

#include <cstdint>
#include <vector>

#include "sim/board_config.h"
#include "sim/chip_table.h"

namespace vsim {

// The command cycles of the JEDEC byte-wide command set. The addresses are as the SST
// datasheets print them; a chip that decodes fewer address lines sees them through its
// command mask (0x5555 & 0x7FF = 0x555).
inline constexpr uint32_t kUnlockAddress1 = 0x5555;  // first unlock cycle; also the command cycle
inline constexpr uint32_t kUnlockAddress2 = 0x2AAA;  // second unlock cycle
inline constexpr uint8_t kUnlockData1 = 0xAA;
inline constexpr uint8_t kUnlockData2 = 0x55;
inline constexpr uint8_t kCommandIdentify = 0x90;     // enter identification (software ID entry)
inline constexpr uint8_t kCommandReset = 0xF0;        // back to reading the array (ID exit)
inline constexpr uint8_t kCommandProgram = 0xA0;      // the next write programs one byte
inline constexpr uint8_t kCommandEraseSetup = 0x80;   // first half of an erase
inline constexpr uint8_t kCommandChipErase = 0x10;    // after setup and a second unlock
inline constexpr uint8_t kCommandSectorErase = 0x30;  // same, written at an address in the sector
inline constexpr uint8_t kToggleBit = 0x40;           // DQ6, flips on every read while busy

class FlashChip {
 public:
  FlashChip(const ChipModel& model, const BoardConfig& config);

  // The chip gets its cells when its board opens: it starts out reading the array, and the
  // stuck bits show in the cells at once.
  void power_up(uint8_t* cells);
  // A board that closes waits for what its chip still has to do, so that no program's time
  // is lost to a close that comes within the chip's lead on the clock.
  void power_down();

  uint8_t read(uint32_t address);
  void write(uint32_t address, uint8_t data);
  // What a driver does for one byte: the unlock cycles, the program command, the byte.
  void program(uint32_t address, uint8_t data);

  // True while a read answers the cell itself: reading the array and no erase running.
  bool reads_array() { return mode_ == Mode::Array && !busy(); }
  // True while read(address) is no more than the cell: reads_array and no unstable cells.
  bool reads_plainly() { return unstable_.empty() && reads_array(); }

  // True while program(address, data) comes to no more than cell &= data: the chip reads
  // its array with no command sequence begun (a pending sequence would take the unlock
  // cycles in another sense), no weak byte has a failure left, no bit is stuck at 1, and
  // a program takes no time. The command cycles then leave the chip as they found it.
  bool programs_plainly();

  // One driver call crossing the bus: its time passes before the chip sees the call, on the
  // clock the programs' time runs on, and is gathered and slept off in pieces as theirs is,
  // whatever the board's wait: a microsecond spun in every call would keep a core busy.
  void pass_bus_call();

  // Puts the stuck bits of [address, address + count) back into the cells.
  void force_stuck_bits(uint32_t address, uint32_t count);

 private:
  enum class Mode { Array, Identification };
  // How far a command sequence has come, named after the last cycle accepted.
  enum class Cycle { Idle, Unlock1, Unlock2, EraseSetup, EraseUnlock1, EraseUnlock2, ProgramSetup };

  bool is_command_address(uint32_t address, uint32_t expected) const {
    return (address & model_.command_mask) == (expected & model_.command_mask);
  }
  bool busy();
  // The chip is busy for ns more, from the moment it is done with what it had before.
  void take_time(uint64_t ns);
  // Moves the chip's done time ns on from when it is done (or from now, when it is idle),
  // and sleeps when that runs too far ahead of the clock.
  void owe(uint64_t now, uint64_t ns);
  // Sleeps until the chip is done with every program sent to it: the clock is then the
  // chip's own again.
  void settle();
  void program_cell(uint32_t address, uint8_t data);
  uint8_t unsteady(uint32_t address, uint8_t cell);
  void erase(uint32_t address, uint32_t count);

  const ChipModel& model_;
  uint8_t manufacturer_;  // what identification answers: the model's, or the board's id
  uint8_t device_;
  uint32_t address_mask_;
  uint32_t program_us_;
  uint64_t call_ns_;
  WaitStyle wait_;
  uint32_t erase_busy_ms_;
  std::vector<StuckBits> stuck_at_0_;
  std::vector<StuckBits> stuck_at_1_;
  std::vector<WeakByte> weak_;  // fails left, counted from configuration on
  struct Unstable {
    UnstableBits bits;
    std::vector<uint8_t> flip_next;  // per cell: 1 when its next read is flipped
  };
  std::vector<Unstable> unstable_;  // counted from configuration on
  uint8_t* cells_ = nullptr;
  Mode mode_ = Mode::Array;
  Cycle cycle_ = Cycle::Idle;
  uint64_t busy_until_ns_ = 0;  // end of the erase that reads show; 0: not busy
  // When the chip will be done with every program sent to it so far. It may run ahead of
  // the clock by up to kLeadNs (flash_chip.cpp); a program that would take it further
  // sleeps.
  uint64_t done_at_ns_ = 0;
  uint8_t status_ = 0;
};

}  // namespace vsim

#endif
