# The serial device suites write Modbus RTU fixture frames into pseudo-terminals and feed an engine
# that frames them with the built plug-in library.
foreach(target devices_physical_SerialDevice_test devices_physical_SerialDeviceConcurrency_test)
  if(NOT TARGET ${target})
    continue()
  endif()
  target_compile_definitions(${target} PRIVATE
    QUARNEL_MODBUS_RTU_PLUGIN_PATH="$<TARGET_FILE:quarnel_modbus_rtu>"
    QUARNEL_MODBUS_RTU_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures/modbus_rtu")
  add_dependencies(${target} quarnel_modbus_rtu)
endforeach()
