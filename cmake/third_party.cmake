# Third-party code, each found as an installed CMake package first. Where
# there is none (the mingw-w64 cross build searches only its own sysroot),
# Debian's packaged sources are the fallback: GoogleTest's sources are built
# with our own toolchain, nlohmann-json's headers are copied into the build
# tree. Only what the enabled parts need is looked for.
if(KEYBOARD_BUILD_TESTS AND NOT TARGET GTest::gtest)
  set(KEYBOARD_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH
      "GoogleTest sources, built when no GTest package is found")
  find_package(GTest CONFIG QUIET)
  if(GTest_FOUND)
    message(STATUS "GoogleTest: package ${GTest_DIR}")
  elseif(EXISTS ${KEYBOARD_GTEST_SOURCE_DIR}/CMakeLists.txt)
    message(STATUS "GoogleTest: built from ${KEYBOARD_GTEST_SOURCE_DIR}")
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
    add_subdirectory(${KEYBOARD_GTEST_SOURCE_DIR} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  else()
    message(FATAL_ERROR "GoogleTest is needed for the tests and was not found: install its CMake package "
                        "(or add its prefix to CMAKE_PREFIX_PATH), set KEYBOARD_GTEST_SOURCE_DIR to its "
                        "sources, or configure with -DKEYBOARD_BUILD_TESTS=OFF.")
  endif()
endif()

# nlohmann_json_headers: what the tool links for JSON.
if(KEYBOARD_BUILD_APP AND NOT TARGET nlohmann_json_headers)
  set(KEYBOARD_NLOHMANN_JSON_INCLUDE_DIR /usr/include CACHE PATH
      "Folder holding nlohmann/json.hpp, used when no nlohmann_json package is found")
  add_library(nlohmann_json_headers INTERFACE)
  find_package(nlohmann_json 3 CONFIG QUIET)
  if(nlohmann_json_FOUND)
    message(STATUS "nlohmann-json: package ${nlohmann_json_DIR}")
    target_link_libraries(nlohmann_json_headers INTERFACE nlohmann_json::nlohmann_json)
  elseif(EXISTS ${KEYBOARD_NLOHMANN_JSON_INCLUDE_DIR}/nlohmann/json.hpp)
    # Copied, so that a cross build does not put the host's /usr/include on
    # its include path.
    message(STATUS "nlohmann-json: headers from ${KEYBOARD_NLOHMANN_JSON_INCLUDE_DIR}")
    file(COPY ${KEYBOARD_NLOHMANN_JSON_INCLUDE_DIR}/nlohmann DESTINATION ${PROJECT_BINARY_DIR}/third_party/include)
    target_include_directories(nlohmann_json_headers SYSTEM INTERFACE ${PROJECT_BINARY_DIR}/third_party/include)
  else()
    message(FATAL_ERROR "nlohmann-json is needed for the camera rotation tool and was not found: install its "
                        "CMake package (or add its prefix to CMAKE_PREFIX_PATH), set "
                        "KEYBOARD_NLOHMANN_JSON_INCLUDE_DIR to the folder holding nlohmann/json.hpp, or "
                        "configure with -DKEYBOARD_BUILD_APP=OFF.")
  endif()
endif()
