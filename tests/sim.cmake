# Tests of the stand-in platform itself: scenario rules, the simulated
# controller, the BIOS-access stand-ins and the image builder.
add_unit_test(sim_scenario SOURCES unit/sim_scenario_test.cpp LIBS simstate)
add_unit_test(sim_kestra SOURCES unit/sim_kestra_test.cpp LIBS kestra ${CMAKE_DL_LIBS})
target_include_directories(sim_kestra PRIVATE ${CMAKE_SOURCE_DIR}/common/include)
add_dependencies(sim_kestra sim_tuvo)
add_unit_test(sim_bios SOURCES unit/sim_bios_test.cpp LIBS simstate ${CMAKE_DL_LIBS})
target_include_directories(sim_bios PRIVATE ${CMAKE_SOURCE_DIR}/common/include ${CMAKE_SOURCE_DIR}/biosupdate)
target_compile_definitions(sim_bios PRIVATE ZELK_VENDOR_FOR_TEST=${ZELK_PCI_VENDOR_ID})
add_dependencies(sim_bios sim_tuvo)
add_unit_test(sim_mkhdr SOURCES unit/sim_mkhdr_test.cpp LIBS simstate simhdr)
add_dependencies(sim_mkhdr mkhdr)
add_unit_test(sim_scripts SOURCES unit/sim_package_test.cpp LIBS simstate SANDBOX)
add_dependencies(sim_scripts sim_package fastclock)
