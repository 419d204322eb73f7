# The pipeline and plug-in route tests load the built Modbus RTU plug-in through the plug-in host.
if(TARGET api_http_RestApiRoutes_test AND TARGET quarnel_modbus_rtu)
  target_compile_definitions(api_http_RestApiRoutes_test PRIVATE
    QUARNEL_MODBUS_RTU_PLUGIN_PATH="$<TARGET_FILE:quarnel_modbus_rtu>")
  add_dependencies(api_http_RestApiRoutes_test quarnel_modbus_rtu)
endif()
