include(GoogleTest)

# qv_add_test(<name> SOURCES <files...> LIBS <targets...> [QT])
# One GoogleTest executable, registered with CTest test by test. QT marks a suite
# that creates widgets: it gets a QApplication and CTest runs it on Qt's offscreen
# platform.
function(qv_add_test name)
  cmake_parse_arguments(ARG "QT" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  if(ARG_QT)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} qv_test_qtmain)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  else()
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
    if(WIN32)
      # Listed when ctest runs, under wine: the build itself needs no wine.
      gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 DISCOVERY_MODE PRE_TEST)
    else()
      gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
    endif()
  endif()
endfunction()

# qv_add_x_test(<name> COMMAND <command> [args...])
# A test that needs an X server (the real binary on a display, as a user starts it). Its
# command runs under tools/with-xvfb.sh, which starts an Xvfb of its own on a display
# number the server chooses, so that such tests can run at the same time without racing
# for one number. Set further properties with set_tests_properties(<name> ...).
# Without Xvfb or xauth the test is left out with a warning; QV_X_TESTS says whether
# they can be added.
find_program(QV_XVFB Xvfb)
find_program(QV_XAUTH xauth)
if(QV_XVFB AND QV_XAUTH)
  set(QV_X_TESTS ON)
else()
  set(QV_X_TESTS OFF)
endif()
function(qv_add_x_test name)
  cmake_parse_arguments(ARG "" "" "COMMAND" ${ARGN})
  if(NOT QV_X_TESTS)
    message(WARNING "Xvfb or xauth missing (Debian packages xvfb, xauth): ${name} left out")
    return()
  endif()
  add_test(NAME ${name} COMMAND bash ${PROJECT_SOURCE_DIR}/tools/with-xvfb.sh ${ARG_COMMAND})
endfunction()
