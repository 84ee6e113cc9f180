/* A driver for one GRB1A board whose IO_READ answers as the driver contract allows or as
 * a driver with a signed-char read would: for the reads contract test. QV_STUB_READS, read
 * at each BDOpen, chooses: unset or "byte" answers each cell as 0 to 255; "signed_char"
 * answers it sign-extended, so that a 0xFF cell comes back as -1 (0xFFFFFFFF) and 0x80
 * as 0xFFFFFF80. Every open starts with an erased flash; a program ANDs the byte in. */
#include <stdlib.h>
#include <string.h>

#include "board/vorniq.h"

#ifdef _WIN32
#define EXPORT /* the module definition names the exports */
#else
#define EXPORT __attribute__((visibility("default")))
#endif
#define CELLS 4096

static uint8_t g_cells[CELLS];
static int g_open;
static int g_signed_reads;

EXPORT int32_t VORNIQ_CALL VORNIQ_BDSearch(tDalvList* pList) {
  pList->dwCount = 1;
  pList->dwType[0] = BD_TYPE_GRB1A;
  return BD_OK;
}

EXPORT int32_t VORNIQ_CALL VORNIQ_BDDetailInfo(uint32_t dwPosition, tDtail* pDetail) {
  (void)dwPosition;
  (void)pDetail;
  return BD_OK;
}

EXPORT int32_t VORNIQ_CALL VORNIQ_BDOpen(uint32_t dwPosition, uint32_t dwArg1, uint32_t dwArg2) {
  (void)dwArg1;
  (void)dwArg2;
  if (dwPosition != 0) return 0;
  const char* reads = getenv("QV_STUB_READS");
  g_signed_reads = reads != NULL && strcmp(reads, "signed_char") == 0;
  memset(g_cells, 0xFF, sizeof g_cells);
  g_open = 1;
  return BD_OK;
}

EXPORT int32_t VORNIQ_CALL VORNIQ_BDClose(uint32_t dwPosition) {
  (void)dwPosition;
  g_open = 0;
  return BD_OK;
}

EXPORT int32_t VORNIQ_CALL VORNIQ_IO_STATUS(uint32_t dwPosition, uint32_t dwOpcode, uint32_t dwZero,
                                            uint32_t dwAddress, uint32_t dwData) {
  (void)dwZero;
  if (!g_open || dwPosition != 0) return -1;
  uint8_t* cell = &g_cells[dwAddress % CELLS];
  switch (dwOpcode) {
    case IO_READ:
      return g_signed_reads ? (int32_t)(int8_t)*cell : (int32_t)*cell;
    case IO_PROGRAM:
      *cell &= (uint8_t)dwData;
      return 0;
    default:
      return 0;
  }
}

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
