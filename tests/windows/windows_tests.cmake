# Tests of the Windows build, run under Wine. Test discovery happens when CTest runs, so that
# building never starts Wine. Besides tests/windows/test_*.cpp, the platform-neutral unit tests
# listed below run here too, against the Windows builds of their dependencies.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
kestrune_test_folder(windows kestrune_core)
# The guard's crash matrix finds kernelbase.dll in the guard by its mapped file name.
target_link_libraries(windows_test_win32_guard PRIVATE psapi)

set(KESTRUNE_PORTABLE_UNIT_TESTS json_url errors nodes routing xray_config)
foreach(_name IN LISTS KESTRUNE_PORTABLE_UNIT_TESTS)
  set(_src ${CMAKE_CURRENT_SOURCE_DIR}/unit/test_${_name}.cpp)
  if(EXISTS ${_src})
    set(_target windows_unit_test_${_name})
    add_executable(${_target} ${_src})
    target_link_libraries(${_target} PRIVATE kestrune_core GTest::gmock GTest::gtest_main)
    target_include_directories(${_target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_compile_definitions(${_target} PRIVATE
      KESTRUNE_SOURCE_DIR="${PROJECT_SOURCE_DIR}" KESTRUNE_BINARY_DIR="${PROJECT_BINARY_DIR}")
    gtest_discover_tests(${_target} TEST_PREFIX "windows.unit." DISCOVERY_TIMEOUT 120
      PROPERTIES LABELS windows)
  endif()
endforeach()

# The child program that the process and family tests start: it sits beside the tests.
add_executable(windows_test_child ${CMAKE_CURRENT_SOURCE_DIR}/windows/child_main.cpp)
target_link_libraries(windows_test_child PRIVATE kestrune_core)
set_target_properties(windows_test_child PROPERTIES OUTPUT_NAME test_child)

# The client with its calls to the notification area traced, and the client's own resources
# (the tray loads its icons from its executable); the toolkit's scripts beside it, as the
# client's are.
add_executable(windows_tray_client WIN32 ${CMAKE_CURRENT_SOURCE_DIR}/windows/tray_client.cpp)
target_link_libraries(windows_tray_client PRIVATE kestrune_app)
set_target_properties(windows_tray_client PROPERTIES OUTPUT_NAME tray_client
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/tray_client)
kestrune_windows_resources(windows_tray_client tray_client.exe Kestrune.TrayClient "Kestrune" TK)
# The icon files are drawn with the client's resources.
add_dependencies(windows_tray_client kestrune)
add_custom_command(TARGET windows_tray_client POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_directory $<TARGET_FILE_DIR:kestrune>/lib $<TARGET_FILE_DIR:windows_tray_client>/lib)

# A wininet.dll that records the proxy-change notifications the guard sends (Wine's own fails).
add_library(windows_wininet_standin SHARED ${CMAKE_CURRENT_SOURCE_DIR}/windows/wininet_standin.c)
set_target_properties(windows_wininet_standin PROPERTIES OUTPUT_NAME wininet PREFIX ""
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/wininet_standin)
target_link_options(windows_wininet_standin PRIVATE -static-libgcc)

# Put where the update hand-off looks for PowerShell in the lane's throw-away Wine prefix.
add_executable(windows_handoff_recorder ${CMAKE_CURRENT_SOURCE_DIR}/windows/handoff_recorder.c)
set_target_properties(windows_handoff_recorder PROPERTIES OUTPUT_NAME handoff_recorder)
target_link_options(windows_handoff_recorder PRIVATE -static-libgcc)
target_link_libraries(windows_handoff_recorder PRIVATE shell32)

# The installer test reads the Start-menu folder (shell32 known folders, freed with ole32).
if(TARGET windows_test_win32_installer)
  target_link_libraries(windows_test_win32_installer PRIVATE ole32 uuid)
endif()

# The resource tests compare with the build's product settings and read version resources.
foreach(_target windows_test_win32_resources windows_test_win32_installer)
  if(TARGET ${_target})
    target_compile_definitions(${_target} PRIVATE KESTRUNE_COMPANY="${KESTRUNE_COMPANY}"
      KESTRUNE_COPYRIGHT="${KESTRUNE_COPYRIGHT}")
    target_link_libraries(${_target} PRIVATE version)
  endif()
endforeach()

# A session through every dialog of the window over the GUI tests' fake connection: the installer
# test runs it beside an installed client's toolkit scripts, under Wine's file trace.
add_executable(windows_toolkit_session ${CMAKE_CURRENT_SOURCE_DIR}/windows/toolkit_session.cpp)
target_link_libraries(windows_toolkit_session PRIVATE kestrune_ui)
target_include_directories(windows_toolkit_session PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/gui)
set_target_properties(windows_toolkit_session PROPERTIES OUTPUT_NAME toolkit_session WIN32_EXECUTABLE ON)
kestrune_windows_resources(windows_toolkit_session toolkit_session.exe Kestrune.ToolkitSession "Kestrune" TK)
# Its icon is drawn with the client's.
add_dependencies(windows_toolkit_session kestrune)
