# Helpers that keep every library's CMakeLists.txt short.
#
#   vex_library(NAME [STATIC|SHARED|OBJECT] [DIRS d1 d2 ...] [DEPS ...] [PUBLIC_DEPS ...] [PCH ...]
#               [ALONE file ...])
#     Builds a library from every .cpp/.c below the listed directories (default: the current one),
#     leaving out tests (*_test.cpp), fuzz targets (*_fuzz.cpp) and benchmarks (*_bench.cpp).
#     The repository root is on its include path, so headers are included as "engine/option/x.h".
#
#     PCH names the heavy headers its sources share, precompiled once for the library (VEX_PCH).
#     The library is a unity build: VEX_LIBRARY_UNITY of its files at a time (in the sorted order)
#     compile as one translation unit, so the headers they share and the inline functions and
#     templates they all use are compiled once per batch (about half the compile time for the
#     app, engine and core libraries). A name a source file keeps to itself (anonymous namespace,
#     static) must therefore differ from the names in the files beside it. The files after ALONE
#     (paths below the current source folder) are compiled on their own, outside the batches.
#     Every batch file includes its sources by paths relative to itself, so the batches of two
#     checkouts are the same text and the compiler cache serves one checkout's objects to the other.
#
#   vex_tests(LIBRARY [LABEL unit|e2e] [E2E Suite ...] [ALONE Suite ...] [SOAK Suite ...] [SHARDS n]
#             [E2E_SHARDS n] [LEAKS] [UNITY] [DIRS ...] [DEPS ...] [PCH ...] [ENV VAR=value ...])
#     Registers every *_test.cpp below the directories as one test executable LIBRARY_test. Its
#     cases run as a few CTest tests, the shards LIBRARY.<label>.shardIofN (SHARDS of them,
#     VEX_TEST_SHARDS unless given): GoogleTest's sharding gives each shard its share of the cases,
#     which run one after the other in one process, shuffled with the fixed seed VEX_TEST_SEED, so
#     a case that leans on what ran before it fails the same way every run. A failing shard's
#     output names the failing cases (ctest --output-on-failure; run the program with
#     --gtest_filter=Suite.Case to repeat one). New test files and cases join the shards by
#     themselves.
#     The cases listed after E2E (GoogleTest filter patterns; a bare suite name means all its cases)
#     are end-to-end (real peer programs, the built programs) and run in shards of their own
#     (E2E_SHARDS, default SHARDS) labelled e2e; the other shards carry LABEL.
#     The cases listed after ALONE run one per process, each its own CTest test LIBRARY.Suite.Case
#     (listed by the program when CTest starts; labelled e2e when E2E lists them too). Only cases
#     that cannot share a process go there, each pattern with a comment saying why: they change
#     state of the whole process that the others rely on (the environment, the working directory,
#     signal handlers, one-time toolkit set-up), fork, or take over the process's namespaces.
#     SHARDS 0 runs every case of the program alone (a program whose cases have not yet been seen
#     to pass together).
#     The cases listed after SOAK (same patterns) are the long matrices: each alone, label soak, an
#     hour's time limit, left out of `make test` and run by `make soak`.
#     LEAKS turns on the leak checker in the sanitizer build. The test files are compiled
#     with VEX_TEST_CODE_FLAGS and VEX_LEAN_CHECK_FLAGS added (the sanitizer build: no
#     optimisation, no line tables, the costliest checks left out).
#     With UNITY the executable is a unity build: its test files are compiled a few at a time as one
#     translation unit (headers and instantiations are compiled once per batch instead of once per
#     file). A batch takes the next files of the sorted list while their measured compile cost
#     (cmake/unity_costs.txt, written by scripts/unity-costs; the median file costs 10) stays within
#     VEX_UNITY_BUDGET and it has at most VEX_UNITY_BATCH files, so no batch holds up the end of the
#     build; a file over the budget is compiled alone. The costliest batches come first in the
#     build order. A name a test file keeps to itself (anonymous namespace, static) must therefore
#     differ from the names in the test files near it, and GoogleTest's namespace is named
#     ::testing in full.
#
# Common header sets for PCH:
set(VEX_PCH_STD <string> <vector> <map> <memory> <functional> <optional> <chrono> <stdexcept>
    <filesystem>)
set(VEX_PCH_JSON <nlohmann/json.hpp>)
set(VEX_PCH_ASIO <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/buffer.hpp>
    <boost/asio/co_spawn.hpp> <boost/asio/use_awaitable.hpp> <boost/asio/io_context.hpp>
    <boost/asio/ip/tcp.hpp> <boost/asio/ip/udp.hpp> <boost/asio/steady_timer.hpp>
    <boost/asio/this_coro.hpp> <boost/asio/post.hpp>)
