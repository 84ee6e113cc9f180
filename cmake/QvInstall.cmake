# Installation and the Debian package (cmake --install, cpack -G DEB).
#
# The tree under the prefix (<ma> is the multiarch folder, e.g. x86_64-linux-gnu):
#   bin/qvflash                                   the tool
#   lib/<ma>/qvflash/libvorniq.so                 the driver library: the board emulator
#   include/vorniq.h                              the driver interface, for driver writers
#   share/applications/qvflash.desktop            the desktop entry
#   share/icons/hicolor/NxN/apps/qvflash.png      the icon at 16, 32 and 48 pixels
#   share/man/man1/qvflash.1.gz                   the manual page
#   share/doc/qvflash/                            README, driver guide, emulator guide,
#                                                 copyright, changelog.Debian.gz
#   share/lintian/overrides/qvflash               lintian's overrides, each with its reason
#
# The driver library lives in the package's private library folder: not in bin/, which
# is for programs, and not on the loader's search path, where it would be offered to
# every program. Each program finds it through its run path, $ORIGIN/../lib/<ma>/qvflash:
# relative to the executable, so the tree works wherever it is unpacked (a scratch root,
# /opt, /usr/local) without touching the loader's configuration. The kernel layer reads
# the loader's search list (LD_LIBRARY_PATH, then the run path, then the system folders),
# so a driver on LD_LIBRARY_PATH is tried before the emulator, and a libvorniq.so in the
# system folders after it. docs/driver-guide.md says how a driver for real boards takes
# the emulator's place.
#
# Every program the package ships is one line of each kind, at the end of this file:
#   qv_install_program(<target>)                  bin/<target>, with the run path above
#   qv_install_manual(<page>)                     the page (source path, section from its
#                                                 extension) gzipped into share/man/manN
#   qv_install_completions(<target>)              the bash, zsh and fish completions that
#                                                 <target> prints (--completion=SHELL)
# A second executable, for example qvflash-cli from cli/, is three lines there:
#   qv_install_program(qvflash-cli)
#   qv_install_manual(packaging/qvflash-cli.1)
#   qv_install_completions(qvflash-cli)
# (its target must exist by then: add_subdirectory(cli) comes before this file is
# included). The package test reads what they install from packaging/manifest.txt in the
# build folder, and lintian checks the package, so nothing more is needed for either.
include_guard(GLOBAL)
include(GNUInstallDirs)

# Installing and packaging take what the build made; they do not build it first. The
# package test runs cpack beside the other tests, and a build started there would
# relink binaries that other tests are running. Build, then install or package:
#   cmake --build build && cpack --config build/CPackConfig.cmake -B build/package
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

option(QV_INSTALL_EMULATOR
  "Install the board emulator as the driver library (OFF for sites whose real driver comes from elsewhere)"
  ON)
set(QV_PACKAGE_MAINTAINER "Qv flash writer developers <qvflash-dev@example.org>"
  CACHE STRING "Maintainer field of the Debian package")

if(CMAKE_LIBRARY_ARCHITECTURE)
  set(QV_INSTALL_PRIVATEDIR lib/${CMAKE_LIBRARY_ARCHITECTURE}/qvflash)
else()
  set(QV_INSTALL_PRIVATEDIR ${CMAKE_INSTALL_LIBDIR}/qvflash)
endif()
file(RELATIVE_PATH _qv_bin_to_private /${CMAKE_INSTALL_BINDIR} /${QV_INSTALL_PRIVATEDIR})
set(QV_INSTALL_RUNPATH "$ORIGIN/${_qv_bin_to_private}")

# What the functions below install, as "<kind> <path under the prefix>" lines, written
# to packaging/manifest.txt once the whole project has been read.
set_property(GLOBAL PROPERTY QV_MANIFEST "runpath ${QV_INSTALL_RUNPATH}")
function(_qv_manifest kind path)
  set_property(GLOBAL APPEND PROPERTY QV_MANIFEST "${kind} ${path}")
endfunction()
function(_qv_write_manifest)
  get_property(lines GLOBAL PROPERTY QV_MANIFEST)
  list(JOIN lines "\n" text)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/packaging/manifest.txt CONTENT "${text}\n")
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _qv_write_manifest)

