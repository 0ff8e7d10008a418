# Decodes a log written with the default key and compares it with its text.
execute_process(COMMAND ${TORVIK} --profile ${OUTPUT}.profile.toml log decode ${INPUT}
                OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "torvik log decode failed: ${status}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUTPUT} ${EXPECTED} RESULT_VARIABLE differs)
if(differs)
  message(FATAL_ERROR "decoded log differs from ${EXPECTED}")
endif()
