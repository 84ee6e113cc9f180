/*
 * fuzz_driver.h - a board driver library whose answers come from the fuzzer's bytes.
 *
 * Built as libvorniq.so beside the board fuzz target, it exports the six entry points of
 * board/vorniq.h and, for the target, the calls below. Left alone it is an honest driver
 * of two boards (positions 0 and 1, type codes 4 and 3), each with 64 KiB of flash that
 * an IO_PROGRAM can only clear bits of and the six-cycle chip erase sets back to 0xFF.
 * The input turns chosen calls into lies: from then on, call number n answers whatever
 * the input says (a failed open, a read of the wrong byte, a search record full of
 * nonsense, a program that writes something else).
 *
 * It also watches the tool: every call with arguments the tool must never send, every
 * bus call to a board that is not open, and per address what was programmed and what the
 * reads answered, so that the target can check each result the tool reported against
 * what the driver really told it.
 */
#ifndef QV_FUZZ_DRIVER_H
#define QV_FUZZ_DRIVER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QV_FUZZ_CELLS 65536u

/* What one address saw since the last qv_fuzz_driver_mark. */
#define QV_FUZZ_PROGRAMMED 1u /* an IO_PROGRAM reached it */
#define QV_FUZZ_READ 2u       /* an IO_READ answered for it since its last IO_PROGRAM */

typedef struct qv_fuzz_window {
  uint32_t calls;                   /* entry-point calls */
  uint32_t misdirected;             /* IO_STATUS and IO_STATUS2 calls to a position not open */
  uint32_t bad_arguments;           /* calls the tool must never make (see fuzz_driver.cpp) */
  uint32_t writes;                  /* IO_WRITE calls */
  int32_t last_write_answer;        /* answer to the latest IO_WRITE */
  uint8_t seen[QV_FUZZ_CELLS];      /* QV_FUZZ_ bits per address */
  int32_t last_read[QV_FUZZ_CELLS]; /* answer of the latest IO_READ per address */
} qv_fuzz_window;

/*
 * Starts a new run: both boards closed and erased, and the lies to tell from here on.
 * The bytes are read as records of six: a call number (16 bits, counted from 1 since this
 * call; records whose call has gone by are skipped) and an answer (32 bits), both
 * big-endian. A search lie takes the answer as its result and eight more bytes as its
 * record: the count (32 bits), then one type code byte for each of positions 0 to 3 (0 to
 * 7 as they are, any other as a code far above 5). The data must stay valid for the run.
 */
void qv_fuzz_driver_feed(const uint8_t* data, size_t size);
/* Clears the window: what follows is one operation of the tool. */
void qv_fuzz_driver_mark(void);
const qv_fuzz_window* qv_fuzz_driver_window(void);
/* Bit p set while position p is open, as far as the driver's answers made it so. */
uint32_t qv_fuzz_driver_open_positions(void);

#ifdef __cplusplus
}
#endif

#endif
