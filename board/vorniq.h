/*
 * vorniq.h - the interface of the Qv board driver library.
 *
 * The flash writer loads the driver library at start-up (VORNIQ.DLL on Windows,
 * libvorniq.so on Linux: next to the executable first, then on the system's library
 * search path, never in the working folder) and reaches every board through the six
 * entry points below, looked up by their decorated standard-call names
 * ("_VORNIQ_BDSearch@4"). On Windows the library exports those names as they stand; on
 * Linux it exports the plain C names, to which the platform layer maps them.
 *
 * The entry points are standard-call (VORNIQ_CALL) on 32-bit Windows: the callee takes
 * its arguments off the stack. Calling one through a pointer of the default convention
 * leaves them there and corrupts the caller's stack. Elsewhere there is one convention.
 *
 * Every argument and result is a 32-bit integer or a pointer. A board is named by
 * its driver position (0 to 15 in the search record). Nothing here may block for
 * long or call back into the tool; the tool calls from one thread only.
 *
 * The emulator under sim/ implements this interface and is the reference for a
 * driver written for real boards.
 */
#ifndef VORNIQ_H
#define VORNIQ_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define VORNIQ_CALL __stdcall
#else
#define VORNIQ_CALL
#endif

/* Answer of BDSearch and BDOpen when the call succeeded. */
#define BD_OK 128

/* Opcodes of VORNIQ_IO_STATUS. The third argument of that call is always 0. */

/* address: flash address; data: 0. Answer: the byte, 0 to 255 (0x000000FF for an erased
   cell), never sign-extended. -1 (0xFFFFFFFF) is reserved: it means "no board" (closed or
   gone), and the tool takes it for a failed read, never for a 0xFF cell. */
#define IO_READ 111
/* address: bus address; data: command byte. Answer: 0 once the bus write was done. */
#define IO_WRITE 112
/* address: 0; data: 1 right after open, 0 right before close. Answer: unused. */
#define IO_MODE 113
/* address: flash address; data: byte. The driver runs the chip's own byte-program cycles;
   the tool reads the byte back with IO_READ. */
#define IO_PROGRAM 114
/* address 0, data 0. Answer: -1 (0xffffffff) from an old-revision board of type code 4;
   anything else means the new revision. */
#define IO_VERSION 115

/* Codes of VORNIQ_IO_STATUS2. */
#define BD_ACCESS_BEGIN 15 /* sent right after a board is opened */
#define BD_ACCESS_END 14   /* sent right before a board is closed */

/* Board type codes the tool knows (0 to 5); any other code is left out of its list. */
#define BD_TYPE_MON1A 0
#define BD_TYPE_MON2A 1
#define BD_TYPE_MON4A 2
#define BD_TYPE_GRB1A 3
#define BD_TYPE_GRB2A 4
#define BD_TYPE_GRB4A 5

#define BD_MAX_POSITIONS 16

/* Filled by BDSearch: the number of boards present, then one type code per position. */
typedef struct tDalvList {
  uint32_t dwCount;                  /* boards present; the tool looks at the first 4 at most */
  uint32_t dwType[BD_MAX_POSITIONS]; /* type code of the board at each position */
} tDalvList;

/* Filled by BDDetailInfo. The tool never reads it; its layout is the driver's own. */
typedef struct tDtail {
  uint8_t bReserved[40];
} tDtail;

#ifdef __cplusplus
static_assert(sizeof(tDalvList) == 68, "tDalvList is 68 bytes");
static_assert(sizeof(tDtail) == 40, "tDtail is 40 bytes");
#else
_Static_assert(sizeof(tDalvList) == 68, "tDalvList is 68 bytes");
_Static_assert(sizeof(tDtail) == 40, "tDtail is 40 bytes");
#endif

/*
 * BDSearch: the record arrives zero-filled. Fill it and answer BD_OK, a count of 0
 * included; any other answer means the record is not usable.
 */
typedef int32_t(VORNIQ_CALL* PFN_VORNIQ_BDSearch)(tDalvList* pList);

/*
 * BDDetailInfo: called once for each position the tool examines during discovery,
 * before it looks at that position's type code. Answer and record are not used.
 */
typedef int32_t(VORNIQ_CALL* PFN_VORNIQ_BDDetailInfo)(uint32_t dwPosition, tDtail* pDetail);

/* BDOpen(position, 3, 1): answer BD_OK once the board is open for I/O. */
typedef int32_t(VORNIQ_CALL* PFN_VORNIQ_BDOpen)(uint32_t dwPosition, uint32_t dwArg1,
                                                uint32_t dwArg2);

/* BDClose(position): close the board. The answer is not used. */
typedef int32_t(VORNIQ_CALL* PFN_VORNIQ_BDClose)(uint32_t dwPosition);

/*
 * IO_STATUS(position, opcode, 0, address, data): one bus operation on an open
 * board, per the opcodes above. On a board that is not open (never opened, closed,
 * or gone), IO_WRITE must answer non-zero and IO_READ must answer -1 (0xffffffff),
 * the one answer that is no byte.
 */
typedef int32_t(VORNIQ_CALL* PFN_VORNIQ_IO_STATUS)(uint32_t dwPosition, uint32_t dwOpcode,
                                                   uint32_t dwZero, uint32_t dwAddress,
                                                   uint32_t dwData);

/* IO_STATUS2(position, 3, code, 0, 0, 0): BD_ACCESS_BEGIN or BD_ACCESS_END. Answer unused. */
typedef int32_t(VORNIQ_CALL* PFN_VORNIQ_IO_STATUS2)(uint32_t dwPosition, uint32_t dwArg1,
                                                    uint32_t dwCode, uint32_t dwZero1,
                                                    uint32_t dwZero2, uint32_t dwZero3);

/* The exported symbols of a driver library. */
int32_t VORNIQ_CALL VORNIQ_BDSearch(tDalvList* pList);
int32_t VORNIQ_CALL VORNIQ_BDDetailInfo(uint32_t dwPosition, tDtail* pDetail);
int32_t VORNIQ_CALL VORNIQ_BDOpen(uint32_t dwPosition, uint32_t dwArg1, uint32_t dwArg2);
int32_t VORNIQ_CALL VORNIQ_BDClose(uint32_t dwPosition);
int32_t VORNIQ_CALL VORNIQ_IO_STATUS(uint32_t dwPosition, uint32_t dwOpcode, uint32_t dwZero,
                                     uint32_t dwAddress, uint32_t dwData);
int32_t VORNIQ_CALL VORNIQ_IO_STATUS2(uint32_t dwPosition, uint32_t dwArg1, uint32_t dwCode,
                                      uint32_t dwZero1, uint32_t dwZero2, uint32_t dwZero3);

#ifdef __cplusplus
}
#endif

#endif /* VORNIQ_H */