set(VEX_PCH_GTEST <gtest/gtest.h> <gmock/gmock.h>)

function(_vex_collect out)
  set(dirs ${ARGN})
  if(NOT dirs)
    set(dirs ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(files)
  foreach(d IN LISTS dirs)
    if(NOT IS_ABSOLUTE ${d})
      set(d ${CMAKE_CURRENT_SOURCE_DIR}/${d})
    endif()
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${d}/*.cpp ${d}/*.c)
    list(APPEND files ${found})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# Each test file's measured compile cost, from cmake/unity_costs.txt ("<cost> <path below the
# repository>" a line); a file not measured yet counts as the median file (10).
function(_vex_unity_costs out_prefix files)
  set(table ${PROJECT_SOURCE_DIR}/cmake/unity_costs.txt)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${table})
  if(EXISTS ${table})
    file(STRINGS ${table} lines REGEX "^[0-9]")
    foreach(line IN LISTS lines)
      if(line MATCHES "^([0-9]+)[ \t]+(.+)$")
        set(cost_${CMAKE_MATCH_2} ${CMAKE_MATCH_1})
      endif()
    endforeach()
  endif()
  foreach(f IN LISTS files)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${f})
    if(DEFINED cost_${rel})
      set(${out_prefix}${f} ${cost_${rel}} PARENT_SCOPE)
    else()
      set(${out_prefix}${f} 10 PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

# The sources of the unity build of `exe` in `out`: its test files cut into batches by measured
# cost (see vex_tests), each batch a generated file that includes its test files, the costliest
# batch first, as the build starts them in this order. A batch of one file is that file.
function(_vex_unity_batches out exe files)
  _vex_unity_costs(cost_ "${files}")
  set(batches 0)
  set(load_0 0)
  set(files_0)
  foreach(f IN LISTS files)
    list(LENGTH files_${batches} count)
    math(EXPR after "${load_${batches}} + ${cost_${f}}")
    if(count GREATER 0 AND (after GREATER VEX_UNITY_BUDGET OR NOT count LESS VEX_UNITY_BATCH))
      math(EXPR batches "${batches} + 1")
      set(load_${batches} 0)
      set(files_${batches})
    endif()
    math(EXPR load_${batches} "${load_${batches}} + ${cost_${f}}")
    list(APPEND files_${batches} ${f})
  endforeach()
  set(ranked)
  foreach(i RANGE ${batches})
    string(LENGTH "${load_${i}}" len)
    math(EXPR width "8 - ${len}")
    string(REPEAT "0" ${width} pad)
    list(APPEND ranked "${pad}${load_${i}}:${i}")
  endforeach()
  list(SORT ranked COMPARE NATURAL ORDER DESCENDING)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${exe}.unity)
  set(sources)
  set(rank 0)
  foreach(entry IN LISTS ranked)
    string(REGEX REPLACE "^.*:" "" i "${entry}")
    list(LENGTH files_${i} count)
    if(count EQUAL 1)
      list(APPEND sources ${files_${i}})
    else()
      _vex_write_batch(${dir}/batch_${rank}.cpp "A unity batch of ${exe}, written by vex_tests."
                       "${files_${i}}")
      list(APPEND sources ${dir}/batch_${rank}.cpp)
    endif()
    math(EXPR rank "${rank} + 1")
  endforeach()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# Precompiles `headers` for `target`. <utility> comes first: Boost 1.74's Asio needs it ahead of its
# own headers (see vex_asio), and a target with precompiled headers gets it from them.
function(vex_precompile target)
  if(NOT VEX_PCH OR NOT ARGN)
    return()
  endif()
  target_precompile_headers(${target} PRIVATE <utility> ${ARGN})
  set_target_properties(${target} PROPERTIES VEX_HAS_PCH ON)
endfunction()

function(vex_library name)
  cmake_parse_arguments(L "STATIC;SHARED;OBJECT" "" "DIRS;DEPS;PUBLIC_DEPS;EXCLUDE;PCH;ALONE" ${ARGN})
  _vex_collect(files ${L_DIRS})
  list(FILTER files EXCLUDE REGEX "_(test|fuzz|bench)\\.(cpp|c)$")
  foreach(pattern IN LISTS L_EXCLUDE)
    list(FILTER files EXCLUDE REGEX "${pattern}")
  endforeach()
  set(kind STATIC)
  if(L_SHARED)
    set(kind SHARED)
  elseif(L_OBJECT)
    set(kind OBJECT)
  endif()
  if(NOT files)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${name} INTERFACE ${L_DEPS} ${L_PUBLIC_DEPS})
    return()
  endif()
  set(sources ${files})
  if(VEX_LIBRARY_UNITY GREATER 1)
    _vex_library_batches(sources ${name} "${files}" "${L_ALONE}")
  endif()
  add_library(${name} ${kind} ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PRIVATE ${L_DEPS} PUBLIC ${L_PUBLIC_DEPS})
  vex_precompile(${name} ${L_PCH})
endfunction()

# Writes `text` as the unity batch `path` that includes `files`, each by its path relative to the
# batch's folder (see vex_library).
function(_vex_write_batch path header files)
  get_filename_component(dir ${path} DIRECTORY)
  set(text "/* ${header} */\n")
  foreach(f IN LISTS files)
    file(RELATIVE_PATH rel ${dir} ${f})
    string(APPEND text "#include \"${rel}\"\n")
  endforeach()
  file(CONFIGURE OUTPUT ${path} CONTENT "${text}" @ONLY)
endfunction()

# The sources of library `name` in `out`: its files in their sorted order, VEX_LIBRARY_UNITY at a
# time in generated batch files, but those `alone` names, which compile by themselves.
function(_vex_library_batches out name files alone)
  set(batched)
  set(single)
  foreach(f IN LISTS files)
    file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${f})
    if(rel IN_LIST alone)
      list(APPEND single ${f})
    else()
      list(APPEND batched ${f})
    endif()
  endforeach()
  set(sources ${single})
  list(LENGTH batched count)
  set(index 0)
  set(first 0)
  while(first LESS count)
    math(EXPR left "${count} - ${first}")
    set(take ${VEX_LIBRARY_UNITY})
    if(left LESS take)
      set(take ${left})
    endif()
    list(SUBLIST batched ${first} ${take} batch)
    if(take EQUAL 1)
      list(APPEND sources ${batch})
    else()
      set(path ${CMAKE_CURRENT_BINARY_DIR}/${name}.unity/unity_${index}.cpp)
      _vex_write_batch(${path} "A unity batch of ${name}, written by vex_library." "${batch}")
      list(APPEND sources ${path})
    endif()
    math(EXPR first "${first} + ${take}")
    math(EXPR index "${index} + 1")
  endwhile()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# The sanitizer build's leak checker runs for a test's processes (and the programs they start)
