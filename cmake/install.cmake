# Installing the programs, their manual pages and the user's guide, and packaging them as
# a Debian package (`cpack` in the build directory).
include(GNUInstallDirs)

# Only the programs this tree builds; each brings its manual page.
foreach(program duvo duvoinit duvokb)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES ${PROJECT_SOURCE_DIR}/docs/${program}.1
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endforeach()
# The title screen tells the user to read DUVO.DOC.
install(FILES ${PROJECT_SOURCE_DIR}/docs/DUVO.DOC DESTINATION ${CMAKE_INSTALL_DOCDIR})

# libduvo for other programs: the shared and static libraries, duvo.h, duvo.pc for
# pkg-config and the package files for find_package(duvo); and the Python module over it.
# The pkg-config file and the module find the rest by paths relative to themselves, so the
# tree works wherever it is installed (--prefix, DESTDIR, the package).
if(TARGET duvo_shared)
  include(CMakePackageConfigHelpers)
  set_target_properties(duvo_shared PROPERTIES EXPORT_NAME duvo)
  set_target_properties(duvo_static PROPERTIES EXPORT_NAME duvo_static)
  install(TARGETS duvo_shared duvo_static EXPORT duvo_targets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/lib/duvo.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

  file(RELATIVE_PATH duvo_pc_to_prefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  string(REGEX REPLACE "/$" "" duvo_pc_to_prefix "${duvo_pc_to_prefix}")
  configure_file(${PROJECT_SOURCE_DIR}/lib/duvo.pc.in ${CMAKE_BINARY_DIR}/duvo.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/duvo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

  set(duvo_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/duvo)
  install(EXPORT duvo_targets NAMESPACE duvo:: FILE duvoTargets.cmake DESTINATION ${duvo_cmake_dir})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/lib/duvoConfig.cmake.in
                                ${CMAKE_BINARY_DIR}/duvoConfig.cmake
                                INSTALL_DESTINATION ${duvo_cmake_dir})
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/duvoConfigVersion.cmake
                                   COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/duvoConfig.cmake ${CMAKE_BINARY_DIR}/duvoConfigVersion.cmake
          DESTINATION ${duvo_cmake_dir})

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
  install(FILES ${CMAKE_BINARY_DIR}/python/duvo.py DESTINATION ${DUVO_PYTHON_DIR})
endif()

set(DUVO_PACKAGE_MAINTAINER "DUVO developers <duvo@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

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
set(CPACK_DEBIAN_PACKAGE_SECTION games)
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
