# Cross-build for 64-bit Windows with mingw-w64 (posix thread model, so that
# std::thread and std::mutex work), linked fully static so the executables run
# under Wine without the mingw runtime DLLs. Tests run through Wine by way of
# CMAKE_CROSSCOMPILING_EMULATOR (scripts/wine-run.sh).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KEYBOARD_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER   ${KEYBOARD_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KEYBOARD_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER  ${KEYBOARD_MINGW_TRIPLET}-windres)

# Search the mingw sysroot for libraries, headers and packages only; build
# tools (programs) still come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${KEYBOARD_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Wide-character Win32 API, Windows 7 as the oldest target.
set(CMAKE_C_FLAGS_INIT   "-DUNICODE -D_UNICODE -D_WIN32_WINNT=0x0601 -DWINVER=0x0601")
set(CMAKE_CXX_FLAGS_INIT "-DUNICODE -D_UNICODE -D_WIN32_WINNT=0x0601 -DWINVER=0x0601")

# A dynamically linked exe exits with status 53 and no message under Wine
# (libstdc++/libgcc/winpthread DLLs are not on Wine's path): link everything in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# Run Windows executables (tests, test discovery) under Wine. The wrapper uses
# the prefix prepared by scripts/wine-env.sh, or makes a throwaway one.
get_filename_component(KEYBOARD_SOURCE_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
# Started through bash so that it does not depend on the file mode.
set(CMAKE_CROSSCOMPILING_EMULATOR /bin/bash "${KEYBOARD_SOURCE_ROOT}/scripts/wine-run.sh")

# List GoogleTest cases when ctest starts (inside the prepared Wine prefix),
# not right after linking.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
