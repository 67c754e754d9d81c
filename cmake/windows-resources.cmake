# The Windows executables' own resources: a version resource, the brand mark's icon and a
# manifest, compiled from templates in src/app/resources. The icon file is drawn at build time
# by a program of the build machine (src/brand) from the brand mark's own drawing code.

# The icon, and the installer's side picture (scripts/package-windows takes both from here).
# Cached, so that the tests' programs with the client's resources find them too.
set(KESTRUNE_ICON_FILE ${PROJECT_BINARY_DIR}/resources/Kestrune.ico CACHE INTERNAL "The executables' icon file")
set(_side ${PROJECT_BINARY_DIR}/resources/installer-side.bmp)
add_custom_command(OUTPUT ${KESTRUNE_ICON_FILE} ${_side}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/resources
  COMMAND ${KESTRUNE_MAKE_ICON} ${KESTRUNE_ICON_FILE} ${_side}
  DEPENDS kestrune_brand_tools ${KESTRUNE_MAKE_ICON}
  COMMENT "Drawing Kestrune.ico")

# The tray's icons for a connection being made and for none; connected, it shows the mark itself.
set(_tray_icons "")
foreach(_state connecting disconnected)
  set(_ico ${PROJECT_BINARY_DIR}/resources/Kestrune-${_state}.ico)
  add_custom_command(OUTPUT ${_ico}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/resources
    COMMAND ${KESTRUNE_MAKE_ICON} --state ${_state} ${_ico}
    DEPENDS kestrune_brand_tools ${KESTRUNE_MAKE_ICON}
    COMMENT "Drawing the tray's ${_state} icon")
  list(APPEND _tray_icons ${_ico})
endforeach()
set(KESTRUNE_TRAY_ICONS ${_tray_icons} CACHE INTERNAL "The tray's icon files other than the mark")

# What Tk loads from its executable by name (the indicator bitmap, the X cursors), kept from
# its sources by scripts/windows-deps; the rest of the toolkit's own resources stays out.
find_path(KESTRUNE_TK_RESOURCES tk-resources.rc PATH_SUFFIXES share/tk-resources REQUIRED)

# kestrune_windows_resources(target file-name assembly-name [TK])
# TK: the client, which also carries what the toolkit loads and the tray's icons.
function(kestrune_windows_resources target file assembly)
  set(_dir ${PROJECT_BINARY_DIR}/resources)
  set(KESTRUNE_RC_FILE ${file})
  get_filename_component(KESTRUNE_RC_NAME ${file} NAME_WE)
  set(KESTRUNE_RC_ASSEMBLY ${assembly})
  set(KESTRUNE_RC_ICON ${KESTRUNE_ICON_FILE})
  set(KESTRUNE_RC_MANIFEST ${_dir}/${KESTRUNE_RC_NAME}.manifest)
  set(KESTRUNE_RC_EXTRA "")
  set(_depends ${KESTRUNE_ICON_FILE})
  if(ARGN STREQUAL "TK")
    list(GET KESTRUNE_TRAY_ICONS 0 _connecting)
    list(GET KESTRUNE_TRAY_ICONS 1 _disconnected)
    # Named after "tk", which sorts first, so the mark stays the group Explorer shows.
    string(JOIN "\n" KESTRUNE_RC_EXTRA
      "// The tray's icons other than the mark (platform/windows/tray_win32.cpp loads them by name)."
      "tray_connecting ICON \"${_connecting}\""
      "tray_disconnected ICON \"${_disconnected}\""
      "#include \"tk-resources.rc\"")
    file(GLOB _tk ${KESTRUNE_TK_RESOURCES}/*)
    list(APPEND _depends ${_tk} ${KESTRUNE_TRAY_ICONS})
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/src/app/resources/executable.rc.in ${_dir}/${KESTRUNE_RC_NAME}.rc @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/src/app/resources/executable.manifest.in ${KESTRUNE_RC_MANIFEST} @ONLY)
  set(_object ${_dir}/${KESTRUNE_RC_NAME}.res.o)
  add_custom_command(OUTPUT ${_object}
    COMMAND ${CMAKE_RC_COMPILER} -O coff --codepage=65001 -I ${KESTRUNE_TK_RESOURCES} ${_dir}/${KESTRUNE_RC_NAME}.rc ${_object}
    DEPENDS ${_dir}/${KESTRUNE_RC_NAME}.rc ${KESTRUNE_RC_MANIFEST} ${_depends}
    COMMENT "Resources of ${file}")
  set_source_files_properties(${_object} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
  target_sources(${target} PRIVATE ${_object})
endfunction()
