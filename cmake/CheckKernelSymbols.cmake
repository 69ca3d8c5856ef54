# cmake -DNM=<nm> -DOBJECT=<object file> -DTABLE=<table name> -P CheckKernelSymbols.cmake
#
# A kernel object is compiled with its target's instruction set (AVX2, AVX-512).
# Any symbol it defines besides its table, an inline function or template
# instantiated there included, could be the copy the linker keeps for every
# caller, and would then run those instructions on CPUs without them. So the
# object must define exactly one external symbol: packfold::detail::<TABLE>.
foreach(variable IN ITEMS NM OBJECT TABLE)
  if(NOT DEFINED ${variable} OR "${${variable}}" STREQUAL "")
    message(FATAL_ERROR "CheckKernelSymbols.cmake needs -D${variable}=...")
  endif()
endforeach()

execute_process(COMMAND "${NM}" --defined-only --extern-only --portability "${OBJECT}"
                RESULT_VARIABLE status OUTPUT_VARIABLE listing ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} could not list the symbols of ${OBJECT}: ${errors}")
endif()

string(LENGTH "${TABLE}" table_length)
set(expected "_ZN8packfold6detail${table_length}${TABLE}E")
string(REPLACE "\n" ";" lines "${listing}")
set(symbols "")
foreach(line IN LISTS lines)
  # Data, not code, that compilers add: AddressSanitizer's one-byte ODR indicator of each global, and
  # the exception personality pointer every object that can unwind shares.
  if(line MATCHES "^([^ ]+) " AND NOT CMAKE_MATCH_1 STREQUAL "__odr_asan.${expected}"
     AND NOT CMAKE_MATCH_1 STREQUAL "DW.ref.__gxx_personality_v0")
    list(APPEND symbols "${CMAKE_MATCH_1}")
  endif()
endforeach()

if(NOT symbols STREQUAL expected)
  list(REMOVE_ITEM symbols "${expected}")
  string(REPLACE ";" ", " extra "${symbols}")
  message(FATAL_ERROR "${OBJECT} must define packfold::detail::${TABLE} (${expected}) and nothing else, "
                      "so that no code built for its instruction set serves other callers; it also defines: ${extra}")
endif()
