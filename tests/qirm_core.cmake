# The storage-access library's core: object, transport, binding, sessions and
# partition information.
add_unit_test(qirm_core_shelltext SOURCES unit/qirm_core_shelltext.cpp LIBS qirm)
add_unit_test(qirm_core_safefile SOURCES unit/qirm_core_safefile.cpp LIBS qirm)
add_unit_test(qirm_core_xmltext SOURCES unit/qirm_core_xmltext.cpp LIBS qirm)
# The same cases under the older kernels' meanings of O_PATH, and of O_CLOEXEC.
foreach(kernel dropped nofstat cloexec)
  add_test(NAME qirm_core_safefile_${kernel}
           COMMAND ${SANDBOX} --build ${CMAKE_BINARY_DIR}
                   --scenario ${CMAKE_CURRENT_SOURCE_DIR}/scenarios/kernel_${kernel}.scn
                   -- $<TARGET_FILE:qirm_core_safefile>)
  set_tests_properties(qirm_core_safefile_${kernel} PROPERTIES LABELS "unit;sandbox")
endforeach()
add_dependencies(qirm_core_safefile ${SANDBOX_NEEDS})
# Their objects are built and destroyed on a bare simulated host, never on the real one.
foreach(t transport session partinfo helpers)
  add_unit_test(qirm_core_${t} SOURCES unit/qirm_core_${t}.cpp LIBS qirm
                SANDBOX SCENARIO ${CMAKE_CURRENT_SOURCE_DIR}/scenarios/qirm_bare.scn)
endforeach()

# The object against the simulated server: one binary, one registration per host
# scenario, each running the group of cases written for it.
add_unit_test(qirm_core_object SOURCES unit/qirm_core_object.cpp LIBS qirm
              SANDBOX SCENARIO ${CMAKE_CURRENT_SOURCE_DIR}/scenarios/qirm_object.scn)
set_tests_properties(qirm_core_object PROPERTIES ENVIRONMENT "GTEST_FILTER=Bound.*")
foreach(group nohost:UnknownHost nolib:NoLibrary esx:Esx nocmd:NoCommandEntry nosysinfo:NoSystemInfo
              nofree:NoFreeEntry)
  string(REPLACE ":" ";" parts ${group})
  list(GET parts 0 scn)
  list(GET parts 1 suite)
  add_test(NAME qirm_core_object_${scn}
           COMMAND ${SANDBOX} --build ${CMAKE_BINARY_DIR}
                   --scenario ${CMAKE_CURRENT_SOURCE_DIR}/scenarios/qirm_${scn}.scn
                   -- $<TARGET_FILE:qirm_core_object>)
  set_tests_properties(qirm_core_object_${scn} PROPERTIES LABELS "unit;sandbox"
                       ENVIRONMENT "GTEST_FILTER=${suite}.*")
endforeach()
