# Installation and the Debian package (cmake --install, cpack -G DEB).
#
# The tree under the prefix:
#   bin/qvflash                                   the tool
#   bin/libvorniq.so                              the driver library: the board emulator
#   include/vorniq.h                              the driver interface, for driver writers
#   share/applications/qvflash.desktop            the desktop entry
#   share/icons/hicolor/NxN/apps/qvflash.png      the icon at 16, 32 and 48 pixels
#   share/man/man1/qvflash.1                      the manual page
#   share/doc/qvflash/                            README, driver guide, emulator guide
#
# The driver library sits beside the executable rather than in the library folder: the
# tool looks beside itself first, so the package works wherever it is unpacked (a scratch
# root, /opt, a prefix the loader has never heard of) without touching the loader's
# configuration, and the emulator cannot be shadowed by another libvorniq.so on the
# system path. docs/driver-guide.md says how a driver for real boards takes its place.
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

add_subdirectory(packaging)

install(TARGETS qvflash RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(QV_INSTALL_EMULATOR)
  # A shared library installs as LIBRARY; it goes to bin/ on purpose (see above).
  install(TARGETS vorniq LIBRARY DESTINATION ${CMAKE_INSTALL_BINDIR} NAMELINK_SKIP)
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
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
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
# The dependencies are what the binaries link (Qt 6 Widgets and Gui, toml++, the C and
# C++ libraries), found by dpkg-shlibdeps with their minimal versions.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
