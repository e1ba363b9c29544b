# Runs the soak (SOAK, with the list ARGS) against a feed that loses records and passes only when
# the soak fails for it: exit code 1 (not 2, which means it could not run), the lost count in its
# table and the lost lines named by their records.
execute_process(COMMAND ${SOAK} ${ARGS} RESULT_VARIABLE code OUTPUT_VARIABLE out)
message("${out}")
if(NOT code STREQUAL "1")
    message(FATAL_ERROR "the soak exited with ${code}, not 1 (failed)")
endif()
if(NOT out MATCHES "\\| \\*\\*Lost\\*\\* \\| [1-9]")
    message(FATAL_ERROR "the soak's table shows no lost record")
endif()
if(NOT out MATCHES "\nLost lines \\([1-9][0-9]*\\):\n- inSqn [0-9]+ ")
    message(FATAL_ERROR "the soak does not name the lost lines")
endif()
if(NOT out MATCHES "\\*\\*FAIL\\*\\*: [1-9][0-9]* lost")
    message(FATAL_ERROR "the soak's verdict does not give the lost records as the reason")
endif()
message(STATUS "the soak failed against the broken feed, naming the lost lines")
