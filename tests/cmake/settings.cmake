# A second process for the settings tests: holds the settings lock or writes
# the settings file while the test process does the same.
add_executable(velmora-settings-test-tool ${CMAKE_CURRENT_SOURCE_DIR}/settings_tool/SettingsTestTool.cpp)
target_link_libraries(velmora-settings-test-tool PRIVATE velmora_utilities velmora_warnings)
add_dependencies(velmora_tests velmora-settings-test-tool)
