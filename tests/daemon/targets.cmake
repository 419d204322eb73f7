# The daemon's process tests start the built daemon binary with the built Modbus RTU plug-in named in
# its configuration, so they need both paths and must be built after both. Child daemons of a
# ThreadSanitizer run read the suppressions for the uninstrumented D-Bus and GLib libraries.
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
    QUARNEL_TSAN_SUPPRESSIONS="${PROJECT_SOURCE_DIR}/tests/support/tsan-dbus.supp")
  add_dependencies(${target} quarnel_daemon quarnel_modbus_rtu)
endforeach()

if(TARGET daemon_DBusPolicy_test)
  target_compile_definitions(daemon_DBusPolicy_test PRIVATE
    QUARNEL_DBUS_POLICY="${PROJECT_SOURCE_DIR}/packaging/dbus-1/com.quarnel.Daemon.conf")
endif()
