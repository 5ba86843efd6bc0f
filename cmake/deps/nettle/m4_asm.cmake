# Runs m4 over Nettle's assembly macros and one source: cmake -DM4=... -DOUTPUT=...
# -DINPUTS=a;b;c -P m4_asm.cmake
execute_process(COMMAND "${M4}" ${INPUTS} OUTPUT_FILE "${OUTPUT}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE "${OUTPUT}")
  message(FATAL_ERROR "m4 failed (${result}) for ${OUTPUT}")
endif()
