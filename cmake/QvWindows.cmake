# What the Windows build takes from Debian: header-only libraries through a folder that
# holds just their headers (the whole of /usr/include would bring glibc's headers in, and
# Debian's toml++ CMake package names the Linux library), and GoogleTest from its sources.

set(QV_WIN_HEADERS ${CMAKE_BINARY_DIR}/third-party-include)
file(MAKE_DIRECTORY ${QV_WIN_HEADERS})
foreach(folder toml++ nlohmann CLI)
  if(EXISTS /usr/include/${folder} AND NOT EXISTS ${QV_WIN_HEADERS}/${folder})
    file(CREATE_LINK /usr/include/${folder} ${QV_WIN_HEADERS}/${folder} SYMBOLIC)
  endif()
endforeach()

if(NOT EXISTS ${QV_WIN_HEADERS}/toml++/toml.h)
  message(FATAL_ERROR "toml++ headers missing (Debian package libtomlplusplus-dev)")
endif()
add_library(tomlplusplus::tomlplusplus INTERFACE IMPORTED)
set_target_properties(tomlplusplus::tomlplusplus PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${QV_WIN_HEADERS}
  INTERFACE_COMPILE_DEFINITIONS TOML_HEADER_ONLY=1)
if(EXISTS ${QV_WIN_HEADERS}/nlohmann/json.hpp)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${QV_WIN_HEADERS})
endif()
if(EXISTS ${QV_WIN_HEADERS}/CLI/CLI.hpp)
  add_library(CLI11::CLI11 INTERFACE IMPORTED)
  set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${QV_WIN_HEADERS})
endif()

# GoogleTest built with the MinGW compiler from Debian's sources (package googletest).
macro(qv_windows_googletest)
  set(QV_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources")
  if(NOT EXISTS ${QV_GTEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest's sources missing in ${QV_GTEST_SOURCE} (Debian package googletest)")
  endif()
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${QV_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # Its own code is not held to our warnings.
  target_compile_options(gtest PRIVATE -w)
  target_compile_options(gtest_main PRIVATE -w)
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
endmacro()

# qv_windows_driver_def(<file> <bits> [OMIT <n>])
# A module definition that exports a driver's six entry points under their decorated
# standard-call names, as a vendor's VORNIQ.DLL does, from MinGW's names for a <bits>-bit
# build (32: "VORNIQ_BDSearch@4", 64: "VORNIQ_BDSearch"). OMIT n (1 to 6) leaves the n-th
# out, for the tests of an incomplete driver.
function(qv_windows_driver_def file bits)
  cmake_parse_arguments(ARG "" "OMIT" "" ${ARGN})
  set(def "LIBRARY VORNIQ.DLL\nEXPORTS\n")
  set(index 0)
  foreach(entry "BDSearch 4" "BDDetailInfo 8" "BDOpen 12" "BDClose 4" "IO_STATUS 20" "IO_STATUS2 24")
    math(EXPR index "${index} + 1")
    if(ARG_OMIT AND index EQUAL ARG_OMIT)
      continue()
    endif()
    separate_arguments(parts UNIX_COMMAND "${entry}")
    list(GET parts 0 name)
    list(GET parts 1 bytes)
    if(bits EQUAL 32)
      string(APPEND def "  _VORNIQ_${name}@${bytes} = VORNIQ_${name}@${bytes}\n")
    else()
      string(APPEND def "  _VORNIQ_${name}@${bytes} = VORNIQ_${name}\n")
    endif()
  endforeach()
  file(WRITE ${file} "${def}")
endfunction()

# qv_windows_demo(<program target>)
# The demo folder (demo/): its own copy of the program beside the emulator's VORNIQ.DLL, so
# that the emulator is used only when the operator starts that copy. bin/ holds no
# VORNIQ.DLL: the program there, like an installed one, finds the vendor's driver.
function(qv_windows_demo program)
  set(demo ${CMAKE_BINARY_DIR}/demo)
  add_custom_command(TARGET ${program} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${demo}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${program}> ${demo}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:vorniq_dll> ${demo}
    VERBATIM)
  add_dependencies(${program} vorniq_dll)
endfunction()
