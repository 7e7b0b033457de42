# Pravik's instrumentation driver life cycle, BIOS-access adapter, image header and watchdog stop.
add_unit_test(pravik_tuvo_header_test SOURCES unit/pravik_tuvo_header_test.cpp LIBS pravik_core)

# Against the stand-in platform, in the sandbox. A library once loaded stays in the
# process, so each installed generation, and a fresh generation-63 install, get a run of their own.
set(_tuvo_scn ${CMAKE_CURRENT_SOURCE_DIR}/scenarios)
add_unit_test(pravik_tuvo_fresh_test SOURCES unit/pravik_tuvo_fresh_test.cpp LIBS pravik_core
  SANDBOX SCENARIO ${_tuvo_scn}/pravik_tuvo_fresh.scn)
add_unit_test(pravik_tuvo_fresh63_test SOURCES unit/pravik_tuvo_fresh_test.cpp LIBS pravik_core
  SANDBOX SCENARIO ${_tuvo_scn}/pravik_tuvo_fresh.scn)
target_compile_definitions(pravik_tuvo_fresh63_test PRIVATE TUVO_FRESH_63)
foreach(gen 40 50 63)
  add_unit_test(pravik_tuvo_gen${gen}_test SOURCES unit/pravik_tuvo_gen_test.cpp LIBS pravik_core
    SANDBOX SCENARIO ${_tuvo_scn}/pravik_tuvo_gen${gen}.scn)
  target_compile_definitions(pravik_tuvo_gen${gen}_test PRIVATE TUVO_GEN=${gen})
endforeach()
