# Installation of the binary, its manual page and the shell completions, and
# the uninstall step. Run as a script (cmake -DMANIFEST=<file> -P install.cmake)
# this file removes every file that an installation listed in MANIFEST, below
# $DESTDIR as the installation was.

if(CMAKE_SCRIPT_MODE_FILE)
  if(NOT MANIFEST OR NOT EXISTS "${MANIFEST}")
    message(FATAL_ERROR "uninstall: no install manifest at '${MANIFEST}'; nothing was installed from this build")
  endif()
  file(STRINGS "${MANIFEST}" installed)
  foreach(listed IN LISTS installed)
    # The manifest names the files without DESTDIR.
    set(file "$ENV{DESTDIR}${listed}")
    if(IS_SYMLINK "${file}" OR EXISTS "${file}")
      message(STATUS "Removing: ${file}")
      file(REMOVE "${file}")
    else()
      message(STATUS "Already gone: ${file}")
    endif()
  endforeach()
  return()
endif()

include(GNUInstallDirs)

# The page carries the project version, so it is generated at configure time.
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/doc/drelk.1.in ${CMAKE_CURRENT_BINARY_DIR}/doc/drelk.1 @ONLY)
set(DRELK_MANPAGE ${CMAKE_CURRENT_BINARY_DIR}/doc/drelk.1)

# Everything sits in one component so that a test can install it on its own
# manifest (install_manifest_drelk.txt) without touching the one that
# `make uninstall` reads.
install(TARGETS drelk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT drelk)
install(FILES ${DRELK_MANPAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT drelk)
install(FILES completions/drelk.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME drelk COMPONENT drelk)
install(FILES completions/_drelk
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions COMPONENT drelk)
install(FILES completions/drelk.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d COMPONENT drelk)

add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DMANIFEST=${CMAKE_CURRENT_BINARY_DIR}/install_manifest.txt
          -P ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Removing the files listed in install_manifest.txt"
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
            ${CMAKE_CURRENT_BINARY_DIR} ${CMAKE_CURRENT_LIST_FILE} ${PROJECT_VERSION}
            ${CMAKE_COMMAND})

  add_test(NAME readme_examples
    COMMAND bash ${drelk_shell_tests_dir}/readme_test.sh
            $<TARGET_FILE:drelk> ${CMAKE_CURRENT_SOURCE_DIR}/README.md ${CMAKE_CURRENT_SOURCE_DIR}/examples)

  add_test(NAME demo_round_trip
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/scripts/demo.sh $<TARGET_FILE:drelk>)

  set_tests_properties(manpage_lint completion_bash completion_zsh completion_fish
                       install_tree readme_examples demo_round_trip
                       PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
endif()
