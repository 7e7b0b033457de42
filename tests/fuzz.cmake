# Fuzz targets of the parsers of outside input; CTest replays their seeds.
function(add_fuzz_replay name source seeds)
  add_executable(${name} fuzz/${source} fuzz/replay_main.cpp)
  target_link_libraries(${name} PRIVATE ${ARGN})
  add_test(NAME ${name} COMMAND ${name} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/seeds/${seeds})
  set_tests_properties(${name} PROPERTIES LABELS "unit;fuzz")
endfunction()

add_fuzz_replay(fuzz_hdr fuzz_hdr.cpp hdr pravik_core)
add_fuzz_replay(fuzz_cmdline fuzz_cmdline.cpp cmdline pravik_core)
