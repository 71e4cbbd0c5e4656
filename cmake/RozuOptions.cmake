# Build options shared by every target of the project.
option(ROZU_BUILD_TESTS "Build the test suite" ON)
option(ROZU_BUILD_BENCH "Build the benchmarks under bench/ (run them with scripts/bench)" OFF)
option(ROZU_WERROR "Treat compiler warnings as errors" OFF)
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
