# Host side of the storage-access library: attach and detach, drop box, mounts,
# OS detection and hotplug policy.
add_unit_test(qirm_host_requests SOURCES unit/qirm_host_requests.cpp LIBS qirm
  SANDBOX SCENARIO ${CMAKE_CURRENT_SOURCE_DIR}/scenarios/qirm_bare.scn)

add_unit_test(qirm_host_osdetect SOURCES unit/qirm_host_osdetect.cpp LIBS qirm
  SANDBOX SCENARIO ${CMAKE_CURRENT_SOURCE_DIR}/scenarios/qirm_host_osdetect.scn)
add_unit_test(qirm_host_policy SOURCES unit/qirm_host_policy.cpp LIBS qirm
  SANDBOX SCENARIO ${CMAKE_CURRENT_SOURCE_DIR}/scenarios/qirm_host_policy.scn)
add_unit_test(qirm_host_mounts SOURCES unit/qirm_host_mounts.cpp LIBS qirm
  SANDBOX SCENARIO ${CMAKE_CURRENT_SOURCE_DIR}/scenarios/qirm_host_mounts.scn)
add_unit_test(qirm_host_life SOURCES unit/qirm_host_life.cpp LIBS qirm
  SANDBOX SCENARIO ${CMAKE_CURRENT_SOURCE_DIR}/scenarios/qirm_host_life_halabsent.scn)

# The object's life once more on every host profile; each scenario differs only
# in its host line.
set(QIRM_HOST_PROFILES ${SIM_HOST_PROFILES})
foreach(profile ${QIRM_HOST_PROFILES})
  set(scenario ${CMAKE_CURRENT_BINARY_DIR}/scenarios/qirm_host_life_${profile}.scn)
  file(WRITE ${scenario} "host ${profile}\npartition 1 VEX022 160\n")
  add_test(NAME qirm_host_life_${profile}
    COMMAND ${SANDBOX} --build ${CMAKE_BINARY_DIR} --scenario ${scenario} -- $<TARGET_FILE:qirm_host_life>)
  set_tests_properties(qirm_host_life_${profile} PROPERTIES LABELS "unit;sandbox")
endforeach()
