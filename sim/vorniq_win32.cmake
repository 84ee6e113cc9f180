# The board emulator on Windows: VORNIQ.DLL, exporting the six entry points under their
# decorated standard-call names ("_VORNIQ_BDSearch@4"), as a vendor's driver does, and the
# control functions. It is built into a folder of its own (emulator/), never beside the
# programs: a program finds it only through the demo folder or PATH.
set(QV_EMULATOR_DIR ${CMAKE_BINARY_DIR}/emulator CACHE INTERNAL "Folder of the emulator's VORNIQ.DLL")

# MinGW names a standard-call function "VORNIQ_BDSearch@4" on i686 and "VORNIQ_BDSearch" on
# x86_64. The DLL's module definition exports each under its decorated name
# ("_VORNIQ_BDSearch@4 = VORNIQ_BDSearch@4"), so that the export table is sorted by the
# names GetProcAddress looks for. The programs that link the DLL (the tests) get an import
# library of their own from dlltool, which maps the compiler's name to the decorated one
# ("VORNIQ_BDSearch@4 == _VORNIQ_BDSearch@4"); the linker's own would name the wrong symbol.
set(entries "BDSearch 4" "BDDetailInfo 8" "BDOpen 12" "BDClose 4" "IO_STATUS 20" "IO_STATUS2 24")
set(def "LIBRARY VORNIQ.DLL\nEXPORTS\n")
set(imports "LIBRARY VORNIQ.DLL\nEXPORTS\n")
foreach(entry IN LISTS entries)
  separate_arguments(parts UNIX_COMMAND "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 bytes)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(symbol "VORNIQ_${name}@${bytes}")
  else()
    set(symbol "VORNIQ_${name}")
  endif()
  string(APPEND def "  _VORNIQ_${name}@${bytes} = ${symbol}\n")
  string(APPEND imports "  ${symbol} == _VORNIQ_${name}@${bytes}\n")
endforeach()
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/vorniq_sim.h controls REGEX "^VSIM_API .*vsim_[a-z_]+\\(")
foreach(line IN LISTS controls)
  string(REGEX MATCH "vsim_[a-z_]+" control "${line}")
  string(APPEND def "  ${control}\n")
  string(APPEND imports "  ${control}\n")
endforeach()
file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/vorniq.def CONTENT "${def}")
file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/vorniq-import.def CONTENT "${imports}")

add_library(vorniq_dll SHARED
  call_log.cpp
  chip_table.cpp
  config_reader.cpp
  emulated_board.cpp
  emulator.cpp
  entry_points.cpp
  flash_chip.cpp
  flash_contents_win32.cpp
  mapping_guard_win32.cpp
  ${CMAKE_CURRENT_BINARY_DIR}/vorniq.def)
set_target_properties(vorniq_dll PROPERTIES
  PREFIX ""
  OUTPUT_NAME VORNIQ
  SUFFIX ".DLL"
  RUNTIME_OUTPUT_DIRECTORY ${QV_EMULATOR_DIR}
  ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
target_include_directories(vorniq_dll PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(vorniq_dll PRIVATE tomlplusplus::tomlplusplus)

find_program(QV_DLLTOOL ${QV_MINGW_TRIPLE}-dlltool REQUIRED)
set(import_library ${CMAKE_CURRENT_BINARY_DIR}/libvorniq-import.a)
add_custom_command(OUTPUT ${import_library}
  COMMAND ${QV_DLLTOOL} -d ${CMAKE_CURRENT_BINARY_DIR}/vorniq-import.def -D VORNIQ.DLL -l ${import_library}
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/vorniq-import.def
  VERBATIM)
add_custom_target(vorniq_import DEPENDS ${import_library} vorniq_dll)

# What the programs link: the declarations and the import library.
add_library(vorniq INTERFACE)
target_include_directories(vorniq INTERFACE ${PROJECT_SOURCE_DIR})
target_link_libraries(vorniq INTERFACE ${import_library})
add_dependencies(vorniq vorniq_import)
