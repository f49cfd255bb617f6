# Installing the programs, their manual pages and the user's guide, and packaging them as
# a Debian package (`cpack` in the build directory).
include(GNUInstallDirs)

# The maintainer named by the package and its changelog. Unless given, the one that
# Debian's own tools take from the environment (DEBFULLNAME, DEBEMAIL) at configure time.
if(DEFINED ENV{DEBEMAIL} AND NOT "$ENV{DEBEMAIL}" STREQUAL "")
  if(DEFINED ENV{DEBFULLNAME} AND NOT "$ENV{DEBFULLNAME}" STREQUAL "")
    set(duvo_default_maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
  else()
    set(duvo_default_maintainer "$ENV{DEBEMAIL}")
  endif()
else()
  set(duvo_default_maintainer "DUVO developers <duvo@example.org>")
endif()
set(DUVO_PACKAGE_MAINTAINER "${duvo_default_maintainer}"
    CACHE STRING "Maintainer of the Debian package: Name <address>")

# Files of the package made at build time: the manual pages and the changelog compressed
# as Debian wants them (gzip -9, no name or time stamp inside, so that the bytes depend on
# the text alone).
find_program(DUVO_GZIP gzip REQUIRED)
set(duvo_packaged ${CMAKE_BINARY_DIR}/packaged)
configure_file(${PROJECT_SOURCE_DIR}/docs/changelog.in ${duvo_packaged}/changelog @ONLY)
function(duvo_gzipped source target)
  add_custom_command(OUTPUT ${target}
                     COMMAND ${DUVO_GZIP} -9nc ${source} > ${target}
                     DEPENDS ${source} VERBATIM)
endfunction()
set(duvo_gzipped_files ${duvo_packaged}/changelog.gz)
duvo_gzipped(${duvo_packaged}/changelog ${duvo_packaged}/changelog.gz)

# Only the programs this tree builds; each brings its manual page.
foreach(program duvo duvoinit duvokb)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    duvo_gzipped(${PROJECT_SOURCE_DIR}/docs/${program}.1 ${duvo_packaged}/${program}.1.gz)
    list(APPEND duvo_gzipped_files ${duvo_packaged}/${program}.1.gz)
    install(FILES ${duvo_packaged}/${program}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endforeach()
add_custom_target(duvo_packaged_files ALL DEPENDS ${duvo_gzipped_files})
# The title screen tells the user to read DUVO.DOC.
install(FILES ${PROJECT_SOURCE_DIR}/docs/DUVO.DOC ${PROJECT_SOURCE_DIR}/docs/copyright
              ${duvo_packaged}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME duvo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${DUVO_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "conversation program that learns from the people who talk to it")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${DUVO_PACKAGE_MAINTAINER})
# Not "games": Debian keeps that section for programs installed in /usr/games.
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The extended description below the summary; CPack indents its lines and marks the
# empty line as Debian wants.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "DUVO is a full-screen conversation for the terminal (80x25). You type a
sentence; it answers with one of the sentences it has stored, chosen by what
people said after that sentence before, and it learns what you say and what
it followed. All it knows lives in four small files in the current
directory, so several knowledge bases can sit side by side.

duvoinit creates a fresh knowledge base; duvokb checks, shows, draws and
teaches one. The user's guide is /usr/share/doc/duvo/DUVO.DOC.")

# The dependencies are those of the binaries as built, found by dpkg-shlibdeps (the
# ncurses library, the C and C++ runtime). Without that tool, name them by hand.
find_program(DUVO_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(DUVO_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 12), libncursesw6 (>= 6), libtinfo6 (>= 6)")
endif()

include(CPack)
