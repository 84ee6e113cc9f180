# The Ansible collection qvflash.station (ansible/) as the tarball that
# `ansible-galaxy collection install` takes, made with the build when ansible-galaxy is
# there: build/ansible/qvflash-station-<version>.tar.gz.
find_program(QV_ANSIBLE_GALAXY ansible-galaxy)
set(QV_COLLECTION_DIR ${PROJECT_SOURCE_DIR}/ansible)
file(STRINGS ${QV_COLLECTION_DIR}/galaxy.yml qv_collection_version REGEX "^version:")
string(REGEX REPLACE "^version:[ ]*" "" QV_COLLECTION_VERSION "${qv_collection_version}")
if(NOT QV_ANSIBLE_GALAXY)
  message(WARNING "ansible-galaxy missing (Debian package ansible-core): the collection's tarball is not made")
  return()
endif()
# What goes into the tarball; the tests stay out of it (galaxy.yml's build_ignore).
file(GLOB_RECURSE qv_collection_files CONFIGURE_DEPENDS
  ${QV_COLLECTION_DIR}/galaxy.yml ${QV_COLLECTION_DIR}/README.md
  ${QV_COLLECTION_DIR}/meta/*.yml ${QV_COLLECTION_DIR}/plugins/*.py)
set(QV_COLLECTION_TARBALL
  ${CMAKE_BINARY_DIR}/ansible/qvflash-station-${QV_COLLECTION_VERSION}.tar.gz)
add_custom_command(OUTPUT ${QV_COLLECTION_TARBALL}
  COMMAND ${QV_ANSIBLE_GALAXY} collection build ${QV_COLLECTION_DIR}
    --output-path ${CMAKE_BINARY_DIR}/ansible --force
  DEPENDS ${qv_collection_files}
  COMMENT "Building the Ansible collection qvflash.station"
  VERBATIM)
add_custom_target(ansible-collection ALL DEPENDS ${QV_COLLECTION_TARBALL})