# where `leaks` is true. Only one variable is set here: a test's properties are a flat list, so
# the other sanitizer options (suppressions, stacks) come from the Makefile's environment.
function(_vex_sanitizer_env out leaks)
  set(env)
  if(VEX_SANITIZE)
    if(leaks)
      set(env "ASAN_OPTIONS=detect_leaks=1")
    else()
      set(env "ASAN_OPTIONS=detect_leaks=0")
    endif()
  endif()
  set(${out} ${env} PARENT_SCOPE)
endfunction()

# Registers the cases of `exe` that `filter` selects as `shards` CTest tests (PREFIX.shardIofN), each
# running its share of the cases in one process, in an order shuffled with VEX_TEST_SEED, so a case
# that depends on what ran before it in the same process shows up at the same place every run.
function(_vex_test_shards exe prefix filter shards label timeout env)
  foreach(i RANGE 1 ${shards})
    math(EXPR index "${i} - 1")
    set(name ${prefix}.shard${i}of${shards})
    add_test(NAME ${name} COMMAND ${exe} --gtest_filter=${filter} --gtest_shuffle
                                         --gtest_random_seed=${VEX_TEST_SEED})
    set(shard_env ${env} GTEST_TOTAL_SHARDS=${shards} GTEST_SHARD_INDEX=${index})
    set_tests_properties(${name} PROPERTIES LABELS ${label} TIMEOUT ${timeout}
      ENVIRONMENT "${shard_env}")
  endforeach()
endfunction()

