/*
 * vorniq_sim.h - the control interface of the board emulator (libvorniq.so).
 *
 * The emulator is the driver library the flash writer loads; besides the six entry points
 * of board/vorniq.h it exports these functions, so that a test or a benchmark in the same
 * process can set it up and watch it. A test executable links the library directly; the
 * tool under test, loading libvorniq.so from the same folder, then gets the very same
 * loaded library and sees the same boards.
 *
 * Everything here, like the entry points, is for one thread: the tool's window thread,
 * or the test's main thread. Nothing here is traced or recorded; only the six entry
 * points are.
 *
 * The configuration format, the trace format and the fault models are described in
 * sim/README.md.
 */
#ifndef VORNIQ_SIM_H
#define VORNIQ_SIM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define VSIM_API /* exported by VORNIQ.DLL's module definition */
#elif defined(__GNUC__)
#define VSIM_API __attribute__((visibility("default")))
#else
#define VSIM_API
#endif

/* Answers of the entry points besides BD_OK. */
#define VSIM_BAD_ARGUMENT 0 /* BDSearch, BDDetailInfo: a null record pointer */
#define VSIM_NO_BOARD 1     /* BDOpen, BDDetailInfo: no board at that position, or it is gone */
#define VSIM_REFUSED 2      /* BDOpen: the board is set to refuse the open */
#define VSIM_IN_USE 3       /* BDOpen: another process holds the board's contents file */
#define VSIM_FILE_ERROR                                                                         \
  4                               /* BDOpen: contents file cannot be created, opened or mapped, \
                                     or has the wrong size (the reason went to stderr) */
#define VSIM_WRITE_FAULT 1        /* IO_WRITE: the write_fails_at fault; the write was not done */
#define VSIM_NOT_OPEN 0xFFFFFFFFu /* IO_STATUS and IO_STATUS2 on a board that is not open */

/*
 * What BDDetailInfo writes into the 40-byte tDtail of a configured position (the tool
 * never reads it; tests may).
 */
typedef struct vsim_detail {
  uint32_t position;
  uint32_t type_code;
  uint32_t chip_size;   /* bytes */
  uint8_t manufacturer; /* identification bytes of the chip */
  uint8_t device;
  uint8_t is_open; /* 1 while the board is open */
  uint8_t reserved;
  char chip_name[24]; /* zero-terminated, e.g. "SST39SF040" */
} vsim_detail;

/* One row of the chip table. */
typedef struct vsim_chip {
  const char* name;      /* as a configuration names it, e.g. "Am29F040B" */
  uint8_t manufacturer;  /* read at address 0 in identification mode */
  uint8_t device;        /* read at address 1 in identification mode */
  uint32_t size;         /* bytes; addresses wrap at this size */
  uint32_t command_mask; /* address lines decoded in a command cycle: 0x7FFF or 0x7FF */
  uint32_t sector_size;  /* bytes erased by the sector-erase command */
} vsim_chip;

/*
 * Configuration. Each of these first closes every board (releasing contents files and
 * their locks), then sets up the boards anew: erased memory-only contents, fault counters
 * from the start, no board gone. Recording and the trace are left as they are.
 *
 * vsim_configure takes TOML text; relative contents files are taken from the current
 * folder and error messages name the text "<vsim_configure>". vsim_configure_file reads a
 * file as VORNIQ_SIM_CONFIG would. Both answer 0 when the configuration was taken; on an
 * error they write one line "<source>:<line>: <reason>" to stderr, keep it for
 * vsim_last_error, offer no boards (BDSearch answers BD_OK with a count of 0) and answer
 * non-zero.
 */
VSIM_API int vsim_configure(const char* toml_text);
VSIM_API int vsim_configure_file(const char* path);

/*
 * The latest error the emulator reported on stderr (a configuration error, a contents
 * file refused at open, a trace file that could not be opened), without its line end;
 * "" when there was none since the last configuration was taken. Valid until the next
 * call into the library.
 */
VSIM_API const char* vsim_last_error(void);

/*
 * Back to the state of a freshly loaded library: every board closed and its file and lock
 * released, recording off and the recorded calls cleared, then the configuration and the
 * trace file read again from VORNIQ_SIM_CONFIG and VORNIQ_SIM_TRACE (without
 * VORNIQ_SIM_CONFIG: the default board).
 */
VSIM_API void vsim_reset(void);

/*
 * Direct access to a board's cells, as a programmer socket would give it: no command
 * state, no program rules, no trace. Works on open and closed boards (a closed board with
 * a contents file reads and writes the file; vsim_poke creates a missing file erased
 * first, vsim_peek fails on it). A poke into an open board is followed by its stuck bits,
 * which win. Answer 0 when done; non-zero when there is no board at the position, the
 * range runs past the chip, or the file cannot be used.
 */
VSIM_API int vsim_peek(uint32_t position, uint32_t address, uint8_t* out, uint32_t count);
VSIM_API int vsim_poke(uint32_t position, uint32_t address, const uint8_t* data, uint32_t count);

/* 1 while the board at position is open, 0 otherwise (never opened, closed, gone). */
VSIM_API int vsim_board_is_open(uint32_t position);

/*
 * Call recording, off at load. While on, every entry-point call is kept as a compact
 * record; vsim_calls formats them on demand, in the trace format, one call a line, each
 * ending in "\n". The text stays valid until the next vsim_calls, vsim_clear_calls,
 * vsim_reset or vsim_record. vsim_call_count answers the number of recorded calls.
 */
VSIM_API void vsim_record(int on);
VSIM_API const char* vsim_calls(void);
VSIM_API void vsim_clear_calls(void);
VSIM_API uint32_t vsim_call_count(void);

/*
 * Starts writing the trace to path, as VORNIQ_SIM_TRACE does at load, appended to what the
 * file already holds (a test that wants a fresh trace names a fresh file);
 * NULL or "" stops the trace. Answers 0, or non-zero when the file cannot be opened (the
 * reason goes to stderr and the trace is off).
 */
VSIM_API int vsim_trace_to(const char* path);

/* The chip table: vsim_chip_info fills *out for row index and answers 0, or non-zero past
   the last row. */
VSIM_API uint32_t vsim_chip_count(void);
VSIM_API int vsim_chip_info(uint32_t index, vsim_chip* out);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(vsim_detail) == 40, "vsim_detail fills a tDtail");
#else
_Static_assert(sizeof(vsim_detail) == 40, "vsim_detail fills a tDtail");
#endif

#endif /* VORNIQ_SIM_H */
