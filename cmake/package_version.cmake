# The version of the board's package: the release level, and as the
# package's revision the UTC day and time of the sources it is built from,
# e.g. 5.403-20240516.101500. A newer commit gives a higher version (dpkg
# --compare-versions), so apt takes a newer build of the same release for
# an upgrade; every earlier package of a release, versioned by the release
# alone (5.403), sorts below, and every package of 5.308 below those of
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
# carry the version of their commit.
#
# dist/CMakeLists.txt includes this file when the package is made (its
# version) and when the files are installed (the changelog and the man
# page). Run as a script it prints the version of a tree:
#   cmake -DSOURCE=<tree> -DRELEASE=5.403 -P cmake/package_version.cmake

# qv_package_version(<tree> <release> <version var> <epoch var> <commit var>):
# the version, its time in seconds since 1970, and the abbreviated commit id
# (empty outside a git checkout).
function(qv_package_version source release out_version out_epoch out_commit)
  get_filename_component(source "${source}" REALPATH)
  set(epoch "")
  set(commit "")
  find_program(_qv_git git NO_CACHE)
  if(_qv_git)
    # Only the checkout of this tree: a tarball unpacked inside another
    # repository is no commit of it. The tree may belong to another user
    # than the one who builds (root building a checkout).
    set(git "${_qv_git}" -c "safe.directory=*" -C "${source}")
    execute_process(COMMAND ${git} rev-parse --show-toplevel RESULT_VARIABLE rc OUTPUT_VARIABLE top ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(rc EQUAL 0)
      get_filename_component(top "${top}" REALPATH)
    endif()
    if(rc EQUAL 0 AND top STREQUAL source)
      execute_process(COMMAND ${git} log -1 "--format=%ct %h" RESULT_VARIABLE rc OUTPUT_VARIABLE head ERROR_QUIET
                      OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(rc EQUAL 0 AND head MATCHES "^([0-9]+) ([0-9a-f]+)$")
        set(epoch "${CMAKE_MATCH_1}")
        set(commit "${CMAKE_MATCH_2}")
      endif()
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
  set(${out_version} "${release}-${stamp}" PARENT_SCOPE)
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

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT DEFINED SOURCE OR NOT DEFINED RELEASE)
    message(FATAL_ERROR "usage: cmake -DSOURCE=<tree> -DRELEASE=<release> -P package_version.cmake")
  endif()
  qv_package_version("${SOURCE}" "${RELEASE}" version epoch commit)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${version}")
endif()
