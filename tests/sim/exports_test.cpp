// The library's face to the tool: exactly the six entry points and the control functions,
// and one loaded library whether it is linked or loaded by name.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "sim_fixture.h"

namespace {

// The names the library's dynamic symbol table defines, read from the file itself.
std::vector<std::string> exported_names(const char* file) {
  std::vector<std::string> names;
  int fd = ::open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return names;
  struct stat status {};
  ::fstat(fd, &status);
  size_t size = static_cast<size_t>(status.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return names;
  const auto* bytes = static_cast<const uint8_t*>(map);
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(bytes);
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(bytes + header->e_shoff);
  for (int index = 0; index < header->e_shnum; ++index) {
    if (sections[index].sh_type != SHT_DYNSYM) continue;
    const Elf64_Shdr& table = sections[index];
    const char* strings = reinterpret_cast<const char*>(bytes + sections[table.sh_link].sh_offset);
    const auto* symbols = reinterpret_cast<const Elf64_Sym*>(bytes + table.sh_offset);
    for (size_t symbol = 0; symbol < table.sh_size / sizeof(Elf64_Sym); ++symbol) {
      const Elf64_Sym& entry = symbols[symbol];
      bool global = ELF64_ST_BIND(entry.st_info) != STB_LOCAL;
      if (entry.st_shndx != SHN_UNDEF && global && entry.st_name != 0) {
        names.emplace_back(strings + entry.st_name);
      }
    }
  }
  ::munmap(map, size);
  std::sort(names.begin(), names.end());
  return names;
}

using sim_exports = SimTest;

TEST_F(sim_exports, the_library_exports_the_entry_points_and_the_control_functions_only) {
  std::vector<std::string> expected = {
      "VORNIQ_BDClose",   "VORNIQ_BDDetailInfo", "VORNIQ_BDOpen",      "VORNIQ_BDSearch",
      "VORNIQ_IO_STATUS", "VORNIQ_IO_STATUS2",   "vsim_board_is_open", "vsim_call_count",
      "vsim_calls",       "vsim_chip_count",     "vsim_chip_info",     "vsim_clear_calls",
      "vsim_configure",   "vsim_configure_file", "vsim_last_error",    "vsim_peek",
      "vsim_poke",        "vsim_record",         "vsim_reset",         "vsim_trace_to"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(exported_names(VSIM_LIBRARY_FILE), expected);
}

// The tool loads the library by file name; a test that links it must then share the
// boards with the tool.
TEST_F(sim_exports, loading_the_file_gives_the_linked_library) {
  void* library = ::dlopen(VSIM_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << ::dlerror();
  auto io_status = reinterpret_cast<PFN_VORNIQ_IO_STATUS>(::dlsym(library, "VORNIQ_IO_STATUS"));
  auto open = reinterpret_cast<PFN_VORNIQ_BDOpen>(::dlsym(library, "VORNIQ_BDOpen"));
  EXPECT_EQ(io_status, &VORNIQ_IO_STATUS);
  EXPECT_EQ(::dlsym(library, "_ZN4vsim11g_fast_readE"), nullptr) << "internals stay hidden";
  configure("[[board]]\n");
  ASSERT_NE(open, nullptr);
  ASSERT_EQ(open(0, 3, 1), BD_OK);
  poke(0x10, 0x77);
  EXPECT_EQ(io_status(0, IO_READ, 0, 0x10, 0), 0x77);
  ::dlclose(library);
  EXPECT_EQ(vsim_board_is_open(0), 1) << "still loaded: the test links it";
}

}  // namespace
