# The tests of the tools under tools/ and scripts/: they run the tools as child processes (the bus tap
# and the demo under the system Python, the run command under bash) and cut what comes out with the
# Modbus RTU plug-in's codec.
file(GLOB quarnel_tools_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
foreach(source IN LISTS quarnel_tools_test_sources)
  get_filename_component(name_we ${source} NAME_WE)
  set(target tools_${name_we})
  if(NOT TARGET ${target})
    continue()
  endif()
  target_link_libraries(${target} PRIVATE quarnel_modbus_rtu_objects)
  target_compile_definitions(${target} PRIVATE
    QUARNEL_BUS_TAP_SCRIPT="${PROJECT_SOURCE_DIR}/tools/bus_tap.py"
    QUARNEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endforeach()

# The demo runs the built daemon with the built plug-in; without a process entry its cases skip.
if(TARGET tools_BusDemo_test)
  if(TARGET quarnel_daemon)
    target_compile_definitions(tools_BusDemo_test PRIVATE
      QUARNEL_DAEMON_PATH="$<TARGET_FILE:quarnel_daemon>"
      QUARNEL_MODBUS_RTU_PLUGIN_PATH="$<TARGET_FILE:quarnel_modbus_rtu>")
    add_dependencies(tools_BusDemo_test quarnel_daemon quarnel_modbus_rtu)
  else()
    target_compile_definitions(tools_BusDemo_test PRIVATE QUARNEL_DAEMON_PATH="" QUARNEL_MODBUS_RTU_PLUGIN_PATH="")
  endif()
endif()
