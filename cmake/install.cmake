# `cmake --install`: the library, its public headers, the CMake package
# (find_package(keyboard CONFIG), target keyboard::keyboard) with its version
# file, and a pkg-config file (pkg-config keyboard).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KEYBOARD_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/keyboard)

install(TARGETS keyboard EXPORT keyboard-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT keyboard-targets NAMESPACE keyboard:: FILE keyboard-targets.cmake
  DESTINATION ${KEYBOARD_CMAKE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/keyboard-config.cmake.in
  ${PROJECT_BINARY_DIR}/keyboard-config.cmake INSTALL_DESTINATION ${KEYBOARD_CMAKE_DIR})
# Before 1.0 a minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/keyboard-config-version.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/keyboard-config.cmake ${PROJECT_BINARY_DIR}/keyboard-config-version.cmake
  DESTINATION ${KEYBOARD_CMAKE_DIR})

# pkg-config: the prefix is found from the file's own place, so the install
# can be moved (and `cmake --install --prefix` chosen after configuring).
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  message(FATAL_ERROR "keyboard.pc needs CMAKE_INSTALL_LIBDIR relative to the install prefix")
endif()
file(RELATIVE_PATH KEYBOARD_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix/)
string(REGEX REPLACE "/$" "" KEYBOARD_PC_TO_PREFIX "${KEYBOARD_PC_TO_PREFIX}")
# What the library links goes in Libs, read off the target: the static
# library needs it, and it does no harm with the shared one.
set(KEYBOARD_PC_LIBS)
get_target_property(keyboard_links keyboard INTERFACE_LINK_LIBRARIES)
foreach(item IN LISTS keyboard_links)
  if(item STREQUAL "Threads::Threads")
    list(APPEND KEYBOARD_PC_LIBS ${CMAKE_THREAD_LIBS_INIT})
  elseif(item MATCHES "^-")
    list(APPEND KEYBOARD_PC_LIBS ${item})
  else()
    list(APPEND KEYBOARD_PC_LIBS -l${item})
  endif()
endforeach()
list(JOIN KEYBOARD_PC_LIBS " " KEYBOARD_PC_LIBS)
configure_file(${CMAKE_CURRENT_LIST_DIR}/keyboard.pc.in ${PROJECT_BINARY_DIR}/keyboard.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/keyboard.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
