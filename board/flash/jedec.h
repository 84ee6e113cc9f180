// The byte-wide flash command set shared by every chip of the family (SST39SF0x0,
// Am29F0x0, MX29F0x0): the unlock cycles, the commands, the status bit an erase toggles,
// and what of a driver's read answer is a byte. The window's tables of command cycles
// and the command line's flash operations are both built from here.
#pragma once

#include <cstdint>

namespace qvflash::jedec {

inline constexpr uint32_t kUnlockAddress1 = 0x5555;  // first unlock cycle: 0xAA here
inline constexpr uint32_t kUnlockAddress2 = 0x2AAA;  // second unlock cycle: 0x55 here
inline constexpr uint32_t kUnlockData1 = 0xAA;
inline constexpr uint32_t kUnlockData2 = 0x55;
inline constexpr uint32_t kAutoselect = 0x90;  // enter identification: the IDs at 0 and 1
inline constexpr uint32_t kReset = 0xF0;       // back to reading the array
inline constexpr uint32_t kEraseSetup = 0x80;
inline constexpr uint32_t kChipErase = 0x10;    // sixth cycle, at 0x5555: the whole chip
inline constexpr uint32_t kSectorErase = 0x30;  // sixth cycle, at an address in the sector
inline constexpr uint8_t kToggleBit = 0x40;     // DQ6 flips on every read while the chip erases

// Where identification reads the manufacturer and the device byte.
inline constexpr uint32_t kManufacturerAddress = 0x0000;
inline constexpr uint32_t kDeviceAddress = 0x0001;

// Identification, in the datasheets' order: entries 3 and 4 only mark where the IDs are
// read; they are not written.
inline constexpr uint32_t kIdentifyAddresses[8] = {
    kUnlockAddress1, kUnlockAddress2, kUnlockAddress1, kManufacturerAddress,
    kDeviceAddress,  kUnlockAddress1, kUnlockAddress2, kUnlockAddress1};
inline constexpr uint32_t kIdentifyData[8] = {kUnlockData1, kUnlockData2, kAutoselect,  0xFF,
                                              0xFF,         kUnlockData1, kUnlockData2, kReset};

// Chip erase; a sector erase is the same six cycles with the sector's address and
// kSectorErase in the sixth.
inline constexpr uint32_t kEraseAddresses[6] = {kUnlockAddress1, kUnlockAddress2, kUnlockAddress1,
                                                kUnlockAddress1, kUnlockAddress2, kUnlockAddress1};
inline constexpr uint32_t kChipEraseData[6] = {kUnlockData1, kUnlockData2, kEraseSetup,
                                               kUnlockData1, kUnlockData2, kChipErase};
inline constexpr uint32_t kSectorEraseData[6] = {kUnlockData1, kUnlockData2, kEraseSetup,
                                                 kUnlockData1, kUnlockData2, kSectorErase};

// A byte that does not read back right after this many programs has failed (as the
// window's Program).
inline constexpr int kProgramTries = 3;

// What a driver answers to a read of a board that is closed or gone (vorniq.h). Its low
// byte would pass for an erased 0xFF cell, so it never counts as a byte read. The
// window's Program and Verify refuse this answer alone and take the low byte of any
// other, as the window always has (a driver whose reads come back sign-extended fails
// only at its 0xFF cells there).
inline constexpr uint32_t kNoByte = 0xFFFFFFFFu;

// The command line's stricter rule: a read answers the byte, 0 to 255, as the driver
// contract says; anything else, kNoByte included, is no byte.
constexpr bool is_byte(int32_t answer) { return answer >= 0 && answer <= 0xFF; }

}  // namespace qvflash::jedec
