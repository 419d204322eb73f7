# Small plug-in libraries for the plug-in host tests, loaded at run time by path.
if(TARGET core_plugin_system_PluginHost_test)
  set(quarnel_test_plugin_dir ${CMAKE_CURRENT_LIST_DIR}/plugins)
  foreach(plugin AbiV1 AbiV2 MapperOnly NoEntry EmptyId)
    set(target quarnel_test_plugin_${plugin})
    add_library(${target} MODULE ${quarnel_test_plugin_dir}/${plugin}Plugin.cpp)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PRIVATE Qt6::Core)
    # glibc never unmaps a library that holds STB_GNU_UNIQUE symbols, and the tests check that an
    # unloaded library is really gone.
    target_compile_options(${target} PRIVATE -fno-gnu-unique)
    set_target_properties(${target} PROPERTIES AUTOMOC OFF
                          LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test_plugins)
    string(TOUPPER ${plugin} upper)
    target_compile_definitions(core_plugin_system_PluginHost_test PRIVATE
                               QUARNEL_TEST_PLUGIN_${upper}="$<TARGET_FILE:${target}>")
    add_dependencies(core_plugin_system_PluginHost_test ${target})
  endforeach()
endif()
