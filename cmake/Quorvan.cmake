# Helpers that every folder's CMakeLists.txt uses:
#   qv_library(<target> SOURCES ... [DEPS ...] [OWN_UNIT ...])
#                                                     one static library per folder
#   qv_executable(<target> SOURCES ... [DEPS ...])
#   qv_test(<target> SOURCES ... [DEPS ...] [TSAN] [OWN_UNIT ...])
#                                                     a GoogleTest program, label "unit", a ctest
#                                                     entry a test suite
#                                                     (TSAN: label "tsan" too, built in ThreadSanitizer builds only;
#                                                     OWN_UNIT: those of the SOURCES that compile on
#                                                     their own, outside the batches)
#   qv_pytest(<name> SCRIPT <file.py> [DEPS ...] [ARGS ...] [COST <seconds>])
#                                                     an end-to-end test, label "integration"
#   qv_fuzz(<target> SOURCES ... [DEPS ...])          a libFuzzer target (QV_FUZZ only)
#   qv_bench(<target> SOURCES ... [DEPS ...] [SMOKE_FILTER <regex>])
#                                                     a Google Benchmark program (QV_BENCH only) and
#                                                     its smoke test, label "bench"
#   qv_bench_driver(<name> SCRIPT <file.py> | COMMAND ... [ARGS ...] [COST <seconds>])
#                                                     a benchmark driver's smoke mode as a test,
#                                                     label "bench" (QV_BENCH only)
include_guard(GLOBAL)

find_package(Threads REQUIRED)

add_library(qv_config INTERFACE)
target_include_directories(qv_config INTERFACE "${CMAKE_SOURCE_DIR}")
# Large files and 64-bit times on the 32-bit board too (stat, readdir and time stamps).
target_compile_definitions(qv_config INTERFACE _FILE_OFFSET_BITS=64 _TIME_BITS=64)
# The release level reaches the files that include foundation/release.h
# only, through a header the build writes, not as a definition on every
# command line: every other file then compiles alike at both levels, and a
# tree of the other level with the same flags takes its object from ccache.
set(_qv_release_dir "${CMAKE_BINARY_DIR}/release_level")
file(CONFIGURE OUTPUT "${_qv_release_dir}/qv_release_level.h"
     CONTENT "// Written by the build (cmake/Quorvan.cmake, QV_RELEASE).\n#define QV_RELEASE_LEVEL ${QV_RELEASE}\n")
target_include_directories(qv_config INTERFACE "${_qv_release_dir}")
target_compile_options(qv_config INTERFACE -Wall -Wextra)
if(QV_WERROR)
  target_compile_options(qv_config INTERFACE -Werror)
