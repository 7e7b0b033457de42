# Fuzz targets of the parsers of outside input (add_fuzz_replay in CMakeLists.txt).
add_fuzz_replay(fuzz_hdr fuzz_hdr.cpp hdr pravik_core)
add_fuzz_replay(fuzz_cmdline fuzz_cmdline.cpp cmdline pravik_core)
add_fuzz_replay(fuzz_depanswer fuzz_depanswer.cpp depanswer quorvex_core)
add_fuzz_replay(fuzz_listfile fuzz_listfile.cpp listfile quorvex_core)
add_fuzz_replay(fuzz_records fuzz_records.cpp records quorvex_core)
add_fuzz_replay(fuzz_updatexml fuzz_updatexml.cpp updatexml qirm)
