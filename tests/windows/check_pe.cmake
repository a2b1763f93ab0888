# Checks a PE file with objdump, as the host's loader will see it:
#   cmake -DOBJDUMP=... -DFILE=... [-DEXPORTS=a|b] [-DALLOWED_DLLS=a|b]
#         [-DSSE_OBJECTS=x.obj|y.obj] [-DALLOW_INTEGER_CONVERSIONS=ON] -P check_pe.cmake
# EXPORTS: the exact set of exported names (omit to leave exports unchecked).
# ALLOWED_DLLS: the only DLLs the file may import (case ignored).
# SSE_OBJECTS: object files whose float arithmetic must be SSE, never x87.
# ALLOW_INTEGER_CONVERSIONS: in SSE_OBJECTS, admit the x87 loads and stores
# of 64-bit integers (fild, fist, fistp, fisttp), through which 32-bit x86
# converts them to and from double; they are exact and round nothing.
cmake_minimum_required(VERSION 3.25)
foreach(var OBJDUMP FILE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_pe.cmake: ${var} not given")
  endif()
endforeach()
foreach(var EXPORTS ALLOWED_DLLS SSE_OBJECTS)
  if(DEFINED ${var})
    string(REPLACE "|" ";" ${var} "${${var}}")
  endif()
endforeach()
get_filename_component(shown "${FILE}" NAME)

execute_process(COMMAND ${OBJDUMP} -p ${FILE} OUTPUT_VARIABLE dump ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${shown}: objdump failed: ${err}")
endif()

set(failures "")
if(NOT dump MATCHES "file format pei-i386")
  string(REGEX MATCH "file format [^\n]*" format "${dump}")
  list(APPEND failures "not PE32 for i386 (${format})")
endif()

# Export names: the lines of the "[Ordinal/Name Pointer] Table".
if(DEFINED EXPORTS)
  set(found "")
  string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n([^\n]+\n)*" table "${dump}")
  string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" rows "${table}")
  foreach(row IN LISTS rows)
    string(REGEX REPLACE "^\\[ *[0-9]+\\] " "" name "${row}")
    list(APPEND found "${name}")
  endforeach()
  list(SORT found)
  set(wanted ${EXPORTS})
  list(SORT wanted)
  if(NOT found STREQUAL wanted)
    list(APPEND failures "exports [${found}], expected exactly [${wanted}]")
  endif()
endif()

if(DEFINED ALLOWED_DLLS)
  string(TOLOWER "${ALLOWED_DLLS}" allowed)
  string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
  if(NOT imports)
    list(APPEND failures "no import table found")
  endif()
  foreach(line IN LISTS imports)
    string(REGEX REPLACE "DLL Name: *" "" dll "${line}")
    string(STRIP "${dll}" dll)
    string(TOLOWER "${dll}" key)
    if(NOT key IN_LIST allowed)
      list(APPEND failures "imports ${dll}, which is not a Windows system DLL we allow")
    endif()
  endforeach()
endif()

# The envelope's arithmetic must be IEEE single precision as in every other
# build: x87 may carry float results across the ABI (fld/fst), but any x87
# arithmetic means the code was built for extended precision.
foreach(object IN LISTS SSE_OBJECTS)
  execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${object} OUTPUT_VARIABLE code RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    list(APPEND failures "cannot disassemble ${object}")
    continue()
  endif()
  string(REGEX MATCHALL "\n[ 0-9a-f]+:\tf[a-z0-9]*" insns "${code}")
  set(x87 "")
  foreach(insn IN LISTS insns)
    string(REGEX REPLACE ".*\t" "" mnemonic "${insn}")
    if(NOT mnemonic MATCHES "^f(ld|lds|ldl|ldt|ldz|ld1|st|sts|stl|stp|stps|stpl|xch|nstcw|ldcw|wait)$"
       AND NOT (ALLOW_INTEGER_CONVERSIONS AND mnemonic MATCHES "^f(ild|ist|isttp)[a-z]*$"))
      list(APPEND x87 ${mnemonic})
    endif()
  endforeach()
  if(x87)
    list(REMOVE_DUPLICATES x87)
    get_filename_component(objname "${object}" NAME)
    list(APPEND failures "x87 arithmetic in ${objname}: ${x87}")
  endif()
endforeach()

if(failures)
  list(JOIN failures "; " text)
  message(FATAL_ERROR "${shown}: ${text}")
endif()
message(STATUS "${shown}: PE32 i386; checks passed")
