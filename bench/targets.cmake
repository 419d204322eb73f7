# Benchmarks of plug-in code reach its classes through the plug-in's static library.
if(TARGET bench_modbus_rtu_framer AND TARGET quarnel_modbus_rtu_objects)
  target_link_libraries(bench_modbus_rtu_framer PRIVATE quarnel_modbus_rtu_objects)
endif()

# The data-path benchmark loads the built Modbus RTU plug-in library through the plug-in host.
if(TARGET bench_modbus_rtu_data_path AND TARGET quarnel_modbus_rtu)
  target_compile_definitions(bench_modbus_rtu_data_path PRIVATE
    QUARNEL_MODBUS_RTU_PLUGIN_PATH="$<TARGET_FILE:quarnel_modbus_rtu>")
  add_dependencies(bench_modbus_rtu_data_path quarnel_modbus_rtu)
endif()

# The D-Bus benchmark starts the built daemon with the built plug-in, through the process fixture of
# the tests.
if(TARGET bench_daemon_dbus)
  target_compile_definitions(bench_daemon_dbus PRIVATE
    QUARNEL_DAEMON_PATH="$<TARGET_FILE:quarnel_daemon>"
    QUARNEL_MODBUS_RTU_PLUGIN_PATH="$<TARGET_FILE:quarnel_modbus_rtu>")
  target_include_directories(bench_daemon_dbus PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  add_dependencies(bench_daemon_dbus quarnel_daemon quarnel_modbus_rtu)
endif()

# The serial-line benchmark feeds an engine that frames with the built Modbus RTU plug-in library,
# and writes the fixture frames into its lines.
if(TARGET bench_serial_lines AND TARGET quarnel_modbus_rtu)
  target_compile_definitions(bench_serial_lines PRIVATE
    QUARNEL_MODBUS_RTU_PLUGIN_PATH="$<TARGET_FILE:quarnel_modbus_rtu>"
    QUARNEL_MODBUS_RTU_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures/modbus_rtu")
  add_dependencies(bench_serial_lines quarnel_modbus_rtu)
endif()

# The runtime benchmark assembles the device bus on pseudo-terminals with the built Modbus RTU
# plug-in library, named relative to the working directory as a configuration file names it.
if(TARGET bench_device_bus_runtime AND TARGET quarnel_modbus_rtu)
  target_compile_definitions(bench_device_bus_runtime PRIVATE
    QUARNEL_MODBUS_RTU_PLUGIN_PATH="$<TARGET_FILE:quarnel_modbus_rtu>")
  target_include_directories(bench_device_bus_runtime PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  add_dependencies(bench_device_bus_runtime quarnel_modbus_rtu)
endif()

# The HTTP benchmark serves a pipeline engine with the built Modbus RTU plug-in loaded.
if(TARGET bench_rest_api_http AND TARGET quarnel_modbus_rtu)
  target_compile_definitions(bench_rest_api_http PRIVATE
    QUARNEL_MODBUS_RTU_PLUGIN_PATH="$<TARGET_FILE:quarnel_modbus_rtu>")
  add_dependencies(bench_rest_api_http quarnel_modbus_rtu)
endif()
