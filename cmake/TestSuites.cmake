# Read by ctest when it starts (qv_test in cmake/Quorvan.cmake): one entry a
# test suite of a GoogleTest program, as the program lists them. The list
# is kept beside the program and made again when the program is newer.
# Set by the caller: QV_SUITES_PROGRAM, QV_SUITES_NAME, QV_SUITES_EMULATOR
# (empty but for a cross build), QV_SUITES_DIR (working directory),
# QV_SUITES_RESULTS (folder of the suites' JSON results), QV_SUITES_LIST.

if(NOT EXISTS "${QV_SUITES_PROGRAM}")
  # Not built: an entry that fails and says so.
  add_test("${QV_SUITES_NAME}_NOT_BUILT" "${QV_SUITES_PROGRAM}")
  return()
endif()

if(NOT EXISTS "${QV_SUITES_LIST}" OR "${QV_SUITES_PROGRAM}" IS_NEWER_THAN "${QV_SUITES_LIST}")
  execute_process(COMMAND ${QV_SUITES_EMULATOR} "${QV_SUITES_PROGRAM}" --gtest_list_tests
                  WORKING_DIRECTORY "${QV_SUITES_DIR}" TIMEOUT 60
                  OUTPUT_VARIABLE _listing ERROR_VARIABLE _errors RESULT_VARIABLE _result)
  set(_entries "")
  if(NOT _result EQUAL 0)
    # The program cannot list its tests: run it whole, so its failure shows.
    string(APPEND _entries "add_test([==[${QV_SUITES_NAME}]==] ${QV_SUITES_EMULATOR} [==[${QV_SUITES_PROGRAM}]==])\n"
                           "set_tests_properties([==[${QV_SUITES_NAME}]==] PROPERTIES WORKING_DIRECTORY [==[${QV_SUITES_DIR}]==] LABELS unit TIMEOUT 600)\n")
  else()
    string(REPLACE "\n" ";" _lines "${_listing}")
    foreach(_line IN LISTS _lines)
      # A suite's line is its name and a dot, perhaps with a comment (typed
      # suites); the cases under it are indented.
      if(NOT _line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.( +#.*)?$")
        continue()
      endif()
      set(_suite "${CMAKE_MATCH_1}")
      if(_suite MATCHES "^DISABLED_|/DISABLED_")
        continue()
      endif()
      string(REPLACE "/" "_" _file "${QV_SUITES_NAME}.${_suite}")
      string(APPEND _entries
        "add_test([==[${_suite}]==] ${QV_SUITES_EMULATOR} [==[${QV_SUITES_PROGRAM}]==] [==[--gtest_filter=${_suite}.*]==]"
        " [==[--gtest_output=json:${QV_SUITES_RESULTS}/${_file}.json]==])\n"
        "set_tests_properties([==[${_suite}]==] PROPERTIES WORKING_DIRECTORY [==[${QV_SUITES_DIR}]==] LABELS unit TIMEOUT 600)\n")
    endforeach()
  endif()
  file(WRITE "${QV_SUITES_LIST}" "${_entries}")
endif()
include("${QV_SUITES_LIST}")
