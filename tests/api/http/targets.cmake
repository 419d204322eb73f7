# The pipeline and plug-in route tests load the built Modbus RTU plug-in through the plug-in host.
if(TARGET api_http_RestApiRoutes_test AND TARGET quarnel_modbus_rtu)
  target_compile_definitions(api_http_RestApiRoutes_test PRIVATE
    QUARNEL_MODBUS_RTU_PLUGIN_PATH="$<TARGET_FILE:quarnel_modbus_rtu>")
  add_dependencies(api_http_RestApiRoutes_test quarnel_modbus_rtu)
endif()

# The device route tests start the device bus, which loads the built Modbus RTU plug-in named by a
# path relative to the working directory, as a configuration file names it.
foreach(target api_http_RestApiDeviceRoutes_test api_http_RestApiDeviceRoutesConcurrency_test)
  if(TARGET ${target} AND TARGET quarnel_modbus_rtu)
    target_compile_definitions(${target} PRIVATE QUARNEL_MODBUS_RTU_PLUGIN_PATH="$<TARGET_FILE:quarnel_modbus_rtu>")
    add_dependencies(${target} quarnel_modbus_rtu)
  endif()
endforeach()