function(qv_install_program target)
  # The build tree's binaries find the emulator beside themselves; the run path is for
  # the installed ones. They are linked with it already: otherwise CMake pads the build
  # tree's empty run path with colons to leave room for it, and each empty entry makes
  # the loader search the working directory for the libraries (an empty libcrypto.so.3
  # there stopped qvflash-cli from starting).
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${QV_INSTALL_RUNPATH}"
    BUILD_WITH_INSTALL_RPATH ON)
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  _qv_manifest(program ${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${target}>)
endfunction()

# Debian ships manual pages compressed; gzip -n leaves the name and the time out, so the
# same page gives the same bytes.
function(qv_install_manual page)
  cmake_path(ABSOLUTE_PATH page BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE source)
  cmake_path(GET source FILENAME name)
  cmake_path(GET source EXTENSION LAST_ONLY extension)
  string(SUBSTRING "${extension}" 1 1 section)
  if(NOT section MATCHES "^[1-9]$")
    message(FATAL_ERROR "qv_install_manual: ${page} has no section number as its extension")
  endif()
  set(packed ${CMAKE_BINARY_DIR}/packaging/man/${name}.gz)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging/man)
  add_custom_command(OUTPUT ${packed}
    COMMAND sh -c "gzip -9nc \"$1\" >\"$2\"" sh ${source} ${packed}
    DEPENDS ${source}
    COMMENT "Compressing the manual page ${name}"
    VERBATIM)
  string(MAKE_C_IDENTIFIER "qv_manual_${name}" target)
  add_custom_target(${target} ALL DEPENDS ${packed})
  install(FILES ${packed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  _qv_manifest(manual ${CMAKE_INSTALL_MANDIR}/man${section}/${name}.gz)
endfunction()

# The program prints its own completions from its command table (--completion=SHELL), so
# that they are made at build time and never fall behind its commands and options.
function(qv_install_completions target)
  set(out ${CMAKE_BINARY_DIR}/completions)
  set(bash ${out}/${target})
  set(zsh ${out}/_${target})
  set(fish ${out}/${target}.fish)
  add_custom_command(OUTPUT ${bash} ${zsh} ${fish}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND sh -c [["$1" --completion=bash >"$2" && "$1" --completion=zsh >"$3" && "$1" --completion=fish >"$4"]]
            sh $<TARGET_FILE:${target}> ${bash} ${zsh} ${fish}
    DEPENDS ${target}
    COMMENT "Printing the shell completions of ${target}"
    VERBATIM)
  add_custom_target(${target}-completions ALL DEPENDS ${bash} ${zsh} ${fish})
  install(FILES ${bash} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
  install(FILES ${zsh} DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
  install(FILES ${fish} DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
  _qv_manifest(completion ${CMAKE_INSTALL_DATADIR}/bash-completion/completions/${target})
  _qv_manifest(completion ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions/_${target})
  _qv_manifest(completion ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d/${target}.fish)
endfunction()

add_subdirectory(packaging)

if(QV_INSTALL_EMULATOR)
  # No name link: the tool asks for libvorniq.so itself, and the library has no version.
  install(TARGETS vorniq LIBRARY DESTINATION ${QV_INSTALL_PRIVATEDIR} NAMELINK_SKIP)
  _qv_manifest(library ${QV_INSTALL_PRIVATEDIR}/$<TARGET_FILE_NAME:vorniq>)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/board/vorniq.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The emulator's own guide may not be written yet in every checkout; the rest is.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/driver-guide.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/sim/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
  RENAME emulator.md OPTIONAL)
if(EXISTS ${PROJECT_SOURCE_DIR}/docs/window.png)
  # The README shows it by this relative path.
  install(FILES ${PROJECT_SOURCE_DIR}/docs/window.png DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
endif()

# What every Debian package carries in its documentation folder: the copyright file,
# and the package's changelog, compressed (its version and maintainer are the package's
# own, filled in here so they cannot drift apart).
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(QV_DEBIAN_VERSION ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.Debian.in
  ${CMAKE_BINARY_DIR}/packaging/changelog.Debian @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz
  COMMAND gzip -9nkf ${CMAKE_BINARY_DIR}/packaging/changelog.Debian
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.Debian
  COMMENT "Compressing the package's changelog"
  VERBATIM)
add_custom_target(qv_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright
  ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
# What lintian is told to accept, each with its reason written above it in the file.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME qvflash)

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qvflash)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Qv flash writer developers")
set(CPACK_PACKAGE_CONTACT ${QV_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "flash memory writer for Qv boards")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QV_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The long description, after the summary line; CPack indents it as the control file
# wants.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The Qv flash writer is a desktop tool with one window that replaces the
logic image in the byte-wide flash memory of up to four Qv boards: pick a
board, load a raw image file, then compare, erase, program and verify the
flash, or run all of it in one go, with a progress bar and a message log.
.
The boards are reached through a board driver library loaded at start-up.
This package installs a board emulator in its place, so the tool runs
without hardware; a driver for real boards replaces it.")
# The dependencies are what the binaries link (Qt 6 Widgets and Gui, toml++, Nettle, zlib,
# liblzma and libzstd for compressed images, the C and C++ libraries), found by
# dpkg-shlibdeps with their minimal versions.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# The programs, one line of each kind per program (see the top of this file).
qv_install_program(qvflash)
qv_install_manual(packaging/qvflash.1)
qv_install_program(qvflash-cli)
qv_install_manual(packaging/qvflash-cli.1)
qv_install_completions(qvflash-cli)