# Has CTest register, before the tests run, each case of the test program `exe` that `filter`
# selects as a test of its own (see cmake/vex_alone_tests.cmake); `kind` names the include file.
function(_vex_alone_include exe library kind filter e2e_filter label timeout env)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${exe}_${kind}_include.cmake)
  # The list is made again when the program is relinked; its name holds the filters too, so a
  # changed list of cases apart is not answered from a list made for the old one.
  string(MD5 filters "${filter}|${e2e_filter}")
  string(SUBSTRING ${filters} 0 12 filters)
  file(WRITE ${include_file}
    "include([==[${PROJECT_SOURCE_DIR}/cmake/vex_alone_tests.cmake]==])\n"
    "vex_alone_tests(EXE [==[${CMAKE_BINARY_DIR}/tests/${exe}]==] PREFIX [==[${library}.]==]\n"
    "  FILTER [==[${filter}]==] E2E_FILTER [==[${e2e_filter}]==]\n"
    "  LABEL ${label} TIMEOUT ${timeout} CACHE [==[${CMAKE_CURRENT_BINARY_DIR}/${exe}_${kind}_${filters}_tests.cmake]==]\n"
    "  ENV [==[${env}]==])\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

function(vex_tests library)
  cmake_parse_arguments(T "LEAKS;UNITY" "LABEL;SHARDS;E2E_SHARDS" "DIRS;DEPS;ENV;PCH;E2E;ALONE;SOAK"
                        ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT DEFINED T_SHARDS)
    set(T_SHARDS ${VEX_TEST_SHARDS})
  endif()
  if(NOT DEFINED T_E2E_SHARDS)
    set(T_E2E_SHARDS ${T_SHARDS})
  endif()
  if(T_SHARDS EQUAL 0)
    set(T_ALONE "*")  # every case alone, as for a program not yet checked to share a process
  endif()
  _vex_collect(files ${T_DIRS})
  list(FILTER files INCLUDE REGEX "_test\\.cpp$")
  if(NOT files)
    return()
  endif()
  set(exe ${library}_test)
  set(sources ${files})
  if(T_UNITY AND VEX_UNITY_BATCH GREATER 1)
    _vex_unity_batches(sources ${exe} "${files}")
  endif()
  add_executable(${exe} ${sources})
  set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${exe} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest GTest::gmock_main Threads::Threads)
  separate_arguments(test_code_flags UNIX_COMMAND "${VEX_TEST_CODE_FLAGS} ${VEX_LEAN_CHECK_FLAGS}")
  target_compile_options(${exe} PRIVATE ${test_code_flags})
  vex_precompile(${exe} ${T_PCH} ${VEX_PCH_GTEST})
  _vex_sanitizer_env(env ${T_LEAKS})
  list(APPEND env ${T_ENV})

  # GoogleTest filters: a bare suite name means all its cases.
  list(TRANSFORM T_E2E REPLACE "^([^.]+)$" "\\1.*")
  list(JOIN T_E2E ":" e2e_filter)
  list(TRANSFORM T_ALONE REPLACE "^([^.]+)$" "\\1.*")
  list(JOIN T_ALONE ":" alone_filter)
  list(TRANSFORM T_SOAK REPLACE "^([^.]+)$" "\\1.*")
  list(JOIN T_SOAK ":" soak_filter)
  set(apart ${T_E2E} ${T_ALONE} ${T_SOAK})
  list(JOIN apart ":" apart_filter)
  # What runs alone or in the e2e shards leaves the soak cases to their own tests.
  set(not_soak "")
  if(soak_filter)
    set(not_soak "-${soak_filter}")
  endif()
  set(main_filter "*")
  if(apart_filter)
    set(main_filter "*-${apart_filter}")
  endif()
  if(T_SHARDS GREATER 0)
    _vex_test_shards(${exe} ${library}.${T_LABEL} "${main_filter}" ${T_SHARDS} ${T_LABEL}
                     ${VEX_SHARD_TIMEOUT} "${env}")
  endif()
  if(T_E2E AND T_SHARDS GREATER 0)
    set(e2e_shard_filter "${e2e_filter}")
    set(e2e_apart ${T_ALONE} ${T_SOAK})
    if(e2e_apart)
      list(JOIN e2e_apart ":" e2e_apart_filter)
      set(e2e_shard_filter "${e2e_filter}-${e2e_apart_filter}")
    endif()
    _vex_test_shards(${exe} ${library}.e2e "${e2e_shard_filter}" ${T_E2E_SHARDS} e2e
                     ${VEX_SHARD_TIMEOUT} "${env}")
  endif()
  if(T_ALONE)
    _vex_alone_include(${exe} ${library} alone "${alone_filter}${not_soak}" "${e2e_filter}"
                       ${T_LABEL} 300 "${env}")
  endif()
  if(T_SOAK)
    _vex_alone_include(${exe} ${library} soak "${soak_filter}" "" soak 3600 "${env}")
  endif()
endfunction()

