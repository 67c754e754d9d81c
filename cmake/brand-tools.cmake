# The brand programs of a cross build: src/brand as a project of its own for the build machine's
# compiler and cairo. Sets KESTRUNE_MAKE_MASTERS and KESTRUNE_MAKE_ICON; their target is
# kestrune_brand_tools.
find_program(KESTRUNE_HOST_CXX NAMES c++ g++ REQUIRED)
find_program(KESTRUNE_HOST_CC NAMES cc gcc REQUIRED)
include(ExternalProject)
set(_tools ${PROJECT_BINARY_DIR}/brand-tools)
ExternalProject_Add(kestrune_brand_tools
  SOURCE_DIR ${PROJECT_SOURCE_DIR}/src/brand
  BINARY_DIR ${_tools}
  CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=${KESTRUNE_HOST_CC}
             -DCMAKE_CXX_COMPILER=${KESTRUNE_HOST_CXX}
  INSTALL_COMMAND ""
  # Its own build tells whether the drawing changed.
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${_tools}/kestrune-make-icon ${_tools}/kestrune-make-masters)
set(KESTRUNE_MAKE_ICON ${_tools}/kestrune-make-icon)
set(KESTRUNE_MAKE_MASTERS ${_tools}/kestrune-make-masters)
