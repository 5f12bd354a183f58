# Lists the headers each of SOURCES takes in when __APPLE__ is defined, as on a
# Mac, with the definitions and include folders of the macOS backend's tests.
# Headers missing here (a Mac's own) are listed as they are named. Passes when
# no source takes a header of Apple's frameworks and every test of the
# backend takes the stand-in interfaces; and, to show that the listing would
# see them, when without KEYBOARD_DARWIN_STANDIN the backend's tests either
# take the frameworks or stop at the stand-in's own error.
#
#   cmake -DCOMPILER=c++ -DSTANDARD=-std=c++20 -DINCLUDES=a|b -DDEFINITIONS=X|Y=1
#         -DSOURCES=s.cpp|t.cpp -P apple_defined_includes.cmake

cmake_minimum_required(VERSION 3.25)

foreach(var COMPILER STANDARD INCLUDES DEFINITIONS SOURCES)
  string(REPLACE "|" ";" ${var} "${${var}}")
endforeach()

set(flags ${STANDARD} -M -MG -D__APPLE__=1)
foreach(dir IN LISTS INCLUDES)
  list(APPEND flags -I${dir})
endforeach()
set(with_standin)
set(without_standin)
foreach(definition IN LISTS DEFINITIONS)
  list(APPEND with_standin -D${definition})
  if(NOT definition STREQUAL "KEYBOARD_DARWIN_STANDIN")
    list(APPEND without_standin -D${definition})
  endif()
endforeach()
if(NOT "KEYBOARD_DARWIN_STANDIN" IN_LIST DEFINITIONS)
  message(FATAL_ERROR "The tests are not built with KEYBOARD_DARWIN_STANDIN: ${DEFINITIONS}")
endif()

set(apple_header "(ApplicationServices|Carbon|CoreFoundation|IOKit|AppKit|dispatch|objc)/[A-Za-z_]+\\.h")
set(failures 0)
foreach(source IN LISTS SOURCES)
  get_filename_component(name ${source} NAME)
  execute_process(COMMAND ${COMPILER} ${flags} ${with_standin} ${source}
                  RESULT_VARIABLE status OUTPUT_VARIABLE headers ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(SEND_ERROR "${name}: the includes could not be listed:\n${errors}")
    math(EXPR failures "${failures} + 1")
    continue()
  endif()
  string(REGEX MATCHALL "${apple_header}" taken "${headers}")
  if(taken)
    list(REMOVE_DUPLICATES taken)
    message(SEND_ERROR "${name} takes Apple's headers: ${taken}")
    math(EXPR failures "${failures} + 1")
  endif()
  if(NOT name MATCHES "^test_darwin_")
    message(STATUS "ok    ${name}: no Apple header")
    continue()
  endif()
  if(NOT headers MATCHES "backends/macos/standin/standin\\.hpp" OR NOT headers MATCHES "backends/macos/platform\\.hpp")
    message(SEND_ERROR "${name} does not take the stand-in interfaces:\n${headers}")
    math(EXPR failures "${failures} + 1")
  endif()

  # Without the switch the same listing sees the real frameworks.
  execute_process(COMMAND ${COMPILER} ${flags} ${without_standin} ${source}
                  RESULT_VARIABLE status OUTPUT_VARIABLE headers ERROR_VARIABLE errors)
  if(status EQUAL 0 AND NOT headers MATCHES "${apple_header}")
    message(SEND_ERROR "${name}: without KEYBOARD_DARWIN_STANDIN the listing shows no Apple header either")
    math(EXPR failures "${failures} + 1")
  elseif(NOT status EQUAL 0 AND NOT errors MATCHES "need KEYBOARD_DARWIN_STANDIN")
    message(SEND_ERROR "${name}: without KEYBOARD_DARWIN_STANDIN the listing failed otherwise:\n${errors}")
    math(EXPR failures "${failures} + 1")
  else()
    message(STATUS "ok    ${name}: the stand-in, and no Apple header (without the switch: not the stand-in)")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} failed")
endif()
