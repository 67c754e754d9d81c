# Cross build for Windows x64 with mingw-w64 (posix thread model, so std::thread works).
# Executables are linked fully static and need only the system's own DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_host x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_host}-g++-posix)
set(CMAKE_RC_COMPILER ${_host}-windres)
set(CMAKE_AR ${_host}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${_host}-gcc-ranlib-posix CACHE FILEPATH "")

# The dependency prefix made by scripts/windows-deps (Tcl/Tk, curl, GoogleTest, JSON).
if(NOT KESTRUNE_WINDOWS_DEPS AND DEFINED ENV{KESTRUNE_WINDOWS_DEPS})
  set(KESTRUNE_WINDOWS_DEPS "$ENV{KESTRUNE_WINDOWS_DEPS}")
endif()
set(KESTRUNE_WINDOWS_DEPS "${KESTRUNE_WINDOWS_DEPS}" CACHE PATH "Prefix of the Windows dependency build")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KESTRUNE_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${_host})
if(KESTRUNE_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${KESTRUNE_WINDOWS_DEPS}")
  list(APPEND CMAKE_PREFIX_PATH "${KESTRUNE_WINDOWS_DEPS}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static archives only: nothing of the prefix is shipped as a DLL.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Windows 10 API level, and no min/max macros from windows.h (they break std::min).
set(CMAKE_C_FLAGS_INIT "-DNOMINMAX -D_WIN32_WINNT=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-DNOMINMAX -D_WIN32_WINNT=0x0A00")

# Test discovery and add_test run the cross-built executables through Wine.
find_program(KESTRUNE_WINE wine)
if(KESTRUNE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTRUNE_WINE})
endif()
