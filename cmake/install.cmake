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
foreach(program duvo duvoinit duvokb duvod)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    duvo_gzipped(${PROJECT_SOURCE_DIR}/docs/${program}.1 ${duvo_packaged}/${program}.1.gz)
    list(APPEND duvo_gzipped_files ${duvo_packaged}/${program}.1.gz)
    install(FILES ${duvo_packaged}/${program}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endforeach()
add_custom_target(duvo_packaged_files ALL DEPENDS ${duvo_gzipped_files})
# duvod's systemd unit, one instance per knowledge base.
if(TARGET duvod)
  install(FILES ${PROJECT_SOURCE_DIR}/server/duvod@.service DESTINATION lib/systemd/system)
endif()

# The title screen tells the user to read DUVO.DOC.
install(FILES ${PROJECT_SOURCE_DIR}/docs/DUVO.DOC ${PROJECT_SOURCE_DIR}/docs/copyright
              ${duvo_packaged}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# libduvo for other programs: the shared and static libraries, duvo.h, duvo.pc for
# pkg-config and the package files for find_package(duvo); and the Python module over it.
# The pkg-config file and the module find the rest by paths relative to themselves, so the
# tree works wherever it is installed (--prefix, DESTDIR). They are components of their
# own, "library" and "python", which cmake --install installs with the rest and the Debian
# package leaves out: Debian wants a library, its development files and a Python module in
# packages of their own.
if(TARGET duvo_shared)
  include(CMakePackageConfigHelpers)
  set_target_properties(duvo_shared PROPERTIES EXPORT_NAME duvo)
  set_target_properties(duvo_static PROPERTIES EXPORT_NAME duvo_static)
  install(TARGETS duvo_shared duvo_static EXPORT duvo_targets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library)
  install(FILES ${PROJECT_SOURCE_DIR}/lib/duvo.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
          COMPONENT library)

  file(RELATIVE_PATH duvo_pc_to_prefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  string(REGEX REPLACE "/$" "" duvo_pc_to_prefix "${duvo_pc_to_prefix}")
  configure_file(${PROJECT_SOURCE_DIR}/lib/duvo.pc.in ${CMAKE_BINARY_DIR}/duvo.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/duvo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
          COMPONENT library)

  set(duvo_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/duvo)
  install(EXPORT duvo_targets NAMESPACE duvo:: FILE duvoTargets.cmake DESTINATION ${duvo_cmake_dir}
          COMPONENT library)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/lib/duvoConfig.cmake.in
                                ${CMAKE_BINARY_DIR}/duvoConfig.cmake
                                INSTALL_DESTINATION ${duvo_cmake_dir})
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/duvoConfigVersion.cmake
                                   COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/duvoConfig.cmake ${CMAKE_BINARY_DIR}/duvoConfigVersion.cmake
          DESTINATION ${duvo_cmake_dir} COMPONENT library)

  # The module goes where Debian's python3 looks: lib/python3/dist-packages under /usr,
  # lib/python3.N/dist-packages under any other prefix (/usr/local by default).
  if(NOT DEFINED DUVO_PYTHON_DIR)
    set(duvo_python_dir lib/python3/dist-packages)
    if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr" AND EXISTS /usr/bin/python3)
      execute_process(COMMAND /usr/bin/python3 -c "import sys; print(sys.version_info[1])"
                      OUTPUT_VARIABLE duvo_python_minor OUTPUT_STRIP_TRAILING_WHITESPACE
                      RESULT_VARIABLE duvo_python_found)
      if(duvo_python_found EQUAL 0)
        set(duvo_python_dir lib/python3.${duvo_python_minor}/dist-packages)
      endif()
    endif()
  endif()
  set(DUVO_PYTHON_DIR ${duvo_python_dir} CACHE STRING
      "Where the Python module duvo.py is installed, relative to the prefix")
  file(RELATIVE_PATH DUVO_PYTHON_LIBRARY /prefix/${DUVO_PYTHON_DIR}
       /prefix/${CMAKE_INSTALL_LIBDIR}/libduvo.so.${PROJECT_VERSION_MAJOR})
  configure_file(${PROJECT_SOURCE_DIR}/python/duvo.py ${CMAKE_BINARY_DIR}/python/duvo.py @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/python/duvo.py DESTINATION ${DUVO_PYTHON_DIR} COMPONENT python)
endif()

set(CPACK_GENERATOR DEB)
# The programs and their documents only (the library's components stay out, see above).
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};Unspecified;/")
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
