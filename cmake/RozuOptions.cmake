# Build options shared by every target of the project.
option(ROZU_BUILD_TESTS "Build the test suite" ON)
option(ROZU_BUILD_BENCH "Build the benchmarks under bench/ (run them with scripts/bench)" OFF)
option(ROZU_WERROR "Treat compiler warnings as errors" OFF)
option(ROZU_BUILD_FUZZ
       "Build only the libFuzzer targets under fuzz/ (clang 16 or later; run them with scripts/fuzz)"
       OFF)
set(ROZU_SANITIZE "" CACHE STRING
    "Sanitizers for every target: empty, 'address,undefined' or 'thread'")

# Applied to every target of ours through rozu_target_defaults().
function(rozu_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
                                           -Wnon-virtual-dtor -Wold-style-cast)
  if(ROZU_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

if(ROZU_SANITIZE)
  # Sanitizers go on every object of the project, libraries and tests alike, so
  # that a fault in a library is caught while a test drives it. Any report ends
  # the process: a sanitizer finding is a failed test, never a warning.
  add_compile_options(-fsanitize=${ROZU_SANITIZE} -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${ROZU_SANITIZE})
  if(ROZU_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=all)
  endif()
endif()

if(ROZU_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "ROZU_BUILD_FUZZ needs clang 16 or later (CMAKE_CXX_COMPILER=clang++-16): "
                        "libFuzzer is a clang feature, and clang 14 cannot compile std::expected")
  endif()
  if(ROZU_SANITIZE)
    message(FATAL_ERROR "ROZU_BUILD_FUZZ brings its own sanitizers; leave ROZU_SANITIZE empty")
  endif()
  # A fuzz build holds the fuzz targets and the libraries they exercise,
  # nothing else: no tests, no benchmarks, no Qt.
  set(ROZU_BUILD_TESTS OFF)
  set(ROZU_BUILD_BENCH OFF)
  # Coverage feedback and the sanitizers go on every object, so that the
  # libraries under test guide the fuzzer and a fault inside them is caught
  # where it happens. The fuzz targets add the fuzzer's main at link time.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined)
  # libstdc++ 12 offers std::expected only when __cpp_concepts is at least
  # 202002L. Clang 16 implements what <expected> needs of C++20 concepts
  # (conditionally trivial special members), but still announces 201907L, so
  # the announcement is corrected by hand. Clang 14 lacks those members, and
  # this does not help it.
  add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined)
endif()

# Fails the configure step when one of the given targets links Qt, directly or
# through another target of ours.
function(rozu_check_qt_free)
  foreach(target IN LISTS ARGN)
    set(pending ${target})
    set(seen "")
    while(pending)
      list(POP_FRONT pending current)
      if(current IN_LIST seen)
        continue()
      endif()
      list(APPEND seen ${current})
      if(current MATCHES "^Qt[0-9]*::")
        message(FATAL_ERROR "${target} must not depend on Qt, but links ${current}")
      endif()
      if(TARGET ${current})
        get_target_property(aliased ${current} ALIASED_TARGET)
        if(aliased)
          list(APPEND pending ${aliased})
        endif()
        get_target_property(imported ${current} IMPORTED)
        if(NOT imported)
          get_target_property(libs ${current} LINK_LIBRARIES)
          if(libs)
            list(APPEND pending ${libs})
          endif()
          get_target_property(ilibs ${current} INTERFACE_LINK_LIBRARIES)
          if(ilibs)
            list(APPEND pending ${ilibs})
          endif()
        endif()
      endif()
    endwhile()
  endforeach()
endfunction()