endif()
# Objects, debug info and __FILE__ name the sources relative to the checkout.
target_compile_options(qv_config INTERFACE "-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=")
target_link_libraries(qv_config INTERFACE Threads::Threads)
if(QV_SANITIZE)
  target_compile_options(qv_config INTERFACE -fsanitize=${QV_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(qv_config INTERFACE -fsanitize=${QV_SANITIZE})
  # Bounds and precondition checks in the standard library's containers.
  target_compile_definitions(qv_config INTERFACE _GLIBCXX_ASSERTIONS)
  # These builds check and never ship: -O1, the level the sanitizers are
  # made for, with line tables for their reports, takes about a third less
  # compile time than -O2 -g. A tree of the fuzz targets alone
  # (bench/fuzz_round.sh) keeps -O2 for their speed; in the test command's
  # tree, which builds them beside the tests, they take the tests' -O1.
  # Line tables are all the reports need, and compile a tenth faster than
  # full debug information.
  if(NOT QV_FUZZ OR QV_TESTS)
    set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
    set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
  else()
    set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG")
    set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG")
  endif()
elseif(QV_HARDEN AND NOT QV_FUZZ)
  # What a Debian package gets: the program is a root daemon on the network.
  # _FORTIFY_SOURCE works only with optimisation, so not in Debug builds.
  target_compile_options(qv_config INTERFACE -fstack-protector-strong -Wformat -Werror=format-security)
  target_compile_definitions(qv_config INTERFACE $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
  target_link_options(qv_config INTERFACE LINKER:-z,relro,-z,now)
endif()
# The programs that only check (tests, fuzz targets, benchmarks) link with
# lld where it is installed: a third of the time and memory of the default
# linker, and a build links some ninety of them. GCC looks for the linker
# by its own target's name, so it is shown the way through a folder of the
# build. quorvan4 itself links as the package links it.
set(QV_CHECK_LINK_OPTIONS "")
find_program(QV_LD_LLD ld.lld)
if(QV_LD_LLD)
  set(_qv_lld_dir "${CMAKE_BINARY_DIR}/lld")
  file(MAKE_DIRECTORY "${_qv_lld_dir}")
  file(CREATE_LINK "${QV_LD_LLD}" "${_qv_lld_dir}/ld.lld" SYMBOLIC)
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_LINK_OPTIONS "-B${_qv_lld_dir}" -fuse-ld=lld)
  check_cxx_source_compiles("int main() { return 0; }" QV_LINKS_WITH_LLD)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(QV_LINKS_WITH_LLD)
    set(QV_CHECK_LINK_OPTIONS "-B${_qv_lld_dir}" -fuse-ld=lld)
  endif()
endif()

# ThreadSanitizer test programs (qv_test ... TSAN) only where they run: in a
# ThreadSanitizer build.
if(QV_SANITIZE MATCHES "thread")
  set(QV_TSAN_TESTS ON)
else()
  set(QV_TSAN_TESTS OFF)
endif()
# With the fuzz targets the libraries and the targets' own code are
# instrumented for coverage (qv_library, qv_fuzz); only the fuzz programs
# get the libFuzzer main. The test programs' own code is not: a test
# program links the instrumented libraries, and the sanitizer's run-time
# gives the hooks that libFuzzer would fill.
if(QV_FUZZ)
  set(QV_FUZZ_COMPILE_OPTIONS -fsanitize=fuzzer-no-link)
else()
  set(QV_FUZZ_COMPILE_OPTIONS "")
endif()

# Precompiled headers (clang only; QV_PCH): qv_precompile(<out> <target>
# <header> [<imported target> ...] OPTIONS ...) compiles <header> once a
# tree with the command line of the targets that then read it in place of
# the headers it names: the build's flags, qv_config's definitions and
# options, and those of the imported targets, then OPTIONS, each where the
# targets have them. It sets <out> to the file, empty where there is none.
# The header is compiled from standard input in a fixed working directory,
# so the file names neither the tree nor the clone: the r5308 tree, whose
# other objects are the asan tree's, finds them in ccache with the same
# file. GCC's precompiled headers (77 to 100 MB) took longer to load than
# their headers took to read.
option(QV_PCH "Precompile the standard headers for the libraries and test programs (clang)" ON)
string(TOUPPER "${CMAKE_BUILD_TYPE}" _qv_config_name)
separate_arguments(_qv_build_flags UNIX_COMMAND "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${_qv_config_name}}")
function(qv_precompile out target header)
  cmake_parse_arguments(A "" "" "OPTIONS" ${ARGN})
  set(${out} "" PARENT_SCOPE)
  if(NOT QV_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  set(_pch "${CMAKE_BINARY_DIR}/precompiled/${target}.pch")
  set(_options "")
  foreach(_t qv_config ${A_UNPARSED_ARGUMENTS})
    set(_defs "$<TARGET_PROPERTY:${_t},INTERFACE_COMPILE_DEFINITIONS>")
    list(APPEND _options "$<$<BOOL:${_defs}>:-D$<JOIN:${_defs},$<SEMICOLON>-D>>"
                         "$<TARGET_PROPERTY:${_t},INTERFACE_COMPILE_OPTIONS>")
    # An imported target's own include directory, unless the compiler searches it anyway.
    if(NOT _t STREQUAL "qv_config")
      get_target_property(_dirs ${_t} INTERFACE_INCLUDE_DIRECTORIES)
      foreach(_dir IN LISTS _dirs)
        if(_dir AND NOT _dir IN_LIST CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
          list(APPEND _options "-I${_dir}")
        endif()
      endforeach()
    endif()
  endforeach()
  add_custom_command(
    OUTPUT "${_pch}"
    COMMAND sh -c "in=$1 out=$2 && shift 2 && \"$@\" <\"$in\" >\"$out.new\" && mv \"$out.new\" \"$out\""
            ${target} "${header}" "${_pch}" "${CMAKE_CXX_COMPILER}" ${_qv_build_flags} ${_options} ${A_OPTIONS}
            ${CMAKE_CXX17_STANDARD_COMPILE_OPTION} -fpch-instantiate-templates -Xclang -fno-pch-timestamp
            -working-directory / -x c++-header - -o -
    DEPENDS "${header}"
    COMMENT "Precompiling ${header}"
    COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_target(${target} DEPENDS "${_pch}")
  set(${out} "${_pch}" PARENT_SCOPE)
endfunction()
# A target that reads a precompiled header: its sources wait for the file
# and are compiled again when it changes.
function(_qv_read_precompiled name pch)
  if(pch)
    add_dependencies(${name} ${ARGN})
    get_target_property(_sources ${name} SOURCES)
    set_property(SOURCE ${_sources} APPEND PROPERTY OBJECT_DEPENDS "${pch}")
  endif()
endfunction()

# The files of the tree that depend on the release level: those that
# include foundation/release.h, themselves or through a header of the tree,
# read from their #include lines when the tree is configured. The batches
# below keep them apart from the other files, so that a batch of files that
# do not depend on it compiles alike at both levels. A list out of date (an
# include added since) costs only that sharing: the level itself comes from
# the header the build writes.
set(_qv_release_header "${CMAKE_SOURCE_DIR}/foundation/release.h")
function(_qv_includes_of file out)  # the tree's files that a file includes
  file(STRINGS "${file}" _lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
  get_filename_component(_dir "${file}" DIRECTORY)
  set(_found "")
  foreach(_line IN LISTS _lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" _name "${_line}")
    # As the compiler resolves them: beside the file, then from the top.
    foreach(_cand "${_dir}/${_name}" "${CMAKE_SOURCE_DIR}/${_name}")
      if(EXISTS "${_cand}")
        get_filename_component(_cand "${_cand}" ABSOLUTE)
        list(APPEND _found "${_cand}")
        break()
      endif()
    endforeach()
  endforeach()
  set(${out} "${_found}" PARENT_SCOPE)
endfunction()
function(_qv_find_release_headers)
  set(_headers "")
  foreach(_root foundation settings server bus logic services devices tests fuzz bench)
    file(GLOB_RECURSE _h "${CMAKE_SOURCE_DIR}/${_root}/*.h")
    list(APPEND _headers ${_h})
  endforeach()
  foreach(_h IN LISTS _headers)
    _qv_includes_of("${_h}" _inc)
    set("_inc_${_h}" "${_inc}")
  endforeach()
  set(_dependent "${_qv_release_header}")
  set(_changed TRUE)
  while(_changed)
    set(_changed FALSE)
    foreach(_h IN LISTS _headers)
      if(_h IN_LIST _dependent)
        continue()
      endif()
      foreach(_i IN LISTS "_inc_${_h}")
        if(_i IN_LIST _dependent)
          list(APPEND _dependent "${_h}")
          set(_changed TRUE)
          break()
        endif()
      endforeach()
    endforeach()
  endwhile()
  set_property(GLOBAL PROPERTY QV_RELEASE_HEADERS "${_dependent}")
endfunction()
_qv_find_release_headers()

# Batches: a target's sources compiled QV_..._BATCH at a time as one
# translation unit (a unity build), so the headers they share are read once
# a batch. Names at file scope (static, anonymous namespace) must then
# differ between the files of one target; OWN_UNIT names the sources that
# keep a clashing name and compile alone. The files that depend on the
# release level form batches of their own, after the others. A batch is a
# file of the build tree that includes its sources by their path from the
# top of the tree (found through qv_config's include directory), so that it
# reads the same in every clone: ccache then finds its object from the
# manifest of the files it included, without running the preprocessor, in
# this tree, in the other level's and in another clone's (CMakeLists.txt).
# Sets <out> to what the target compiles: the batches and the sources that
# compile alone.
function(qv_batch_sources out name size)
  cmake_parse_arguments(A "" "" "SOURCES;OWN_UNIT" ${ARGN})
  if(NOT size GREATER 1)
    set(${out} "${A_SOURCES}" PARENT_SCOPE)
    return()
  endif()
  get_property(_release_headers GLOBAL PROPERTY QV_RELEASE_HEADERS)
  set(_own "")
  foreach(_s IN LISTS A_OWN_UNIT)
    get_filename_component(_s "${_s}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND _own "${_s}")
  endforeach()
  set(_compiled "")
  set(_alike "")
  set(_level "")
  foreach(_s IN LISTS A_SOURCES)
    get_filename_component(_abs "${_s}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(NOT _abs MATCHES "\\.cpp$" OR _abs IN_LIST _own)
      list(APPEND _compiled "${_abs}")  # in no batch: compiled alone
      continue()
    endif()
    _qv_includes_of("${_abs}" _inc)
    set(_depends FALSE)
    foreach(_i IN LISTS _inc)
      if(_i IN_LIST _release_headers)
        set(_depends TRUE)
        break()
      endif()
    endforeach()
    if(_depends)
      list(APPEND _level "${_abs}")
    else()
      list(APPEND _alike "${_abs}")
    endif()
  endforeach()
  set(_dir "${CMAKE_CURRENT_BINARY_DIR}/${name}.batches")
  foreach(_kind alike level)
    list(LENGTH "_${_kind}" _count)
    set(_n 0)
    while(_n LESS _count)
      math(EXPR _last "${_n} + ${size} - 1")
      if(NOT _last LESS _count)
        math(EXPR _last "${_count} - 1")
      endif()
      if(_last EQUAL _n)
        list(GET "_${_kind}" ${_n} _s)
        list(APPEND _compiled "${_s}")  # a batch of one: the file itself
      else()
        math(EXPR _batch "${_n} / ${size}")
        set(_text "// Written by the build (qv_batch_sources in cmake/Quorvan.cmake).\n")
        foreach(_i RANGE ${_n} ${_last})
          list(GET "_${_kind}" ${_i} _s)
          file(RELATIVE_PATH _rel "${CMAKE_SOURCE_DIR}" "${_s}")
          string(APPEND _text "#include \"${_rel}\"\n")
        endforeach()
        # Written only when it changed, so a new configure rebuilds nothing.
        file(CONFIGURE OUTPUT "${_dir}/${_kind}_${_batch}.cpp" CONTENT "${_text}")
        list(APPEND _compiled "${_dir}/${_kind}_${_batch}.cpp")
      endif()
      math(EXPR _n "${_last} + 1")
    endwhile()
  endforeach()
  set(${out} "${_compiled}" PARENT_SCOPE)
endfunction()

# A batch includes its sources like headers, and GCC takes a fixture in an
# anonymous namespace under a test outside it for a header's fault.
function(_qv_batched_target_options name size)
  if(size GREATER 1)
    target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

# The libraries compile in batches of 8 in the checking builds (sanitizers,
# fuzzing), where their headers cost more than their code. Not larger: a
# whole library as one sanitized translation unit took three times as long
# (the settings library alone 130 s). A plain build, as the package makes
# it, compiles them file by file; the test command's r5308 stage asks for
# whole libraries, which there took a quarter less than batches of 8.
if(QV_SANITIZE OR QV_FUZZ)
  set(_qv_library_batch 8)
else()
  set(_qv_library_batch 0)
endif()
set(QV_LIBRARY_BATCH ${_qv_library_batch} CACHE STRING "Library sources compiled as one translation unit (0: each alone)")
# The standard headers the libraries use most (cmake/precompiled.h),
# precompiled once a tree where the libraries compile in batches: about a
# fifth of a sanitized batch's compile time. Where they compile file by
# file (the package), each source still reads its own headers.
set(QV_LIBRARY_PCH_FILE "")
if(QV_LIBRARY_BATCH GREATER 1)
  qv_precompile(QV_LIBRARY_PCH_FILE qv_library_pch "${CMAKE_SOURCE_DIR}/cmake/precompiled.h"
                OPTIONS ${QV_FUZZ_COMPILE_OPTIONS})
endif()

function(qv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;OWN_UNIT" ${ARGN})
  qv_batch_sources(_compiled ${name} "${QV_LIBRARY_BATCH}" SOURCES ${A_SOURCES} OWN_UNIT ${A_OWN_UNIT})
  add_library(${name} STATIC ${_compiled})
  target_link_libraries(${name} PUBLIC qv_config ${A_DEPS})
  target_compile_options(${name} PRIVATE ${QV_FUZZ_COMPILE_OPTIONS})
  _qv_batched_target_options(${name} "${QV_LIBRARY_BATCH}")
  if(QV_LIBRARY_PCH_FILE)
    target_compile_options(${name} PRIVATE "SHELL:-include-pch ${QV_LIBRARY_PCH_FILE}")
    _qv_read_precompiled(${name} "${QV_LIBRARY_PCH_FILE}" qv_library_pch)
  endif()
  set_property(GLOBAL APPEND PROPERTY QV_LIBRARIES ${name})
endfunction()

# A folder's sources: every .cpp in it, so developers adding a file touch no list.
function(qv_folder_sources out)
  file(GLOB _src CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.c")
  list(SORT _src)
  set(${out} ${_src} PARENT_SCOPE)
endfunction()

function(qv_executable name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE qv_config ${A_DEPS})
endfunction()

# Without GoogleTest (a machine set up for the demo alone) the program
# builds and the tests are left out, said once here.
if(QV_TESTS)
  find_package(GTest QUIET)
  if(NOT GTest_FOUND)
    message(WARNING "GoogleTest is not installed: the tests are not built. "
                    "bash scripts/install-deps.sh build installs it; -DQV_TESTS=OFF leaves them out without this.")
    set(QV_TESTS OFF)
  endif()
endif()
if(QV_TESTS)
  enable_testing()
  if(NOT TARGET qv_tsan_tests)
    add_custom_target(qv_tsan_tests)
  endif()
  # Test programs compile in batches: QV_TEST_BATCH sources of a program
  # are joined into one translation unit, so GoogleTest's and the tree's
  # headers are read, and the templates the tests share instantiated, once
  # a batch instead of once a file (0 or 1: every source on its own). The
  # default takes a whole program as one batch (64 is more than any test
  # program has): about a third less compile time than batches of 8 under
  # asan, half without a sanitizer. The largest batch takes about 0.9 GB
  # while it compiles; the pool below lets no more batches run at once than
  # the machine's memory holds at 2 GB each, whatever -j says.
  set(QV_TEST_BATCH 64 CACHE STRING "Test sources compiled as one translation unit")
  cmake_host_system_information(RESULT _qv_mem QUERY TOTAL_PHYSICAL_MEMORY)
  math(EXPR _qv_batch_jobs "${_qv_mem} / 2048")
  if(_qv_batch_jobs LESS 1)
    set(_qv_batch_jobs 1)
  endif()
  set_property(GLOBAL APPEND PROPERTY JOB_POOLS qv_test_batch=${_qv_batch_jobs})
  # The test programs' own code: light optimisation and line tables only.
  # It is mostly GoogleTest's macros, compiles in half the time of -O2 -g,
  # and a failure's trace still names file and line; the code under test
  # keeps the build's flags (sanitizers, hardening, -O2). Under a
  # sanitizer no optimisation at all: the instrumented test code compiled
  # a quarter faster at -O0 than at -Og (without one, -O0 gained nothing).
  if(QV_SANITIZE)
    set(_qv_test_options "-O0;-g1")
  else()
    set(_qv_test_options "-Og;-g1")
  endif()
  set(QV_TEST_COMPILE_OPTIONS "${_qv_test_options}" CACHE STRING "Compiler options of the test programs' own sources")
  set(QV_SUITES_CASES 20 CACHE STRING "Test cases a ctest entry of a GoogleTest program runs at least (whole suites)")
  # UndefinedBehaviorSanitizer checks the code under test; in the tests'
  # own code, mostly GoogleTest's macros, its checks took a third of an
  # ASan build's test compile time. AddressSanitizer stays on everywhere.
  # The option must follow qv_config's -fsanitize on the command line,
  # which is why qv_test_config carries it (linked after qv_config).
  set(_qv_test_all_options ${QV_TEST_COMPILE_OPTIONS})
  if(QV_SANITIZE MATCHES "address" AND QV_SANITIZE MATCHES "undefined")
    list(APPEND _qv_test_all_options -fno-sanitize=undefined)
  endif()
  # What every test program gets (qv_test): GoogleTest, the level of the
  # code under test, which the tests read at run time
  # (tests/support/release_level.h), the options above, and the link: a
  # test program is linked at a fixed address (as a position-independent
  # program the loader patched half a million addresses at each start,
  # about half of an ASan program's start, and ctest starts one a test; the
  # server program itself stays position-independent), with lld where
  # there is one.
  add_library(qv_test_config INTERFACE)
  target_link_libraries(qv_test_config INTERFACE qv_config qv_test_release_level GTest::gtest GTest::gmock
                                                 GTest::gtest_main)
  target_compile_options(qv_test_config INTERFACE ${_qv_test_all_options})
  target_link_options(qv_test_config INTERFACE -no-pie ${QV_CHECK_LINK_OPTIONS})
  # GoogleTest and the standard headers the tests use most, precompiled
  # once a tree (qv_precompile) with the test programs' own options.
  qv_precompile(QV_TEST_PCH_FILE qv_test_pch "${CMAKE_SOURCE_DIR}/tests/support/precompiled.h" GTest::gtest
                OPTIONS ${_qv_test_all_options})
  if(QV_TEST_PCH_FILE)
    target_compile_options(qv_test_config INTERFACE "SHELL:-include-pch ${QV_TEST_PCH_FILE}")
  endif()
  find_program(QV_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(NOT QV_PYTHON3)
    find_program(QV_PYTHON3 python3)
  endif()
endif()

function(qv_test name)
  if(NOT QV_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "TSAN" "" "SOURCES;DEPS;LABELS;OWN_UNIT" ${ARGN})
  if(A_TSAN AND NOT QV_TSAN_TESTS)
    return()
  endif()
  qv_batch_sources(_compiled ${name} "${QV_TEST_BATCH}" SOURCES ${A_SOURCES} OWN_UNIT ${A_OWN_UNIT})
  add_executable(${name} ${_compiled})
  target_link_libraries(${name} PRIVATE qv_config ${A_DEPS} qv_test_config)
  _qv_batched_target_options(${name} "${QV_TEST_BATCH}")
  set_target_properties(${name} PROPERTIES JOB_POOL_COMPILE qv_test_batch)
  _qv_read_precompiled(${name} "${QV_TEST_PCH_FILE}" qv_test_pch)
  if(A_TSAN)
    # Whole-program entries: discovered tests lose all but the first label.
    add_dependencies(qv_tsan_tests ${name})
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "unit;tsan;${A_LABELS}" TIMEOUT 300)
  else()
    # Entries of whole test suites, about QV_SUITES_CASES cases each,
    # listed from the program when ctest starts (cmake/TestSuites.cmake). A
    # process a test case spent most of a sanitized or emulated test run
    # starting and ending: an ASan start and leak check cost about 0.2 CPU
    # s, most of it page faults, where a whole program's cases ran in a
    # tenth of that. Each entry writes its cases' results to gtest-results/
    # of the build, where the test command counts them.
    set(_base "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites")
    file(GENERATE OUTPUT "${_base}_include.cmake" CONTENT
"set(QV_SUITES_PROGRAM \"$<TARGET_FILE:${name}>\")
set(QV_SUITES_NAME \"${name}\")
set(QV_SUITES_EMULATOR \"${CMAKE_CROSSCOMPILING_EMULATOR}\")
set(QV_SUITES_DIR \"${CMAKE_CURRENT_BINARY_DIR}\")
set(QV_SUITES_RESULTS \"${CMAKE_BINARY_DIR}/gtest-results\")
set(QV_SUITES_LIST \"${_base}_list${QV_SUITES_CASES}.cmake\")
set(QV_SUITES_CASES ${QV_SUITES_CASES})
include(\"${CMAKE_SOURCE_DIR}/cmake/TestSuites.cmake\")
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_base}_include.cmake")
  endif()
endfunction()

function(qv_pytest name)
  if(NOT QV_TESTS OR CMAKE_CROSSCOMPILING)
    return()
  endif()
  cmake_parse_arguments(A "SPLIT" "SCRIPT;COST" "DEPS;LABELS;ARGS" ${ARGN})
  # ctest starts the tests of highest cost first. An end-to-end test mostly
  # waits on the program and its peers, so they all go before the unit
  # tests and run beside them, not in a tail of their own at the end; COST
  # (about the seconds it takes) puts one that waits long before the rest.
  if(NOT A_COST)
    set(A_COST 10)
  endif()
  set(_cmd ${QV_PYTHON3} "${CMAKE_CURRENT_SOURCE_DIR}/${A_SCRIPT}" --binary $<TARGET_FILE:quorvan4>
           --source "${CMAKE_SOURCE_DIR}" --build "${CMAKE_BINARY_DIR}" ${A_ARGS})
  qv_python_entries(_entries "${CMAKE_CURRENT_SOURCE_DIR}/${A_SCRIPT}" ${A_SPLIT})
  # The script's cost is shared by its entries.
  list(LENGTH _entries _n)
  math(EXPR A_COST "(${A_COST} + ${_n} - 1) / ${_n}")
  foreach(_e IN LISTS _entries)
    if(_e STREQUAL "-")
      set(_test ${name})
      set(_e "")
    else()
      set(_test ${name}/${_e})
    endif()
    add_test(NAME ${_test} COMMAND ${_cmd} ${_e})
    set_tests_properties(${_test} PROPERTIES LABELS "integration;${A_LABELS}" TIMEOUT 300 COST ${A_COST}
                         ENVIRONMENT "PYTHONPATH=${CMAKE_SOURCE_DIR}/tests/support;PYTHONDONTWRITEBYTECODE=1")
  endforeach()
endfunction()

# The ctest entries of one end-to-end script in `out`: "-" (the whole
# script as one entry), or with `split` the classes and tests
# tests/support/test_entries.py finds in it, each an entry of its own (a
# long script then runs side by side instead of one long entry, whose
# time-out a loaded host's slowness sums up to). The script is read again
# when it changes.
function(qv_python_entries out script split)
  set(_list "")
  if(split)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${script}")
    execute_process(COMMAND ${QV_PYTHON3} "${CMAKE_SOURCE_DIR}/tests/support/test_entries.py" "${script}"
                    OUTPUT_VARIABLE _found OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
    if(_rc EQUAL 0 AND NOT _found STREQUAL "")
      string(REPLACE "\n" ";" _list "${_found}")
    endif()
  endif()
  if(_list STREQUAL "")
    set(_list "-")
  endif()
  set(${out} "${_list}" PARENT_SCOPE)
endfunction()

function(qv_fuzz name)
  if(NOT QV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE qv_config ${A_DEPS})
  target_compile_options(${name} PRIVATE ${QV_FUZZ_COMPILE_OPTIONS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer ${QV_CHECK_LINK_OPTIONS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fuzzers")
  if(NOT TARGET qv_fuzzers)
    add_custom_target(qv_fuzzers)
  endif()
  add_dependencies(qv_fuzzers ${name})
  # Inputs that once broke something live next to the harness and are replayed by the test run.
  set(_corpus "${CMAKE_CURRENT_SOURCE_DIR}/corpus")
  file(APPEND "${CMAKE_BINARY_DIR}/fuzz_targets.txt" "${name} ${_corpus}\n")
endfunction()

# A Google Benchmark program. With the tests, a smoke test runs every
# benchmark once for a moment (SMOKE_FILTER: the ones it runs, when some
# take long whatever their time), so a program that no longer runs is seen.
function(qv_bench name)
  if(NOT QV_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "SMOKE_FILTER" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE qv_config ${A_DEPS} benchmark::benchmark benchmark::benchmark_main)
  target_link_options(${name} PRIVATE ${QV_CHECK_LINK_OPTIONS})
  if(QV_TESTS AND NOT CMAKE_CROSSCOMPILING)
    set(_filter)
    if(A_SMOKE_FILTER)
      set(_filter "--benchmark_filter=${A_SMOKE_FILTER}")
    endif()
    add_test(NAME ${name}_smoke COMMAND ${name} --benchmark_min_time=0.001 ${_filter})
    set_tests_properties(${name}_smoke PROPERTIES LABELS bench TIMEOUT 300)
  endif()
endfunction()

# A benchmark driver (a script that runs the real server), as a test of
# its smoke mode: the script with --binary and ARGS (by default --smoke).
# Exit code 77 skips it (no network namespace to be had).
function(qv_bench_driver name)
  if(NOT QV_BENCH OR NOT QV_TESTS OR CMAKE_CROSSCOMPILING)
    return()
  endif()
  cmake_parse_arguments(A "" "SCRIPT;COST" "COMMAND;ARGS" ${ARGN})
  if(NOT A_COMMAND)
    set(A_COMMAND ${QV_PYTHON3} "${CMAKE_CURRENT_SOURCE_DIR}/${A_SCRIPT}" --binary $<TARGET_FILE:quorvan4>)
  endif()
  if(NOT A_ARGS)
    set(A_ARGS --smoke)
  endif()
  if(NOT A_COST)
    set(A_COST 30)
  endif()
  add_test(NAME ${name} COMMAND ${A_COMMAND} ${A_ARGS})
  set_tests_properties(${name} PROPERTIES LABELS bench TIMEOUT 600 COST ${A_COST} SKIP_RETURN_CODE 77
                       ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
endfunction()

# A test folder's program: every *_test.cpp in it, linked against DEPS
# (OWN_UNIT as in qv_test).
function(qv_folder_test name)
  file(GLOB _src CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  list(SORT _src)
  if(_src)
    qv_test(${name} SOURCES ${_src} ${ARGN})
  endif()
endfunction()
