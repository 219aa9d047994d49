# Run by CTest before the tests (through a test program's include file, see vex_tests): registers
# each case of the program that matches FILTER as a CTest test of its own, run in a process of its
# own. A case that also matches E2E_FILTER is labelled e2e, the others LABEL.
#
# The program itself says which cases match (--gtest_list_tests with each filter), so the filters
# mean exactly what they mean to GoogleTest. The list is kept in CACHE and made again only when
# the program is newer than it.
#
#   vex_alone_tests(EXE path PREFIX text FILTER f [E2E_FILTER f] LABEL l TIMEOUT s CACHE path
#                   [ENV VAR=value ...])

# The cases of `exe` that `filter` selects ("Suite.Case" each), in the program's order.
function(_vex_alone_list out exe filter)
  execute_process(COMMAND "${exe}" --gtest_list_tests "--gtest_filter=${filter}"
                  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc TIMEOUT 60)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot list the cases of ${exe} (${rc}):\n${listing}${errors}")
  endif()
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(cases)
  set(suite)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE " *#.*$" "" line "${line}")  # "# GetParam() = ..." and the like
    if(line STREQUAL "")
      continue()
    elseif(line MATCHES "^  +(.+)$")
      list(APPEND cases "${suite}.${CMAKE_MATCH_1}")
    elseif(line MATCHES "^(.+)\\.$")
      set(suite "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${out} ${cases} PARENT_SCOPE)
endfunction()

function(vex_alone_tests)
  cmake_parse_arguments(A "" "EXE;PREFIX;FILTER;E2E_FILTER;LABEL;TIMEOUT;CACHE" "ENV" ${ARGN})
  if(NOT EXISTS "${A_EXE}")
    get_filename_component(name "${A_EXE}" NAME)
    add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)
    return()
  endif()
  if(NOT EXISTS "${A_CACHE}" OR "${A_EXE}" IS_NEWER_THAN "${A_CACHE}")
    _vex_alone_list(cases "${A_EXE}" "${A_FILTER}")
    set(e2e_cases)
    if(A_E2E_FILTER)
      _vex_alone_list(e2e_cases "${A_EXE}" "${A_E2E_FILTER}")
    endif()
    set(script "")
    foreach(case IN LISTS cases)
      set(label "${A_LABEL}")
      list(FIND e2e_cases "${case}" at)  # CTest reads this without the policy behind IN_LIST
      if(at GREATER -1)
        set(label e2e)
      endif()
      set(test "[==[${A_PREFIX}${case}]==]")
      string(APPEND script "add_test(${test} [==[${A_EXE}]==] [==[--gtest_filter=${case}]==])\n"
             "set_tests_properties(${test} PROPERTIES LABELS ${label} TIMEOUT ${A_TIMEOUT}"
             " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]")
      if(A_ENV)
        string(APPEND script " ENVIRONMENT [==[${A_ENV}]==]")
      endif()
      string(APPEND script ")\n")
      if(case MATCHES "(^|\\.)DISABLED_")
        string(APPEND script "set_tests_properties(${test} PROPERTIES DISABLED TRUE)\n")
      endif()
    endforeach()
    file(WRITE "${A_CACHE}" "${script}")
  endif()
  include("${A_CACHE}")
endfunction()
