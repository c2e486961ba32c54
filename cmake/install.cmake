# Installation of the binary, its manual page and the shell completions, and
# the steps `make install` and `make uninstall` run as a script:
#
#   cmake -DACTION=install -DBUILD=<build dir> -DPREFIX=<prefix> -P install.cmake
#   cmake -DACTION=uninstall -DBUILD=<build dir> -DPREFIX=<prefix> -P install.cmake
#   cmake -DACTION=uninstall -DMANIFEST=<file> -P install.cmake
#
# Both honour $DESTDIR. Each prefix (below each DESTDIR) has a manifest of
# its own in the build directory, written by whoever installed there, so a
# root install and a user's install never share one: it lists the installed
# files (without DESTDIR), then the directories the installation created,
# each with a trailing "/". Uninstalling removes those files, then those
# directories that are left empty; it names every file or empty directory it
# could not remove and then fails, keeping the manifest for another try.

if(CMAKE_SCRIPT_MODE_FILE)
  # The manifest of one prefix below DESTDIR: BUILD/install_manifest_usr_local.txt
  # for /usr/local.
  function(manifest_of build prefix out)
    string(REPLACE "/" "_" key "$ENV{DESTDIR}${prefix}")
    set(${out} "${build}/install_manifest${key}.txt" PARENT_SCOPE)
  endfunction()

  # The directories from ${prefix}/${rel} up that do not exist below DESTDIR
  # yet, appended to the list named by out.
  function(missing_dirs prefix rel out)
    set(found ${${out}})
    set(dir "${prefix}/${rel}")
    while(NOT dir STREQUAL "/" AND NOT dir STREQUAL "" AND NOT IS_DIRECTORY "$ENV{DESTDIR}${dir}")
      list(APPEND found "${dir}")
      get_filename_component(dir "${dir}" DIRECTORY)
    endwhile()
    set(${out} ${found} PARENT_SCOPE)
  endfunction()

  if(PREFIX)
    get_filename_component(PREFIX "${PREFIX}" ABSOLUTE)
  endif()
  if(ACTION STREQUAL "install")
    if(NOT BUILD OR NOT PREFIX)
      message(FATAL_ERROR "install: give -DBUILD=<build dir> and -DPREFIX=<prefix>")
    endif()
    manifest_of("${BUILD}" "${PREFIX}" manifest)
    file(STRINGS "${BUILD}/install_dirs.txt" destinations)
    set(created)
    foreach(rel IN LISTS destinations)
      missing_dirs("${PREFIX}" "${rel}" created)
    endforeach()
    # Directories an earlier install here created are still ours.
    if(EXISTS "${manifest}")
      file(STRINGS "${manifest}" earlier REGEX "/$")
      foreach(dir IN LISTS earlier)
        string(REGEX REPLACE "/$" "" dir "${dir}")
        if(IS_DIRECTORY "$ENV{DESTDIR}${dir}")
          list(APPEND created "${dir}")
        endif()
      endforeach()
    endif()
    list(REMOVE_DUPLICATES created)

    # CMake's own list, written into the build directory, may be another
    # user's; only the per-prefix copy is kept.
    set(cmake_manifest "${BUILD}/install_manifest.txt")
    file(REMOVE "${cmake_manifest}")
    if(EXISTS "${cmake_manifest}")
      message(FATAL_ERROR "install: cannot replace ${cmake_manifest}")
    endif()
    execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${PREFIX}"
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "install: installing into $ENV{DESTDIR}${PREFIX} failed")
    endif()
    file(READ "${cmake_manifest}" files)
    file(REMOVE "${cmake_manifest}")
    set(listing "${files}\n")
    foreach(dir IN LISTS created)
      string(APPEND listing "${dir}/\n")
    endforeach()
    file(WRITE "${manifest}" "${listing}")
    return()
  endif()

  if(NOT ACTION STREQUAL "uninstall")
    message(FATAL_ERROR "install.cmake: -DACTION=install or -DACTION=uninstall")
  endif()
  if(NOT MANIFEST)
    if(NOT BUILD OR NOT PREFIX)
      message(FATAL_ERROR "uninstall: give -DBUILD=<build dir> and -DPREFIX=<prefix>, or -DMANIFEST=<file>")
    endif()
    manifest_of("${BUILD}" "${PREFIX}" MANIFEST)
  endif()
  if(NOT EXISTS "${MANIFEST}")
    message(FATAL_ERROR "uninstall: no install manifest at '${MANIFEST}'; "
                        "nothing was installed there from this build (same PREFIX and DESTDIR?)")
  endif()
  file(STRINGS "${MANIFEST}" installed)
  set(failed)
  set(dirs)
  foreach(listed IN LISTS installed)
    if(listed MATCHES "/$")
      string(REGEX REPLACE "/$" "" dir "${listed}")
      list(APPEND dirs "${dir}")
      continue()
    endif()
    # The manifest names the files without DESTDIR.
    set(file "$ENV{DESTDIR}${listed}")
    if(IS_SYMLINK "${file}" OR EXISTS "${file}")
      file(REMOVE "${file}")
      if(IS_SYMLINK "${file}" OR EXISTS "${file}")
        message(NOTICE "Could not remove: ${file}")
        list(APPEND failed "${file}")
      else()
        message(STATUS "Removed: ${file}")
      endif()
    else()
      message(STATUS "Already gone: ${file}")
    endif()
  endforeach()
  # Deepest first, so that a created parent is empty once its children are gone.
  list(SORT dirs ORDER DESCENDING)
  foreach(listed IN LISTS dirs)
    set(dir "$ENV{DESTDIR}${listed}")
    if(NOT IS_DIRECTORY "${dir}")
      continue()
    endif()
    file(GLOB left LIST_DIRECTORIES true "${dir}/*")
    if(left)
      message(STATUS "Kept (not empty): ${dir}")
      continue()
    endif()
    # rmdir, unlike CMake's own removal, never takes a directory that has
    # just been given an entry.
    execute_process(COMMAND rmdir "${dir}" RESULT_VARIABLE status ERROR_QUIET)
    if(IS_DIRECTORY "${dir}")
      message(NOTICE "Could not remove: ${dir}")
      list(APPEND failed "${dir}")
    else()
      message(STATUS "Removed: ${dir}")
    endif()
  endforeach()
  if(failed)
    list(LENGTH failed count)
    message(FATAL_ERROR "uninstall: could not remove ${count} of the installed files and "
                        "directories (each named above); ${MANIFEST} is kept for another try")
  endif()
  file(REMOVE "${MANIFEST}")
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

