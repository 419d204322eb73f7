# The tests of the tools under tools/: they run the tools as child processes (the bus tap under the
# system Python) and cut what comes out with the Modbus RTU plug-in's codec.
file(GLOB quarnel_tools_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
foreach(source IN LISTS quarnel_tools_test_sources)
  get_filename_component(name_we ${source} NAME_WE)
  set(target tools_${name_we})
  if(NOT TARGET ${target})
    continue()
  endif()
  target_link_libraries(${target} PRIVATE quarnel_modbus_rtu_objects)
  target_compile_definitions(${target} PRIVATE
    QUARNEL_BUS_TAP_SCRIPT="${PROJECT_SOURCE_DIR}/tools/bus_tap.py")
endforeach()
