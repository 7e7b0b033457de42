# Fuzz targets of the parsers of outside input; CTest replays their seeds.
function(add_fuzz_replay name source seeds)
  add_executable(${name} fuzz/${source} fuzz/replay_main.cpp)
  target_link_libraries(${name} PRIVATE ${ARGN})
  # Scratch files go to a directory of the build tree (unit/temp_dir.h), removed at exit.
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/unit)
  target_compile_definitions(${name} PRIVATE TEST_BUILD_DIR="${CMAKE_BINARY_DIR}")
  add_test(NAME ${name} COMMAND ${name} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/seeds/${seeds})
  set_tests_properties(${name} PROPERTIES LABELS "unit;fuzz")
endfunction()

add_fuzz_replay(fuzz_hdr fuzz_hdr.cpp hdr pravik_core)
add_fuzz_replay(fuzz_cmdline fuzz_cmdline.cpp cmdline pravik_core)
add_fuzz_replay(fuzz_depanswer fuzz_depanswer.cpp depanswer quorvex_core)
add_fuzz_replay(fuzz_listfile fuzz_listfile.cpp listfile quorvex_core)
add_fuzz_replay(fuzz_records fuzz_records.cpp records quorvex_core)
