# Tests of the assembled runtime load the built Modbus RTU plug-in library from disk, named by a
# path relative to their working directory.
foreach(target device_bus_DeviceBus_test device_bus_manager_DeviceBusManager_test
               device_bus_manager_DeviceBusManagerConcurrency_test)
  if(NOT TARGET ${target})
    continue()
  endif()
  target_compile_definitions(${target} PRIVATE QUARNEL_MODBUS_RTU_PLUGIN_PATH="$<TARGET_FILE:quarnel_modbus_rtu>")
  add_dependencies(${target} quarnel_modbus_rtu)
endforeach()
