# Read by ctest when it starts (qv_test in cmake/Quorvan.cmake): the test
# suites of a GoogleTest program, as the program lists them, in entries of
# about QV_SUITES_CASES cases. The list is kept beside the program and made
# again when the program is newer.
# Set by the caller: QV_SUITES_PROGRAM, QV_SUITES_NAME, QV_SUITES_EMULATOR
# (empty but for a cross build), QV_SUITES_DIR (working directory),
# QV_SUITES_RESULTS (folder of the entries' JSON results), QV_SUITES_LIST,
# QV_SUITES_CASES.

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
    # The suites in the program's order, each with its number of cases.
    string(REPLACE "\n" ";" _lines "${_listing}")
    set(_suites "")
    set(_suite "")
    foreach(_line IN LISTS _lines)
      # A suite's line is its name and a dot, perhaps with a comment (typed
      # suites); the cases under it are indented.
      if(_line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.( +#.*)?$")
        set(_suite "${CMAKE_MATCH_1}")
        if(_suite MATCHES "^DISABLED_|/DISABLED_")
          set(_suite "")
        else()
          list(APPEND _suites "${_suite}")
          set("_cases_${_suite}" 0)
        endif()
      elseif(_suite AND _line MATCHES "^  [A-Za-z_]" AND NOT _line MATCHES "^  DISABLED_")
        math(EXPR "_cases_${_suite}" "${_cases_${_suite}} + 1")
      endif()
    endforeach()
    # An entry runs suites of the program together until it has
    # QV_SUITES_CASES cases: every process start and end cost a sanitized
    # or emulated test run about 0.2 processor seconds, more than many
    # suites take.
    set(_group "")
    set(_count 0)
    list(LENGTH _suites _left)
    foreach(_suite IN LISTS _suites)
      list(APPEND _group "${_suite}")
      math(EXPR _count "${_count} + ${_cases_${_suite}}")
      math(EXPR _left "${_left} - 1")
      if(_count LESS QV_SUITES_CASES AND _left GREATER 0)
        continue()
      endif()
      list(GET _group 0 _name)
      list(LENGTH _group _n)
      if(_n GREATER 1)
        math(EXPR _more "${_n} - 1")
        string(APPEND _name "+${_more}")
      endif()
      list(JOIN _group ".*:" _filter)
      string(REPLACE "/" "_" _file "${QV_SUITES_NAME}.${_name}")
      string(APPEND _entries
        "add_test([==[${_name}]==] ${QV_SUITES_EMULATOR} [==[${QV_SUITES_PROGRAM}]==] [==[--gtest_filter=${_filter}.*]==]"
        " [==[--gtest_output=json:${QV_SUITES_RESULTS}/${_file}.json]==])\n"
        "set_tests_properties([==[${_name}]==] PROPERTIES WORKING_DIRECTORY [==[${QV_SUITES_DIR}]==] LABELS unit TIMEOUT 600)\n")
      set(_group "")
      set(_count 0)
    endforeach()
  endif()
  file(WRITE "${QV_SUITES_LIST}" "${_entries}")
endif()
include("${QV_SUITES_LIST}")
