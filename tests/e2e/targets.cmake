# The black-box suite runs the built daemon as a child process, with the built Modbus RTU plug-in
# named in its configuration and a bus tap (tools/bus_tap.py) on its serial line. While the tree has
# no process entry, QUARNEL_DAEMON_PATH is empty and every case skips itself. It builds on the daemon
# process tests' fixture (tests/daemon/DaemonRig.h).
file(GLOB quarnel_e2e_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
foreach(source IN LISTS quarnel_e2e_test_sources)
  get_filename_component(name_we ${source} NAME_WE)
  set(target e2e_${name_we})
  if(NOT TARGET ${target})
    continue()
  endif()
  # Empty while the tree has no process entry: the cases then skip themselves.
  set(daemon_path "")
  if(TARGET quarnel_daemon)
    set(daemon_path "$<TARGET_FILE:quarnel_daemon>")
    add_dependencies(${target} quarnel_daemon)
  endif()
  target_link_libraries(${target} PRIVATE Qt6::Network Qt6::DBus)
  target_compile_definitions(${target} PRIVATE
    QUARNEL_DAEMON_PATH="${daemon_path}"
    QUARNEL_MODBUS_RTU_PLUGIN_PATH="$<TARGET_FILE:quarnel_modbus_rtu>"
    QUARNEL_BUS_TAP_SCRIPT="${PROJECT_SOURCE_DIR}/tools/bus_tap.py"
    QUARNEL_TSAN_SUPPRESSIONS="${PROJECT_SOURCE_DIR}/tests/support/tsan-dbus.supp"
    # Read by the daemon fixture in ThreadSanitizer builds; tests/daemon/targets.cmake makes the text.
    QUARNEL_TSAN_SUPPRESSION_TEXT="${quarnel_tsan_text}")
  add_dependencies(${target} quarnel_modbus_rtu)
endforeach()

# A library the suite preloads into the daemon to hold a stop right after its first save of the
# tree (HoldAfterSave.cpp).
if(TARGET e2e_Daemon_test)
  add_library(e2e_hold_after_save SHARED ${CMAKE_CURRENT_LIST_DIR}/HoldAfterSave.cpp)
  target_link_libraries(e2e_hold_after_save PRIVATE ${CMAKE_DL_LIBS})
  target_compile_definitions(e2e_Daemon_test PRIVATE
    QUARNEL_HOLD_AFTER_SAVE_LIBRARY="$<TARGET_FILE:e2e_hold_after_save>")
  add_dependencies(e2e_Daemon_test e2e_hold_after_save)
endif()
