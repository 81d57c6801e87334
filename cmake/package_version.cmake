# The version of the board's package: the release level, and as the
# package's revision the UTC day and time of the sources it is built from
# and, in a git checkout, the number of commits that lead to them, e.g.
# 5.403-20240516.101500.642. A newer commit gives a higher version (dpkg
# --compare-versions): its time is later, or it is the same second and the
# commit comes after the other (two merges made in one second), so apt
# takes a newer build of the same release for an upgrade; every earlier
# package of a release, versioned by the release alone (5.403) or by the
# time alone, sorts below, and every package of 5.308 below those of
# 5.403. With a revision the package is not "native", and keeps its
# changelog as Debian's packages do (changelog.Debian.gz).
#
# The time, in this order:
# - SOURCE_DATE_EPOCH, where the build sets it (a reproducible build);
# - in a git checkout of this tree, the commit time of HEAD;
# - elsewhere (a tarball), the newest modification time of the tree's files:
#   a tarball made by git archive gives every file its commit's time, and so
#   the same version as the checkout.
# The same sources always give the same version. Changes not yet committed
# carry the version of their commit. A tree without git has no count: its
# version is the time alone, which sorts just below the checkout's own. A
# shallow clone is refused: it cannot count the commits.
#
# dist/CMakeLists.txt includes this file when the package is made (its
# version) and when the files are installed (the changelog with what
# changed since its last release entry, and the facts of the program that
# the man page and the install note name). Run as a script it prints the
# version of a tree, or the lines of what changed since the last release
# entry of a changelog:
#   cmake -DSOURCE=<tree> -DRELEASE=5.403 -P cmake/package_version.cmake
#   cmake -DSOURCE=<tree> -DCHANGELOG=dist/debian/changelog.in -P cmake/package_version.cmake

# qv_git_of(<var> <tree>): the git command of the checkout of this tree, or
# nothing: a tarball unpacked inside another repository is no commit of it.
# The tree may belong to another user than the one who builds (root
# building a checkout).
function(qv_git_of out source)
  set(${out} "" PARENT_SCOPE)
  get_filename_component(source "${source}" REALPATH)
  find_program(_qv_git git NO_CACHE)
  if(NOT _qv_git)
    return()
  endif()
  set(git "${_qv_git}" -c "safe.directory=*" -C "${source}")
  execute_process(COMMAND ${git} rev-parse --show-toplevel RESULT_VARIABLE rc OUTPUT_VARIABLE top ERROR_QUIET
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0)
    get_filename_component(top "${top}" REALPATH)
    if(top STREQUAL source)
      set(${out} "${git}" PARENT_SCOPE)
    endif()
  endif()
endfunction()

# qv_refuse_shallow(<git command> <tree>): a shallow clone (git clone
# --depth) lacks the commits that the version counts and the changelog
# lists, and would give its commit another version and list than a full
# clone gives it: the build stops with a line that says what to do.
function(qv_refuse_shallow git source)
  execute_process(COMMAND ${git} rev-parse --is-shallow-repository RESULT_VARIABLE rc OUTPUT_VARIABLE shallow
                  ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0 AND shallow STREQUAL "true")
    message(FATAL_ERROR "${source} is a shallow clone: the package's version counts the commits that lead to it "
                        "and its changelog lists those since the last release, which it does not have. Run "
                        "'git fetch --unshallow' in it, then build the package again.")
  endif()
endfunction()