# Everything sits in one component so that a test can install it on its own
# manifest (install_manifest_drelk.txt).
install(TARGETS drelk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT drelk)
install(FILES ${DRELK_MANPAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT drelk)
install(FILES completions/drelk.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME drelk COMPONENT drelk)
install(FILES completions/_drelk DESTINATION ${DRELK_ZSH_COMPLETIONS_DIR} COMPONENT drelk)
install(FILES completions/drelk.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d COMPONENT drelk)

add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DACTION=uninstall -DBUILD=${CMAKE_CURRENT_BINARY_DIR}
          -DPREFIX=${CMAKE_INSTALL_PREFIX} -P ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Removing what `make install` put below ${CMAKE_INSTALL_PREFIX}"
  VERBATIM)

if(DRELK_TESTS)
  # Shell-level checks of what a user reads and installs. A test that lacks
  # its tool exits 77, which ctest shows as skipped.
  set(drelk_shell_tests_dir ${CMAKE_CURRENT_SOURCE_DIR}/tests)

  add_test(NAME manpage_lint
    COMMAND sh ${drelk_shell_tests_dir}/man_test.sh ${DRELK_MANPAGE} ${PROJECT_VERSION})

  add_test(NAME completion_bash
    COMMAND bash ${drelk_shell_tests_dir}/completion_test.sh bash ${CMAKE_CURRENT_SOURCE_DIR})
  add_test(NAME completion_zsh
    COMMAND bash ${drelk_shell_tests_dir}/completion_test.sh zsh ${CMAKE_CURRENT_SOURCE_DIR})
  add_test(NAME completion_fish
    COMMAND bash ${drelk_shell_tests_dir}/completion_test.sh fish ${CMAKE_CURRENT_SOURCE_DIR})

  add_test(NAME install_tree
    COMMAND bash ${drelk_shell_tests_dir}/install_test.sh
            ${CMAKE_CURRENT_BINARY_DIR} ${PROJECT_VERSION} ${CMAKE_COMMAND})

  add_test(NAME readme_examples
    COMMAND bash ${drelk_shell_tests_dir}/readme_test.sh
            $<TARGET_FILE:drelk> ${CMAKE_CURRENT_SOURCE_DIR}/README.md ${CMAKE_CURRENT_SOURCE_DIR}/examples)

  add_test(NAME demo_round_trip
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/scripts/demo.sh $<TARGET_FILE:drelk>)

  set_tests_properties(manpage_lint completion_bash completion_zsh completion_fish
                       install_tree readme_examples demo_round_trip
                       PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
endif()
