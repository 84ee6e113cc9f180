/* A driver library that lacks one entry point (OMIT names which, 1 to 6), or none when
 * OMIT is 0: for the tool's handling of an incomplete driver. Each present call answers
 * as a board-less driver would. */
#include "board/vorniq.h"

#ifdef _WIN32
#define EXPORT /* the module definition names the exports */
#else
#define EXPORT __attribute__((visibility("default")))
#endif

#if OMIT != 1
EXPORT int32_t VORNIQ_CALL VORNIQ_BDSearch(tDalvList* pList) {
  pList->dwCount = 0;
  return BD_OK;
}
#endif
#if OMIT != 2
EXPORT int32_t VORNIQ_CALL VORNIQ_BDDetailInfo(uint32_t dwPosition, tDtail* pDetail) {
  (void)dwPosition;
  (void)pDetail;
  return BD_OK;
}
#endif
#if OMIT != 3
EXPORT int32_t VORNIQ_CALL VORNIQ_BDOpen(uint32_t dwPosition, uint32_t dwArg1, uint32_t dwArg2) {
  (void)dwPosition;
  (void)dwArg1;
  (void)dwArg2;
  return 0;
}
#endif
#if OMIT != 4
EXPORT int32_t VORNIQ_CALL VORNIQ_BDClose(uint32_t dwPosition) {
  (void)dwPosition;
  return 0;
}
#endif
#if OMIT != 5
EXPORT int32_t VORNIQ_CALL VORNIQ_IO_STATUS(uint32_t dwPosition, uint32_t dwOpcode, uint32_t dwZero,
                                            uint32_t dwAddress, uint32_t dwData) {
  (void)dwPosition;
  (void)dwOpcode;
  (void)dwZero;
  (void)dwAddress;
  (void)dwData;
  return -1;
}
#endif
#if OMIT != 6
EXPORT int32_t VORNIQ_CALL VORNIQ_IO_STATUS2(uint32_t dwPosition, uint32_t dwArg1, uint32_t dwCode,
                                             uint32_t dwZero1, uint32_t dwZero2, uint32_t dwZero3) {
  (void)dwPosition;
  (void)dwArg1;
  (void)dwCode;
  (void)dwZero1;
  (void)dwZero2;
  (void)dwZero3;
  return 0;
}
#endif
