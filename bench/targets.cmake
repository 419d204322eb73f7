# Benchmarks of plug-in code reach its classes through the plug-in's static library.
if(TARGET bench_modbus_rtu_framer AND TARGET quarnel_modbus_rtu_objects)
  target_link_libraries(bench_modbus_rtu_framer PRIVATE quarnel_modbus_rtu_objects)
endif()
