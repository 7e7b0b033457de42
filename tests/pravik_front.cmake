# Pravik's entry point, command line, result documents, utilities and inventory flow.
add_unit_test(pravik_utility_test SOURCES unit/pravik_utility_test.cpp LIBS pravik_core)
add_unit_test(pravik_documents_test SOURCES unit/pravik_documents_test.cpp LIBS pravik_core)
add_unit_test(pravik_rollback_test SOURCES unit/pravik_rollback_test.cpp LIBS pravik_core)

# The ESX 3 refusal reads /etc/vmware-release: in the sandbox, on that host profile.
add_unit_test(pravik_osrefusal_test SOURCES unit/pravik_osrefusal_test.cpp LIBS pravik_core
              SANDBOX SCENARIO ${CMAKE_CURRENT_SOURCE_DIR}/scenarios/pravik_esx3.scn)

add_e2e_test(pravik_cmdline test_pravik_cmdline.py)
add_e2e_test(pravik_inventory test_pravik_inventory.py)
add_e2e_test(pravik_files test_pravik_files.py)
