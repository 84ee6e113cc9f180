// A driver whose calls do nothing: one board of type code 4 that opens, answers every
// read with 0 and accepts every write and program. Built as libvorniq.so in its own
// folder, beside a copy of the flash benchmark, so that what the benchmark measures
// there is the tool's own share of each byte.
#include <cstring>

#include "board/vorniq.h"

#define NULL_DRIVER_EXPORT extern "C" __attribute__((visibility("default")))

NULL_DRIVER_EXPORT int32_t VORNIQ_CALL VORNIQ_BDSearch(tDalvList* pList) {
  std::memset(pList, 0, sizeof *pList);
  pList->dwCount = 1;
  for (uint32_t& type : pList->dwType) type = 0xFFFFFFFFu;
  pList->dwType[0] = BD_TYPE_GRB2A;
  return BD_OK;
}

NULL_DRIVER_EXPORT int32_t VORNIQ_CALL VORNIQ_BDDetailInfo(uint32_t, tDtail* pDetail) {
  std::memset(pDetail, 0, sizeof *pDetail);
  return BD_OK;
}

NULL_DRIVER_EXPORT int32_t VORNIQ_CALL VORNIQ_BDOpen(uint32_t, uint32_t, uint32_t) { return BD_OK; }

NULL_DRIVER_EXPORT int32_t VORNIQ_CALL VORNIQ_BDClose(uint32_t) { return BD_OK; }

NULL_DRIVER_EXPORT int32_t VORNIQ_CALL VORNIQ_IO_STATUS(uint32_t, uint32_t, uint32_t, uint32_t,
                                                        uint32_t) {
  return 0;
}

NULL_DRIVER_EXPORT int32_t VORNIQ_CALL VORNIQ_IO_STATUS2(uint32_t, uint32_t, uint32_t, uint32_t,
                                                         uint32_t, uint32_t) {
  return 0;
}
