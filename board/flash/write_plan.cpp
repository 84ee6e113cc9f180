#include "board/flash/write_plan.h"

#include <algorithm>
#include <cstring>

namespace qvflash {

uint32_t WritePlan::erased_sector_count() const {
  if (chip_erase) return sector_size == 0 ? 0 : static_cast<uint32_t>(target.size() / sector_size);
  return static_cast<uint32_t>(erase_sectors.size());
}

bool WritePlan::erases(uint32_t sector_address) const {
  if (chip_erase) return true;
  return std::binary_search(erase_sectors.begin(), erase_sectors.end(), sector_address);
}

std::vector<uint8_t> WritePlan::after_erase(std::span<const uint8_t> current) const {
  std::vector<uint8_t> erased(current.begin(), current.end());
  if (chip_erase) {
    std::fill(erased.begin(), erased.end(), 0xFF);
    return erased;
  }
  for (uint32_t address : erase_sectors) {
    const uint32_t end = std::min<uint32_t>(address + sector_size, erased.size());
    std::fill(erased.begin() + address, erased.begin() + end, 0xFF);
  }
  return erased;
}

WritePlan plan_write(const ChipTimes& times, uint32_t sector_size, std::span<const uint8_t> current,
                     std::span<const uint8_t> image) {
  std::vector<uint8_t> target(current.begin(), current.end());
  std::memcpy(target.data(), image.data(), image.size());
  std::vector<uint8_t> own(current.size(), 0);
  std::fill(own.begin(), own.begin() + static_cast<std::ptrdiff_t>(image.size()), 1);
  return plan_changes(times, sector_size, current, std::move(target), std::move(own));
}

WritePlan plan_changes(const ChipTimes& times, uint32_t sector_size,
                       std::span<const uint8_t> current, std::vector<uint8_t> target,
                       std::vector<uint8_t> own) {
  WritePlan plan;
  const auto size = static_cast<uint32_t>(current.size());
  plan.sector_size = sector_size == 0 || sector_size > size ? size : sector_size;
  plan.target = std::move(target);
  plan.own = std::move(own);
  // What the verify reads at least: from the first byte of the write's own to the last.
  const auto first_own = std::find(plan.own.begin(), plan.own.end(), 1);
  const auto last_own = std::find(plan.own.rbegin(), plan.own.rend(), 1);
  plan.verify_start = static_cast<uint32_t>(first_own - plan.own.begin());
  plan.image_size = static_cast<uint32_t>(plan.own.rend() - last_own);
  if (first_own == plan.own.end()) plan.verify_start = plan.image_size = 0;
  plan.verify_size = plan.image_size;
  if (std::equal(plan.target.begin(), plan.target.end(), current.begin())) {
    plan.equal = true;
    return plan;
  }

  // Per sector: a program only clears bits, so a sector in which some bit of the target
  // is 1 where the chip holds 0 must be erased; any other sector only gets its
  // differing bytes. After an erase every byte that is not 0xFF is programmed, the
  // chip's own bytes beyond the image included.
  uint32_t first_differing = size;  // the bytes the chip does not hold yet
  uint32_t last_differing = 0;
  uint32_t sector_programs = 0;  // with sector erases
  uint32_t chip_programs = 0;    // with one chip erase: every byte that is not 0xFF
  uint32_t sector_restores = 0;
  uint32_t chip_restores = 0;
  for (uint32_t start = 0; start < size; start += plan.sector_size) {
    const uint32_t end = std::min(size, start + plan.sector_size);
    bool needs_erase = false;
    uint32_t differing = 0;
    uint32_t not_blank = 0;
    uint32_t restores = 0;
    for (uint32_t a = start; a < end; ++a) {
      const uint8_t want = plan.target[a];
      const uint8_t have = current[a];
      if ((have & want) != want) needs_erase = true;
      if (want != have) {
        ++differing;
        // A byte of the chip's own that differs (one a journal brings back) is
        // programmed too, and so verified, also where no erase takes it.
        first_differing = std::min(first_differing, a);
        last_differing = a + 1;
      }
      if (want != 0xFF) {
        ++not_blank;
        if (plan.own[a] == 0) ++restores;
      }
    }
    chip_programs += not_blank;
    chip_restores += restores;
    if (needs_erase) {
      plan.erase_sectors.push_back(start);
      sector_programs += not_blank;
      sector_restores += restores;
    } else {
      sector_programs += differing;
    }
  }

  const uint64_t sector_cost =
      uint64_t{times.sector_erase_ms.typical} * 1000 * plan.erase_sectors.size() +
      uint64_t{times.program_us.typical} * sector_programs;
  const uint64_t chip_cost = uint64_t{times.chip_erase_ms.typical} * 1000 +
                             uint64_t{times.program_us.typical} * chip_programs;
  // One chip erase only pays when it is strictly cheaper: it also erases the sectors
  // that needed nothing and must then be programmed back. A chip of one sector (one the
  // tool does not know) has only the chip erase.
  const bool one_sector = plan.sector_size == size;
  if (!plan.erase_sectors.empty() && (one_sector || chip_cost < sector_cost)) {
    plan.chip_erase = true;
    plan.erase_sectors.clear();
    plan.program_bytes = chip_programs;
    plan.restore_bytes = chip_restores;
    plan.estimate_us = chip_cost;
    plan.verify_start = 0;
    plan.verify_size = size;
  } else {
    plan.program_bytes = sector_programs;
    plan.restore_bytes = sector_restores;
    plan.estimate_us = sector_cost;
    for (uint32_t address : plan.erase_sectors) {
      plan.verify_start = std::min(plan.verify_start, address);
      plan.verify_size = std::max(plan.verify_size, std::min(size, address + plan.sector_size));
    }
    if (first_differing < last_differing) {
      plan.verify_start = std::min(plan.verify_start, first_differing);
      plan.verify_size = std::max(plan.verify_size, last_differing);
    }
  }
  return plan;
}

}  // namespace qvflash
