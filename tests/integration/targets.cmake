# The end-to-end suite loads the built Modbus RTU plug-in library through the plug-in host and reads
# the frame fixtures, so it needs their paths and must be built after the plug-in.
file(GLOB quarnel_integration_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
foreach(source IN LISTS quarnel_integration_test_sources)
  get_filename_component(name_we ${source} NAME_WE)
  set(target integration_${name_we})
  if(NOT TARGET ${target})
    continue()
  endif()
  target_compile_definitions(${target} PRIVATE
    QUARNEL_MODBUS_RTU_PLUGIN_PATH="$<TARGET_FILE:quarnel_modbus_rtu>"
    QUARNEL_MODBUS_RTU_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures/modbus_rtu")
  add_dependencies(${target} quarnel_modbus_rtu)
endforeach()
