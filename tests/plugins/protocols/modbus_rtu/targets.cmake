# The Modbus RTU plug-in tests reach the plug-in's classes through its static library, load the built
# shared library through the plug-in host, and read the frame fixtures.
file(GLOB quarnel_modbus_rtu_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
foreach(source IN LISTS quarnel_modbus_rtu_test_sources)
  get_filename_component(name_we ${source} NAME_WE)
  set(target plugins_protocols_modbus_rtu_${name_we})
  if(NOT TARGET ${target})
    continue()
  endif()
  target_link_libraries(${target} PRIVATE quarnel_modbus_rtu_objects)
  target_compile_definitions(${target} PRIVATE
    QUARNEL_MODBUS_RTU_PLUGIN_PATH="$<TARGET_FILE:quarnel_modbus_rtu>"
    QUARNEL_MODBUS_RTU_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures/modbus_rtu")
  add_dependencies(${target} quarnel_modbus_rtu)
endforeach()
