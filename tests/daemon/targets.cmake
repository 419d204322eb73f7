# The daemon's process tests start the built daemon binary with the built Modbus RTU plug-in named in
# its configuration, so they need both paths and must be built after both. Child daemons of a
# ThreadSanitizer run read the suppressions for the uninstrumented Qt, D-Bus and GLib libraries.
set(quarnel_tsan_suppressions ${PROJECT_SOURCE_DIR}/tests/support/tsan-dbus.supp)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${quarnel_tsan_suppressions})
# The same suppressions for the test processes themselves, whose D-Bus clients run on Qt's threads.
file(STRINGS ${quarnel_tsan_suppressions} quarnel_tsan_lines REGEX "^[a-z_]+:")
list(JOIN quarnel_tsan_lines "\\n" quarnel_tsan_text)
file(GLOB quarnel_daemon_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
foreach(source IN LISTS quarnel_daemon_test_sources)
  get_filename_component(name_we ${source} NAME_WE)
  set(target daemon_${name_we})
  if(NOT TARGET ${target} OR NOT TARGET quarnel_daemon)
    continue()
  endif()
  target_compile_definitions(${target} PRIVATE
    QUARNEL_DAEMON_PATH="$<TARGET_FILE:quarnel_daemon>"
    QUARNEL_MODBUS_RTU_PLUGIN_PATH="$<TARGET_FILE:quarnel_modbus_rtu>"
    QUARNEL_TSAN_SUPPRESSIONS="${quarnel_tsan_suppressions}"
    QUARNEL_TSAN_SUPPRESSION_TEXT="${quarnel_tsan_text}")
  add_dependencies(${target} quarnel_daemon quarnel_modbus_rtu)
endforeach()

if(TARGET daemon_DBusPolicy_test)
  target_compile_definitions(daemon_DBusPolicy_test PRIVATE
    QUARNEL_DBUS_POLICY="${PROJECT_SOURCE_DIR}/packaging/dbus-1/com.quarnel.Daemon.conf")
endif()

# A library the process tests preload into the daemon to hold its start among the shared libraries'
# initialisers, before main (HoldStartUp.cpp).
if(TARGET daemon_DaemonProcess_test)
  add_library(daemon_hold_start_up SHARED ${CMAKE_CURRENT_LIST_DIR}/HoldStartUp.cpp)
  target_compile_definitions(daemon_DaemonProcess_test PRIVATE
    QUARNEL_HOLD_START_UP_LIBRARY="$<TARGET_FILE:daemon_hold_start_up>")
  add_dependencies(daemon_DaemonProcess_test daemon_hold_start_up)
endif()
