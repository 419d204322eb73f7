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

# The HTTP benchmark serves a pipeline engine with the built Modbus RTU plug-in loaded.
if(TARGET bench_rest_api_http AND TARGET quarnel_modbus_rtu)
  target_compile_definitions(bench_rest_api_http PRIVATE
    QUARNEL_MODBUS_RTU_PLUGIN_PATH="$<TARGET_FILE:quarnel_modbus_rtu>")
  add_dependencies(bench_rest_api_http quarnel_modbus_rtu)
endif()
