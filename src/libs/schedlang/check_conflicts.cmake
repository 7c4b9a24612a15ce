# Runs bison on the grammar and fails unless it reports exactly the expected
# numbers of conflicts. Variables: BISON, INPUT, OUTPUT, HEADER, SR, RR.
execute_process(
  COMMAND ${BISON} -Wno-other -o ${OUTPUT} --defines=${HEADER} ${INPUT}
  RESULT_VARIABLE rc
  ERROR_VARIABLE report)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "bison failed:\n${report}")
endif()
set(sr 0)
set(rr 0)
if(report MATCHES "([0-9]+) shift/reduce conflict")
  set(sr ${CMAKE_MATCH_1})
endif()
if(report MATCHES "([0-9]+) reduce/reduce conflict")
  set(rr ${CMAKE_MATCH_1})
endif()
if(NOT sr EQUAL SR OR NOT rr EQUAL RR)
  file(REMOVE ${OUTPUT} ${HEADER})
  message(FATAL_ERROR "grammar conflicts changed: ${sr} shift/reduce (expected ${SR}), "
                      "${rr} reduce/reduce (expected ${RR})\n${report}")
endif()