# qv_package_version(<tree> <release> <version var> <epoch var> <commit var>):
# the version, its time in seconds since 1970, and the abbreviated commit id
# (empty outside a git checkout).
function(qv_package_version source release out_version out_epoch out_commit)
  get_filename_component(source "${source}" REALPATH)
  set(epoch "")
  set(commit "")
  set(count "")
  qv_git_of(git "${source}")
  if(git)
    qv_refuse_shallow("${git}" "${source}")
    execute_process(COMMAND ${git} log -1 "--format=%ct %h" RESULT_VARIABLE rc OUTPUT_VARIABLE head ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND ${git} rev-list --count HEAD RESULT_VARIABLE rc_count OUTPUT_VARIABLE commits
                    ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(rc EQUAL 0 AND rc_count EQUAL 0 AND commits MATCHES "^[0-9]+$" AND head MATCHES "^([0-9]+) ([0-9a-f]+)$")
      set(epoch "${CMAKE_MATCH_1}")
      set(commit "${CMAKE_MATCH_2}")
      set(count ".${commits}")
    endif()
  endif()
  if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
    if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
      message(FATAL_ERROR "SOURCE_DATE_EPOCH=$ENV{SOURCE_DATE_EPOCH} is not a number of seconds")
    endif()
    set(epoch "$ENV{SOURCE_DATE_EPOCH}")
  endif()
  if(epoch STREQUAL "")
    # The tree's own files: not its git data, nor build trees, the demo's
    # base directory or test results kept inside it.
    set(epoch 0)
    file(GLOB entries "${source}/*")
    foreach(entry IN LISTS entries)
      get_filename_component(name "${entry}" NAME)
      if(name MATCHES "^(\\.git|build.*|run|Testing)$" OR EXISTS "${entry}/CMakeCache.txt")
        continue()
      endif()
      if(IS_DIRECTORY "${entry}")
        file(GLOB_RECURSE files "${entry}/*")
      else()
        set(files "${entry}")
      endif()
      foreach(f IN LISTS files)
        file(TIMESTAMP "${f}" t "%s" UTC)
        if(t GREATER epoch)
          set(epoch "${t}")
        endif()
      endforeach()
    endforeach()
  endif()
  # string(TIMESTAMP) gives the time of SOURCE_DATE_EPOCH where that is set.
  set(saved "$ENV{SOURCE_DATE_EPOCH}")
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
  string(TIMESTAMP stamp "%Y%m%d.%H%M%S" UTC)
  set(ENV{SOURCE_DATE_EPOCH} "${saved}")
  set(${out_version} "${release}-${stamp}${count}" PARENT_SCOPE)
  set(${out_epoch} "${epoch}" PARENT_SCOPE)
  set(${out_commit} "${commit}" PARENT_SCOPE)
endfunction()

# qv_format_epoch(<var> <epoch> <format>): a time in seconds as
# string(TIMESTAMP) formats it, in UTC.
function(qv_format_epoch out epoch format)
  set(saved "$ENV{SOURCE_DATE_EPOCH}")
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
  string(TIMESTAMP text "${format}" UTC)
  set(ENV{SOURCE_DATE_EPOCH} "${saved}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# A ";" splits a CMake list, and square brackets keep the ";" between them
# from splitting it: in lists of words or lines of text they travel as
# control characters (qv_list_safe), and are put back after (qv_list_text).
function(qv_list_safe out text)
  string(ASCII 31 semicolon)
  string(ASCII 28 open)
  string(ASCII 29 close)
  string(REPLACE ";" "${semicolon}" text "${text}")
  string(REPLACE "[" "${open}" text "${text}")
  string(REPLACE "]" "${close}" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
function(qv_list_text out text)
  string(ASCII 31 semicolon)
  string(ASCII 28 open)
  string(ASCII 29 close)
  string(REPLACE "${semicolon}" ";" text "${text}")
  string(REPLACE "${open}" "[" text "${text}")
  string(REPLACE "${close}" "]" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# qv_wrap(<var> <text> <first prefix> <next prefix> <width>): the text's
# words in lines of at most <width> columns (a longer word stands alone),
# the first line after <first prefix>, the others after <next prefix>.
function(qv_wrap out text first next width)
  qv_list_safe(text "${text}")
  string(REGEX REPLACE "[ \t\r\n]+" " " text "${text}")
  string(STRIP "${text}" text)
  string(REPLACE " " ";" words "${text}")
  set(result "")
  set(line "${first}")
  set(empty TRUE)
  foreach(word IN LISTS words)
    string(LENGTH "${line} ${word}" n)
    if(empty)
      string(APPEND line "${word}")
      set(empty FALSE)
    elseif(n GREATER width)
      string(APPEND result "${line}\n")
      set(line "${next}${word}")
    else()
      string(APPEND line " ${word}")
    endif()
  endforeach()
  string(APPEND result "${line}")
  qv_list_text(result "${result}")
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# qv_package_changes(<tree> <changelog.in> <var>): the lines of the newest
# changelog entry that say what changed in the package since the entry
# below it, the last release entry of <changelog.in> (a file of the tree):
# one item for each commit that leads to HEAD and not to the commit that
# added that entry (a branch's commit merged later counts, whatever its
# date) and that touched what the package is made of (not the tests,
# benchmarks, fuzz targets, scripts and developers' notes), newest first,
# at most kept items and a count of the rest.
function(qv_package_changes source changelog out)
  set(kept 40)
  file(STRINGS "${changelog}" signatures REGEX "^ -- .*  [A-Z][a-z][a-z], [0-9]")
  list(GET signatures 0 last)
  file(STRINGS "${changelog}" headers REGEX "^quorvan4 \\([0-9]")
  list(GET headers 0 last_version)
  string(REGEX REPLACE "^quorvan4 \\(([^)]+)\\).*" "\\1" last_version "${last_version}")
  qv_git_of(git "${source}")
  if(NOT git)
    qv_wrap(text "What changed since ${last_version} is not known here: the sources came without their git history."
            "  * " "    " 78)
    set(${out} "${text}" PARENT_SCOPE)
    return()
  endif()
  qv_refuse_shallow("${git}" "${source}")
  # The release: the first commit that brought the entry's signature line.
  get_filename_component(source_real "${source}" REALPATH)
  get_filename_component(changelog_real "${changelog}" REALPATH)
  file(RELATIVE_PATH in_tree "${source_real}" "${changelog_real}")
  if(in_tree MATCHES "^\\.\\./" OR IS_ABSOLUTE "${in_tree}")
    message(FATAL_ERROR "${changelog} is no file of ${source}: the commit of its last release entry is not known")
  endif()
  execute_process(COMMAND ${git} log --reverse --format=%H "-S${last}" HEAD -- "${in_tree}" RESULT_VARIABLE rc
                  OUTPUT_VARIABLE release ERROR_VARIABLE errors OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REGEX MATCH "^[0-9a-f]+" release "${release}")
  if(NOT rc EQUAL 0 OR release STREQUAL "")
    message(FATAL_ERROR "${in_tree}: the release entry of ${last_version} is in no commit of HEAD; commit it, "
                        "then build the package again. ${errors}")
  endif()
  string(ASCII 30 end)
  execute_process(COMMAND ${git} log --no-merges "--format=%s (%h)%x1e" "${release}..HEAD" -- .
                          ":(exclude)tests" ":(exclude)bench" ":(exclude)fuzz" ":(exclude)scripts" ":(exclude).ci"
                          ":(exclude)README.md" ":(exclude)CONTRIBUTING.md" ":(exclude).clang-format"
                          ":(exclude).gitignore"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE errors)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "git log of the package's changes: ${errors}")
  endif()
  qv_list_safe(log "${log}")
  # One item a commit, none empty (an empty element would be a list
  # policy's matter).
  string(REGEX REPLACE "[\n]+" "" log "${log}")
  string(REGEX REPLACE "${end}$" "" log "${log}")
  string(REPLACE "${end}" ";" items "${log}")
  list(LENGTH items count)
  if(count EQUAL 0)
    qv_wrap(text "Nothing the package is made of changed since ${last_version}: only the tests, benchmarks or notes did."
            "  * " "    " 78)
    set(${out} "${text}" PARENT_SCOPE)
    return()
  endif()
  if(count EQUAL 1)
    set(text "  * One change since ${last_version}:")
  else()
    set(text "  * ${count} changes since ${last_version}, the newest first:")
  endif()
  set(n 0)
  foreach(item IN LISTS items)
    if(n EQUAL kept)
      math(EXPR rest "${count} - ${kept}")
      string(APPEND text "\n    - and ${rest} earlier ones.")
      break()
    endif()
    qv_list_text(item "${item}")
    qv_wrap(line "${item}" "    - " "      " 78)
    string(APPEND text "\n${line}")
    math(EXPR n "${n} + 1")
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# qv_door_limits(<tree> <md> <man>): the caps and time-outs of every door
# that takes connections (qv::kDoorLimits, foundation/door_limits.h), as a
# Markdown table for the install note, a door a column so that it reads on
# an 80-column terminal, and as roff paragraphs for the manual page.
function(qv_door_limits source md_out man_out)
  set(header "${source}/foundation/door_limits.h")
  file(STRINGS "${header}" served REGEX "kServedRecentlyS = [0-9]+;")
  if(NOT served MATCHES "kServedRecentlyS = ([0-9]+)[^0-9]")
    message(FATAL_ERROR "foundation/door_limits.h: no kServedRecentlyS for the texts")
  endif()
  set(served_s "${CMAKE_MATCH_1}")
  file(STRINGS "${header}" rows REGEX "^ *\\{Door::k[A-Za-z]+,")
  list(LENGTH rows n)
  if(NOT n EQUAL 4)
    message(FATAL_ERROR "foundation/door_limits.h: ${n} rows of doors, not 4, for the texts")
  endif()
  set(names_kClientPort "client port")
  set(names_kWebApp "web app")
  set(names_kTextApi "text API")
  set(names_kModbusSlave "Modbus slave")
  set(ports_kClientPort "`ServerPort`, 19001")
  set(ports_kWebApp "`m_port` of `quorvan_webapp.ini`, 17001")
  set(ports_kTextApi "`m_port` of `quorvan_api.ini`, 18001, TCP or UDP")
  set(ports_kModbusSlave "502")
  set(fields conn host wait wait_host floor first silent login idle recent request udp)
  # The table's rows, a field a row: the field it shows and its label.
  set(labels "conn=connections" "host=from one host" "wait=not logged in (or served) yet"
             "wait_host=of them from one host" "floor=user floor" "first=first step within"
             "silent=silent before log-in" "login=log-in within" "idle=closed when silent"
             "recent=served recently" "request=a request whole within" "udp=senders over UDP")
  set(md_head "|")
  set(md_rule "|---")
  set(ports "")
  # What keeps a connection from its idle end: anything it sends, or (the
  # Modbus slave) a request answered.
  set(idle_kClientPort "silent")
  set(idle_kWebApp "silent")
  set(idle_kTextApi "silent")
  set(idle_kModbusSlave "without an answered request")
  set(man "")
  set(doors "")
  foreach(row IN LISTS rows)
    string(REGEX REPLACE "[{} ]" "" row "${row}")
    string(REGEX REPLACE ",$" "" row "${row}")
    string(REPLACE "kServedRecentlyS" "${served_s}" row "${row}")
    string(REPLACE "," ";" row "${row}")
    list(GET row 0 door)
    string(REPLACE "Door::" "" door "${door}")
    list(LENGTH row cells)
    if(NOT cells EQUAL 13)
      message(FATAL_ERROR "foundation/door_limits.h: door ${door} has ${cells} cells, not 13, for the texts")
    endif()
    set(name "${names_${door}}")
    if(name STREQUAL "")
      message(FATAL_ERROR "foundation/door_limits.h: door ${door} has no name for the texts")
    endif()
    list(APPEND doors "${door}")
    set(i 1)
    foreach(f IN LISTS fields)
      list(GET row ${i} ${f})
      math(EXPR i "${i} + 1")
    endforeach()
    # Markdown: a time of 0 is none.
    foreach(t first silent login idle recent request)
      if(${t} EQUAL 0)
        set(${door}_${t} "-")
      else()
        set(${door}_${t} "${${t}} s")
      endif()
    endforeach()
    set(${door}_host "${host}")
    set(${door}_wait "${wait}")
    set(${door}_wait_host "${wait_host}")
    if(udp EQUAL 0)
      set(${door}_udp "-")
    else()
      set(${door}_udp "${udp}")
    endif()
    if(login EQUAL 0)
      set(${door}_conn "${conn} in all")
      set(${door}_floor "-")
    elseif(floor EQUAL 0)
      set(${door}_conn "${conn} logged in")
      set(${door}_floor "one user")
    else()
      set(${door}_conn "${conn} logged in")
      set(${door}_floor "${floor}")
    endif()
    string(APPEND md_head " | ${name}")
    string(APPEND md_rule "|---")
    if(NOT ports STREQUAL "")
      string(APPEND ports ", ")
    endif()
    string(APPEND ports "the ${name} (${ports_${door}})")
    # The manual page: one paragraph a door.
    string(REGEX REPLACE "`" "" man_port "${ports_${door}}")
    string(APPEND man ".TP\n.B ${name} (${man_port})\n")
    if(login EQUAL 0)
      string(APPEND man "${conn} connections, ${host} from one host; ${wait} never served yet, ${wait_host} from one host.")
      string(APPEND man " A connection served within ${recent} s keeps its place at the cap.")
    else()
      string(APPEND man "${conn} connections logged in and ${wait} not yet (${wait_host} from one host), ${host} from one host in all.")
      if(floor EQUAL 0)
        string(APPEND man " One user: a log-in at the cap is refused.")
      else()
        string(APPEND man " A log-in at the cap pushes out another user's connection while its own user holds fewer than ${floor}.")
      endif()
      string(APPEND man " Before the log-in: the first step within ${first} s")
      if(NOT silent EQUAL 0)
        string(APPEND man ", silent ${silent} s at most")
      endif()
      string(APPEND man ", logged in within ${login} s.")
    endif()
    if(NOT idle EQUAL 0)
      string(APPEND man " Closed after ${idle} s ${idle_${door}}.")
    endif()
    if(NOT request EQUAL 0)
      string(APPEND man " A request begun is whole within ${request} s.")
    endif()
    if(NOT udp EQUAL 0)
      string(APPEND man " Over UDP the pushes go to ${udp} senders.")
    endif()
    string(APPEND man "\n")
  endforeach()
  qv_wrap(ports "Their ports: ${ports}." "" "" 78)
  set(md "${ports}\n\n${md_head} |\n${md_rule}|")
  foreach(pair IN LISTS labels)
    string(REGEX REPLACE "=.*" "" f "${pair}")
    string(REGEX REPLACE "^[^=]*=" "" label "${pair}")
    set(line "| ${label}")
    foreach(door IN LISTS doors)
      string(APPEND line " | ${${door}_${f}}")
    endforeach()
    string(APPEND md "\n${line} |")
  endforeach()
  string(REGEX REPLACE "\n$" "" man "${man}")
  set(${md_out} "${md}" PARENT_SCOPE)
  set(${man_out} "${man}" PARENT_SCOPE)
endfunction()

# qv_program_facts(<tree>): what the manual page and the install note say
# of the program, read from the code that decides it, so that the texts
# cannot drift from it:
# - QV_STOP_SEND_SECONDS: the one bound of a stop for the telegrams still
#   queued for every line together (CQuorvan_DAEMOND::kStopSendMs);
# - QV_JOURNAL_PRIORITIES: the priorities a line carries in the journal
#   (qv::LogPriority), as roff lines: "<3>" error, ..., "<6>" information;
# - QV_DOOR_LIMITS_MD and QV_DOOR_LIMITS_MAN: the caps and time-outs of the
#   doors (qv_door_limits).
function(qv_program_facts source)
  qv_door_limits("${source}" md man)
  set(QV_DOOR_LIMITS_MD "${md}" PARENT_SCOPE)
  set(QV_DOOR_LIMITS_MAN "${man}" PARENT_SCOPE)
  file(STRINGS "${source}/foundation/daemon.h" stop REGEX "kStopSendMs = [0-9]+;")
  if(NOT stop MATCHES "kStopSendMs = ([0-9]+)000[^0-9]")
    message(FATAL_ERROR "foundation/daemon.h: no kStopSendMs in whole seconds for the manual page")
  endif()
  set(QV_STOP_SEND_SECONDS "${CMAKE_MATCH_1}" PARENT_SCOPE)
  file(STRINGS "${source}/foundation/log_priority.h" levels REGEX "enum class LogPriority")
  string(REGEX MATCHALL "k[A-Z][a-z]+ = [0-9]" levels "${levels}")
  list(LENGTH levels n)
  if(n LESS 2)
    message(FATAL_ERROR "foundation/log_priority.h: no LogPriority levels for the manual page")
  endif()
  set(text "")
  set(i 0)
  foreach(level IN LISTS levels)
    string(REGEX REPLACE "^k([A-Za-z]+) = ([0-9])$" "\\1;\\2" level "${level}")
    list(GET level 0 name)
    list(GET level 1 number)
    string(TOLOWER "${name}" name)
    if(name STREQUAL "info")
      set(name information)
    endif()
    math(EXPR i "${i} + 1")
    if(i EQUAL 1)
      string(APPEND text ".RB ( <${number}>\n${name},\n")
    elseif(i EQUAL n)
      string(APPEND text "and\n.B <${number}>\n${name}).")
    else()
      string(APPEND text ".B <${number}>\n${name},\n")
    endif()
  endforeach()
  set(QV_JOURNAL_PRIORITIES "${text}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(DEFINED SOURCE AND DEFINED CHANGELOG)
    qv_package_changes("${SOURCE}" "${CHANGELOG}" changes)
    execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${changes}")
    return()
  endif()
  if(NOT DEFINED SOURCE OR NOT DEFINED RELEASE)
    message(FATAL_ERROR "usage: cmake -DSOURCE=<tree> -DRELEASE=<release> -P package_version.cmake\n"
                        "       cmake -DSOURCE=<tree> -DCHANGELOG=<changelog.in> -P package_version.cmake")
  endif()
  qv_package_version("${SOURCE}" "${RELEASE}" version epoch commit)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${version}")
endif()
