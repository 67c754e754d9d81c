# Shared build settings: warnings, dependency lookup and the platform family.
if(WIN32)
  set(KESTRUNE_FAMILY windows)
else()
  set(KESTRUNE_FAMILY macos)
endif()

add_library(kestrune_options INTERFACE)
target_compile_options(kestrune_options INTERFACE
  $<$<CXX_COMPILER_ID:GNU,Clang>:-Wall -Wextra -Wno-unused-parameter>
  # A designated initializer that leaves out members means their defaults, as C++20 intends.
  $<$<CXX_COMPILER_ID:GNU,Clang>:-Wno-missing-field-initializers>)
# On the development platform every function and object gets a section of its own, so that the
# executables' links leave out what they never reach (kestrune_lean_link).
if(NOT WIN32 AND NOT APPLE)
  target_compile_options(kestrune_options INTERFACE -ffunction-sections -fdata-sections)
endif()
# The Windows executables keep no path of the build machine: source file names (assertions, the
# JSON library's) are recorded relative to the tree.
if(WIN32)
  target_compile_options(kestrune_options INTERFACE -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)
endif()
target_compile_definitions(kestrune_options INTERFACE
  KESTRUNE_DEV_PLATFORM=$<BOOL:${KESTRUNE_DEV_PLATFORM}>
  KESTRUNE_PACKAGED=$<BOOL:${KESTRUNE_PACKAGED}>
  KESTRUNE_VERSION_TEXT="${PROJECT_VERSION}"
  KESTRUNE_OFFICIAL_ORIGIN="${KESTRUNE_OFFICIAL_ORIGIN}"
  KESTRUNE_ECHO_HOST="${KESTRUNE_ECHO_HOST}"
  KESTRUNE_SPEED_HOST="${KESTRUNE_SPEED_HOST}"
  KESTRUNE_TEST_CA_FILE="${KESTRUNE_TEST_CA_FILE}"
  KESTRUNE_APP_USER_MODEL_ID="${KESTRUNE_APP_USER_MODEL_ID}"
  KESTRUNE_MACOS_BUNDLE_ID="${KESTRUNE_MACOS_BUNDLE_ID}")

find_package(Threads REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
# The development platform links its own HTTP-only libcurl (scripts/linux-deps) when one is given;
# the Windows build finds its own in the dependency prefix.
set(KESTRUNE_CURL_PREFIX "" CACHE PATH "Prefix of a static libcurl from scripts/linux-deps")
if(KESTRUNE_CURL_PREFIX AND NOT WIN32)
  # With it, the static OpenSSL beside it (its configuration sets OPENSSL_ROOT_DIR): the shared
  # libcrypto is mapped whole into every process for the little of it a client uses (about 1 MiB
  # of the guard's resident memory). A new prefix (its sources or flags changed) replaces the
  # libraries this folder found in another one.
  foreach(_var CURL_DIR OPENSSL_INCLUDE_DIR OPENSSL_CRYPTO_LIBRARY OPENSSL_SSL_LIBRARY)
    string(FIND "${${_var}}" "${KESTRUNE_CURL_PREFIX}/" _at)
    if(NOT _at EQUAL 0)
      unset(${_var} CACHE)
    endif()
  endforeach()
  find_package(CURL REQUIRED CONFIG PATHS ${KESTRUNE_CURL_PREFIX} NO_DEFAULT_PATH)
else()
  find_package(CURL REQUIRED)
endif()
find_package(PkgConfig REQUIRED)
if(NOT WIN32)
  find_package(OpenSSL REQUIRED)
endif()

# Sources of a folder, picked up again when files are added.
function(kestrune_sources out)
  file(GLOB _files CONFIGURE_DEPENDS ${ARGN})
  set(${out} ${_files} PARENT_SCOPE)
endfunction()

# Precompiled headers: the JSON library and the test framework dominate compile time. The Windows
# cross build keeps plain compiles (its sources set macros before the system headers).
option(KESTRUNE_PCH "Precompile the heaviest headers" ON)
set(KESTRUNE_PCH_COMMON <nlohmann/json.hpp> <string> <string_view> <vector> <map> <memory> <mutex>
    <optional> <functional> <chrono> <thread> <filesystem>)
function(kestrune_precompile target)
  if(KESTRUNE_PCH AND NOT WIN32)
    target_precompile_headers(${target} PRIVATE ${KESTRUNE_PCH_COMMON} ${ARGN})
  endif()
endfunction()
function(kestrune_precompile_reuse target from)
  if(KESTRUNE_PCH AND NOT WIN32)
    target_precompile_headers(${target} REUSE_FROM ${from})
  endif()
endfunction()
