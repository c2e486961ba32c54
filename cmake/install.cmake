# Installation of the binary, its manual page and the shell completions, and
# the steps `make install` and `make uninstall` run as a script:
#
#   cmake -DACTION=install -DBUILD=<build dir> -DPREFIX=<prefix> -P install.cmake
#   cmake -DACTION=uninstall -DBUILD=<build dir> -DPREFIX=<prefix> -P install.cmake
#
# Both honour $DESTDIR, a relative one taken from the current directory.
# install runs `cmake --install --strip`, then keeps CMake's list of what it
# installed (install_manifest.txt, one per build directory) as the manifest
# of this PREFIX below this DESTDIR, adding the directories the installation
# created, each with a trailing "/"; so a root install and a user's never
# share one. uninstall removes the files listed, then those directories once
# they are empty. It names every one it could not remove ("Could not remove:
# PATH") and then fails, keeping the manifest for another try. Where there is
# no manifest it says that nothing is installed there and succeeds: nothing
# is left to do.

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_policy(VERSION 3.16)
  if(NOT ACTION MATCHES "^(install|uninstall)$" OR NOT BUILD OR NOT PREFIX)
    message(FATAL_ERROR "install.cmake: give -DACTION=install or uninstall, "
                        "-DBUILD=<build dir> and -DPREFIX=<prefix>")
  endif()
  get_filename_component(PREFIX "${PREFIX}" ABSOLUTE)
  set(destdir "$ENV{DESTDIR}")
  if(destdir)
    get_filename_component(destdir "${destdir}" ABSOLUTE)
    set(ENV{DESTDIR} "${destdir}")
  endif()

  # One name for each DESTDIR and PREFIX, never one for two: in each path "%",
  # "+" and "_" become %25, %2B and %5F, then "/" becomes "_", and "+" joins
  # DESTDIR to PREFIX. /usr/local: install_manifest_usr_local.txt; below
  # DESTDIR /tmp/pkg: install_manifest_tmp_pkg+_usr_local.txt.
  function(escaped path out)
    string(REPLACE "%" "%25" path "${path}")
    string(REPLACE "+" "%2B" path "${path}")
    string(REPLACE "_" "%5F" path "${path}")
    string(REPLACE "/" "_" path "${path}")
    set(${out} "${path}" PARENT_SCOPE)
  endfunction()
  escaped("${PREFIX}" key)
  if(destdir)
    escaped("${destdir}" destdir_key)
    set(key "${destdir_key}+${key}")
  endif()
  set(manifest "${BUILD}/install_manifest${key}.txt")

  if(ACTION STREQUAL "install")
    # The directories this installation creates, and those an earlier one
    # here created that are still there: each is listed as "PATH/".
    file(STRINGS "${BUILD}/install_dirs.txt" destinations)
    set(created)
    foreach(rel IN LISTS destinations)
      get_filename_component(dir "${PREFIX}/${rel}" ABSOLUTE)
      while(NOT dir STREQUAL "/" AND NOT IS_DIRECTORY "${destdir}${dir}")
        list(APPEND created "${dir}/")
        get_filename_component(dir "${dir}" DIRECTORY)
      endwhile()
    endforeach()
    if(EXISTS "${manifest}")
      file(STRINGS "${manifest}" earlier REGEX "/$")
      foreach(dir IN LISTS earlier)
        if(IS_DIRECTORY "${destdir}${dir}")
          list(APPEND created "${dir}")
        endif()
      endforeach()
    endif()
    list(REMOVE_DUPLICATES created)

    # One left by an install cut short may be another user's, which this
    # one could not write over.
    set(cmake_manifest "${BUILD}/install_manifest.txt")
    file(REMOVE "${cmake_manifest}")
    execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${PREFIX}" --strip
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "install: installing into ${destdir}${PREFIX} failed")
    endif()
    file(READ "${cmake_manifest}" listing)
    string(APPEND listing "\n")
    foreach(dir IN LISTS created)
      string(APPEND listing "${dir}\n")
    endforeach()
    file(WRITE "${manifest}" "${listing}")
    file(REMOVE "${cmake_manifest}")
    return()
  endif()

  if(NOT EXISTS "${manifest}")
    message(STATUS "Nothing installed below ${destdir}${PREFIX} from this build: no ${manifest} "
                   "(uninstall takes the PREFIX and DESTDIR of the install)")
    return()
  endif()
  file(STRINGS "${manifest}" listed)
  set(dirs)
  set(failed)
  foreach(entry IN LISTS listed)
    set(path "${destdir}${entry}")
    if(entry MATCHES "/$")
      list(APPEND dirs "${path}")
    elseif(NOT IS_SYMLINK "${path}" AND NOT EXISTS "${path}")
      message(STATUS "Already gone: ${path}")
    else()
      file(REMOVE "${path}")
      if(IS_SYMLINK "${path}" OR EXISTS "${path}")
        message(NOTICE "Could not remove: ${path}")
        list(APPEND failed "${path}")
      else()
        message(STATUS "Removed: ${path}")
      endif()
    endif()
  endforeach()
  # Deepest first, so that a created parent is empty once its children are
  # gone; one that holds anything else stays.
  list(SORT dirs ORDER DESCENDING)
  foreach(dir IN LISTS dirs)
    string(REGEX REPLACE "/$" "" dir "${dir}")
    file(GLOB left LIST_DIRECTORIES true "${dir}/*")
    if(NOT IS_DIRECTORY "${dir}" OR left)
      continue()
    endif()
    # rmdir, unlike CMake's own removal, never takes a directory that has
    # just been given an entry.
    execute_process(COMMAND rmdir "${dir}" ERROR_QUIET)
    if(IS_DIRECTORY "${dir}")
      message(NOTICE "Could not remove: ${dir}")
      list(APPEND failed "${dir}")
    else()
      message(STATUS "Removed: ${dir}")
    endif()
  endforeach()
  if(failed)
    message(FATAL_ERROR "uninstall: could not remove what is named above; "
                        "${manifest} is kept for another try")
  endif()
  file(REMOVE "${manifest}")
  return()
endif()

include(GNUInstallDirs)

# The page carries the project version, so it is generated at configure time.
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/doc/drelk.1.in ${CMAKE_CURRENT_BINARY_DIR}/doc/drelk.1 @ONLY)
set(DRELK_MANPAGE ${CMAKE_CURRENT_BINARY_DIR}/doc/drelk.1)

# zsh looks in site-functions below /usr/local; a distribution's package
# uses its own place (Debian: share/zsh/vendor-completions).
set(DRELK_ZSH_COMPLETIONS_DIR ${CMAKE_INSTALL_DATADIR}/zsh/site-functions CACHE STRING
    "Where the zsh completion is installed, relative to the prefix")
set(drelk_install_dirs
    ${CMAKE_INSTALL_BINDIR}
    ${CMAKE_INSTALL_MANDIR}/man1
    ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
    ${DRELK_ZSH_COMPLETIONS_DIR}
    ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
# The install step records which of these directories it creates.
string(REPLACE ";" "\n" drelk_install_dirs_text "${drelk_install_dirs}")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/install_dirs.txt "${drelk_install_dirs_text}\n")

install(TARGETS drelk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${DRELK_MANPAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES completions/drelk.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME drelk)
install(FILES completions/_drelk DESTINATION ${DRELK_ZSH_COMPLETIONS_DIR})
install(FILES completions/drelk.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
