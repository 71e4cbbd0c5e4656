include(GoogleTest)

# rozu_add_gtest(<name> [QT] SOURCES <files...> [LIBS <targets...>]
#                [LABELS <labels...>] [TIMEOUT <seconds>])
#
# Builds one GoogleTest executable and registers each of its test cases with
# CTest on its own, with a timeout, so that one hanging case cannot stall the
# suite and a failure names the case. QT gives the test a QApplication on the
# offscreen platform.
function(rozu_add_gtest name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "QT" "TIMEOUT" "SOURCES;LIBS;LABELS")
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "rozu_add_gtest(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "rozu_add_gtest(${name}): SOURCES is required")
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 60)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  rozu_target_defaults(${name})
  if(ARG_QT)
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} rozu_qt_test_main Qt6::Test GTest::gtest
                                          GTest::gmock)
    set(properties ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  else()
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
    set(properties "")
  endif()
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  if("tsan" IN_LIST ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY ROZU_TSAN_TARGETS ${name})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${properties})
endfunction()

# The test executables that also run under ThreadSanitizer, built together by
# the target "tsan_tests". Call once, after every test has been added.
function(rozu_add_tsan_target)
  get_property(targets GLOBAL PROPERTY ROZU_TSAN_TARGETS)
  add_custom_target(tsan_tests)
  if(targets)
    add_dependencies(tsan_tests ${targets})
  endif()
endfunction()
