# Quorvex: its run log, the controller's dependency check and log requests, the
# log-entry writer, and the tool end to end.
add_unit_test(quorvex_runlog SOURCES unit/quorvex_log_test.cpp LIBS quorvex_log)
add_unit_test(quorvex_request SOURCES unit/quorvex_request_test.cpp LIBS qirm)
