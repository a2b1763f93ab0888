# Fails unless the dynamic symbol table of LIBRARY defines exactly
# getModuleProperties and makeModule. Usage: cmake -DNM=... -DLIBRARY=... -P
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE listing ERROR_VARIABLE error RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}: ${error}")
endif()

string(REPLACE "\n" ";" lines "${listing}")
set(defined "")
foreach(line IN LISTS lines)
  # "<address> <type> <name>"; the name may carry a version after '@'.
  if(line MATCHES "^[0-9a-fA-F]* +[A-Za-z] +([^@ ]+)")
    list(APPEND defined "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(SORT defined)

if(NOT defined STREQUAL "getModuleProperties;makeModule")
  message(FATAL_ERROR "${LIBRARY} exports [${defined}], expected [getModuleProperties;makeModule]")
endif()
message(STATUS "${LIBRARY} exports exactly: ${defined}")