# What the test program `exe` needs when it runs, not when it compiles (the programs and libraries
# it starts or loads, the built assets it reads): built before `exe` is linked, without holding up
# the compilation of its files as add_dependencies would (the assets alone wait for the engine).
function(vex_test_runtime exe)
  if(NOT TARGET ${exe}_runtime)
    set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${exe}_runtime.stamp)
    add_custom_command(OUTPUT ${stamp} COMMAND ${CMAKE_COMMAND} -E touch ${stamp} VERBATIM)
    add_custom_target(${exe}_runtime DEPENDS ${stamp})
    set_property(TARGET ${exe} APPEND PROPERTY LINK_DEPENDS ${stamp})
  endif()
  add_dependencies(${exe}_runtime ${ARGN})
endfunction()

# A program of this repository: lands in build/ and finds its libraries in build/lib/.
function(vex_program name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PRIVATE ${P_DEPS})
  set_target_properties(${name} PROPERTIES BUILD_RPATH "\$ORIGIN/lib" INSTALL_RPATH "\$ORIGIN/lib"
                                           BUILD_WITH_INSTALL_RPATH ON)
endfunction()

# Fuzz targets: every NAME_fuzz.cpp below the directories defines LLVMFuzzerTestOneInput and is
# linked with the repeatable driver in cmake/fuzz_driver.cpp against LIBRARY. Its seed corpus is
# the folder fuzz_corpus/NAME beside the source. Each runs as a CTest test (label unit), so the
# sanitizer build runs them too; the target fuzz_targets builds every one. PREFIX names the
# executables and tests (default: LIBRARY). BUDGETS gives a target whose inputs each drive a long
# run fewer mutations than ITERATIONS: NAME=COUNT. The test PREFIX.fuzz.NAME feeds the corpus and
# the first 1/VEX_FUZZ_SHORT_DIVISOR of the mutations (the same ones each run); the whole budget
# is PREFIX.fuzz.NAME.long, labelled soak like the other long runs.
function(vex_fuzz library)
  if(NOT TARGET fuzz_targets)
    add_custom_target(fuzz_targets)
    # The driver is the same for every target: compiled once.
    add_library(vex_fuzz_driver OBJECT ${PROJECT_SOURCE_DIR}/cmake/fuzz_driver.cpp)
  endif()
  cmake_parse_arguments(F "" "ITERATIONS;PREFIX" "DIRS;DEPS;BUDGETS" ${ARGN})
  if(NOT F_ITERATIONS)
    set(F_ITERATIONS 20000)
  endif()
  if(NOT F_PREFIX)
    set(F_PREFIX ${library})
  endif()
  _vex_collect(files ${F_DIRS})
  list(FILTER files INCLUDE REGEX "_fuzz\\.cpp$")
  foreach(src IN LISTS files)
    get_filename_component(base ${src} NAME_WE)
    get_filename_component(dir ${src} DIRECTORY)
    string(REGEX REPLACE "_fuzz$" "" name ${base})
    set(exe ${F_PREFIX}_${name}_fuzz)
    add_executable(${exe} ${src} $<TARGET_OBJECTS:vex_fuzz_driver>)
    set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    target_link_libraries(${exe} PRIVATE ${library} ${F_DEPS})
    add_dependencies(fuzz_targets ${exe})
    set(corpus ${dir}/fuzz_corpus/${name})
    if(NOT EXISTS ${corpus})
      set(corpus ${CMAKE_CURRENT_BINARY_DIR}/empty_corpus)
      file(MAKE_DIRECTORY ${corpus})
    endif()
    set(iterations ${F_ITERATIONS})
    foreach(budget IN LISTS F_BUDGETS)
      if(budget MATCHES "^${name}=([0-9]+)$")
        set(iterations ${CMAKE_MATCH_1})
      endif()
    endforeach()
    math(EXPR short "(${iterations} + ${VEX_FUZZ_SHORT_DIVISOR} - 1) / ${VEX_FUZZ_SHORT_DIVISOR}")
    add_test(NAME ${F_PREFIX}.fuzz.${name} COMMAND ${exe} ${corpus} ${short})
    add_test(NAME ${F_PREFIX}.fuzz.${name}.long COMMAND ${exe} ${corpus} ${iterations})
    _vex_sanitizer_env(env ON)
    set_tests_properties(${F_PREFIX}.fuzz.${name} PROPERTIES LABELS unit TIMEOUT 600)
    set_tests_properties(${F_PREFIX}.fuzz.${name}.long PROPERTIES LABELS soak TIMEOUT 3600)
    if(env)
      set_tests_properties(${F_PREFIX}.fuzz.${name} ${F_PREFIX}.fuzz.${name}.long
                           PROPERTIES ENVIRONMENT "${env}")
    endif()
  endforeach()
endfunction()
