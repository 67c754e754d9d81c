# The Windows executables' own resources: a version resource, the brand mark's icon and a
# manifest, compiled from templates in src/app/resources. The icon file is drawn at build time
# by a program of the build machine (src/brand) from the brand mark's own drawing code.

# The icon, and the installer's side pictures, one per display scale (scripts/package-windows
# takes them from here). Cached, so that the tests' programs with the client's resources find
# them too.
set(KESTRUNE_ICON_FILE ${PROJECT_BINARY_DIR}/resources/Kestrune.ico CACHE INTERNAL "The executables' icon file")
set(_sides)
foreach(_percent 100 125 150 175 200)
  list(APPEND _sides ${PROJECT_BINARY_DIR}/resources/installer-side-${_percent}.bmp)
endforeach()
add_custom_command(OUTPUT ${KESTRUNE_ICON_FILE} ${_sides}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/resources
  COMMAND ${KESTRUNE_MAKE_ICON} ${KESTRUNE_ICON_FILE} ${PROJECT_BINARY_DIR}/resources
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

# What Tk loads from its executable by name, kept from its sources by scripts/windows-deps: the
# indicator bitmap, which it cannot start without, and of its X cursors those the client asks for
# by a name that is not one of the system's (none: the cursors it uses, "xterm" and ttk's, are the
# system's own on Windows; the lane's session through every dialog would fail on a missing one).
# The rest of the toolkit's own resources stays out.
find_path(KESTRUNE_TK_RESOURCES tk-resources.rc PATH_SUFFIXES share/tk-resources REQUIRED)
set(KESTRUNE_TK_CURSORS "" CACHE INTERNAL "The toolkit's X cursors the client loads by name")
file(STRINGS ${KESTRUNE_TK_RESOURCES}/tk-resources.rc _tk_lines)
set(_tk_used "// The toolkit's resources the client loads by name, from tk-resources.rc.\n")
foreach(_line IN LISTS _tk_lines)
  if(_line MATCHES "^([A-Za-z_0-9]+)[ \t]+(CURSOR|BITMAP)[ \t]")
    if(CMAKE_MATCH_2 STREQUAL "BITMAP" OR CMAKE_MATCH_1 IN_LIST KESTRUNE_TK_CURSORS)
      string(APPEND _tk_used "${_line}\n")
    endif()
  endif()
endforeach()
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/resources/tk-resources-used.rc CONTENT "${_tk_used}")

# kestrune_windows_resources(target file-name assembly-name description [TK])
# The description is what Task Manager and Explorer name the program by. TK: the client, which
# also carries what the toolkit loads and the tray's icons.
function(kestrune_windows_resources target file assembly description)
  set(_dir ${PROJECT_BINARY_DIR}/resources)
  set(KESTRUNE_RC_FILE ${file})
  set(KESTRUNE_RC_DESCRIPTION ${description})
  # A test build's executables say so in their version resource (a special build), as its
  # installer does in its name.
  if(KESTRUNE_TEST_SETTINGS STREQUAL "")
    set(KESTRUNE_RC_FLAGS 0)
    set(KESTRUNE_RC_SPECIAL "")
  else()
    set(KESTRUNE_RC_FLAGS VS_FF_SPECIALBUILD)
    set(KESTRUNE_RC_SPECIAL "VALUE \"SpecialBuild\", \"测试版\"")
  endif()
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
      "#include \"${_dir}/tk-resources-used.rc\"")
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
