# Compares the dynamic export table of the built library with the expected list of names.
# Constructors and destructors appear under two mangled names each (complete and base object),
# which demangle to the same text, so the comparison is on the set of demangled names.
find_program(NM nm REQUIRED)
execute_process(COMMAND ${NM} -D --defined-only -C ${LIBRARY}
  OUTPUT_VARIABLE table RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${table}")
set(names)
foreach(line IN LISTS lines)
  # "0000000000001234 T name" -> name; the version node name has type A.
  if(line MATCHES "^[0-9a-f]+ ([A-Za-z]) (.*)$")
    if(NOT CMAKE_MATCH_1 STREQUAL "A")
      list(APPEND names "${CMAKE_MATCH_2}")
    endif()
  endif()
endforeach()
list(REMOVE_DUPLICATES names)
list(SORT names)
file(STRINGS ${EXPECTED} expected)
list(SORT expected)
if(NOT names STREQUAL expected)
  string(REPLACE ";" "\n  " got "${names}")
  string(REPLACE ";" "\n  " want "${expected}")
  message(FATAL_ERROR "export table differs\nexported:\n  ${got}\nexpected:\n  ${want}")
endif()
message(STATUS "export table matches (${LIBRARY})")
