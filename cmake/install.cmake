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

# A manual page as installed: its header (.TH) names the project's version.
function(duvo_manual_page program target)
  set(source ${PROJECT_SOURCE_DIR}/docs/${program}.1)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(READ ${source} page)
  string(REGEX REPLACE "^(\\.TH [^\n]*)\"duvo[^\"]*\"" "\\1\"duvo ${PROJECT_VERSION}\"" page "${page}")
  set(old "")
  if(EXISTS ${target})
    file(READ ${target} old)
  endif()
  if(NOT old STREQUAL page)
    file(WRITE ${target} "${page}")
  endif()
endfunction()

# Only the programs this tree builds; each brings its manual page.
foreach(program duvo duvoinit duvokb duvod)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    duvo_manual_page(${program} ${duvo_packaged}/${program}.1)
    duvo_gzipped(${duvo_packaged}/${program}.1 ${duvo_packaged}/${program}.1.gz)
    list(APPEND duvo_gzipped_files ${duvo_packaged}/${program}.1.gz)
    install(FILES ${duvo_packaged}/${program}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endforeach()
add_custom_target(duvo_packaged_files ALL DEPENDS ${duvo_gzipped_files})
# duvod's systemd unit, one instance per knowledge base, where the prefix's systemd looks
# for it, chosen when `cmake --install` runs: under the user's own ~/.local a unit for the
# user's systemd in share/systemd/user, naming the programs by their installed paths (the
# user's systemd does not search ~/.local/bin, and a user's unit cannot change users);
# under any other prefix the system's unit in lib/systemd/system (/usr and /usr/local are
# where the system's systemd looks).
if(TARGET duvod)
  install(CODE "
    set(duvo_home \"\$ENV{HOME}\")
    set(duvo_prefix \"\${CMAKE_INSTALL_PREFIX}\")
    if(NOT duvo_home STREQUAL \"\")
      file(REAL_PATH \"\${duvo_home}/.local\" duvo_user_base)
      file(REAL_PATH \"\${duvo_prefix}\" duvo_prefix)
    endif()
    if(NOT duvo_home STREQUAL \"\" AND duvo_prefix STREQUAL duvo_user_base)
      set(DUVO_UNIT_BIN \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
      set(duvo_unit \"${CMAKE_BINARY_DIR}/packaged/user/duvod@.service\")
      configure_file(\"${PROJECT_SOURCE_DIR}/cmake/duvod-user@.service.in\" \"\${duvo_unit}\" @ONLY)
      file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/share/systemd/user\"
           TYPE FILE FILES \"\${duvo_unit}\")
    else()
      file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\"
           TYPE FILE FILES \"${PROJECT_SOURCE_DIR}/server/duvod@.service\")
      # The system's unit reads /etc/duvod/INSTANCE.conf: the folder is there to put it in.
      if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\" OR CMAKE_INSTALL_PREFIX STREQUAL \"/usr/local\")
        file(MAKE_DIRECTORY \"\$ENV{DESTDIR}/etc/duvod\")
      endif()
    endif()")
endif()

# The starter transcript that ./run teaches a new base, with its origin and licence, for
# `duvokb teach PREFIX/share/duvo/starter/conversations.txt`.
install(FILES ${PROJECT_SOURCE_DIR}/data/starter/conversations.txt
              ${PROJECT_SOURCE_DIR}/data/starter/README.md
              ${PROJECT_SOURCE_DIR}/data/starter/LICENSE
        DESTINATION ${CMAKE_INSTALL_DATADIR}/duvo/starter)

# The title screen tells the user to read DUVO.DOC.
install(FILES ${PROJECT_SOURCE_DIR}/docs/DUVO.DOC ${PROJECT_SOURCE_DIR}/docs/copyright
              ${duvo_packaged}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# libduvo for other programs: the shared and static libraries, duvo.h, duvo.pc for
# pkg-config and the package files for find_package(duvo); and the Python module over it.
# The pkg-config file and the module find the rest by paths relative to themselves, so the
# tree works wherever it is installed (--prefix, DESTDIR). Each Debian package is one
# component: "library" the shared library (libduvo1), "development" what a program is
# built with (libduvo-dev), "python" the module (python3-duvo); the rest is duvo's.
if(TARGET duvo_shared)
  include(CMakePackageConfigHelpers)
  set_target_properties(duvo_shared PROPERTIES EXPORT_NAME duvo)
  set_target_properties(duvo_static PROPERTIES EXPORT_NAME duvo_static)
  install(TARGETS duvo_shared duvo_static EXPORT duvo_targets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
                  NAMELINK_COMPONENT development
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
  # An install with --strip (and so the package) strips the static library of its debug
  # information too, which CMake leaves in; its symbols stay, for the linker.
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug
                      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:duvo_static>\"
                      RESULT_VARIABLE duvo_strip_status)
      if(NOT duvo_strip_status EQUAL 0)
        message(FATAL_ERROR \"strip --strip-debug failed on the static library\")
      endif()
    endif()" COMPONENT development)
  install(FILES ${PROJECT_SOURCE_DIR}/lib/duvo.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
          COMPONENT development)

  # Under /usr the library is where the dynamic linker looks anyway; under any other
  # prefix (/usr/local before ldconfig has run, ~/.local, /opt/...) a program built with
  # `pkg-config --libs duvo` carries the library's directory in its run path. The prefix
  # is the one of the install (cmake --install --prefix), so the choice is made then.
  # Under /usr the file goes to the architecture's own directory of pkg-config files
  # (lib/x86_64-linux-gnu/pkgconfig), where a cross build looks for it.
  set(duvo_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  set(duvo_system_pc_dir ${duvo_pc_dir})
  if(CMAKE_LIBRARY_ARCHITECTURE AND NOT CMAKE_INSTALL_LIBDIR MATCHES "${CMAKE_LIBRARY_ARCHITECTURE}")
    set(duvo_system_pc_dir lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig)
  endif()
  foreach(kind system other)
    if(kind STREQUAL "system")
      set(DUVO_PC_RUN_PATH "")
      set(pc_dir ${duvo_system_pc_dir})
      set(pc_file ${CMAKE_BINARY_DIR}/system/duvo.pc)
    else()
      set(DUVO_PC_RUN_PATH " -Wl,-rpath,\${libdir}")
      set(pc_dir ${duvo_pc_dir})
      set(pc_file ${CMAKE_BINARY_DIR}/duvo.pc)
    endif()
    file(RELATIVE_PATH duvo_pc_to_prefix /prefix/${pc_dir} /prefix)
    string(REGEX REPLACE "/$" "" duvo_pc_to_prefix "${duvo_pc_to_prefix}")
    configure_file(${PROJECT_SOURCE_DIR}/lib/duvo.pc.in ${pc_file} @ONLY)
  endforeach()
  install(CODE "
    set(duvo_pc \"${CMAKE_BINARY_DIR}/duvo.pc\")
    set(duvo_pc_dir \"${duvo_pc_dir}\")
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(duvo_pc \"${CMAKE_BINARY_DIR}/system/duvo.pc\")
      set(duvo_pc_dir \"${duvo_system_pc_dir}\")
    endif()
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/\${duvo_pc_dir}\"
         TYPE FILE FILES \"\${duvo_pc}\")" COMPONENT development)

  set(duvo_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/duvo)
  install(EXPORT duvo_targets NAMESPACE duvo:: FILE duvoTargets.cmake DESTINATION ${duvo_cmake_dir}
          COMPONENT development)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/lib/duvoConfig.cmake.in
                                ${CMAKE_BINARY_DIR}/duvoConfig.cmake
                                INSTALL_DESTINATION ${duvo_cmake_dir})
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/duvoConfigVersion.cmake
                                   COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/duvoConfig.cmake ${CMAKE_BINARY_DIR}/duvoConfigVersion.cmake
          DESTINATION ${duvo_cmake_dir} COMPONENT development)

  # The module goes where Debian's python3 looks for the prefix of the install:
  # lib/python3/dist-packages under /usr, the user's site (site.getusersitepackages())
  # under the user's base (~/.local), lib/python3.N/dist-packages under /usr/local and any
  # other prefix. DUVO_PYTHON_DIR, relative to the prefix, chooses another place.
  # A build directory configured before the choice moved to install time holds the
  # choice of then in its cache, under the old description: that is no choice of the user.
  get_property(duvo_python_dir_help CACHE DUVO_PYTHON_DIR PROPERTY HELPSTRING)
  if(duvo_python_dir_help STREQUAL "Where the Python module duvo.py is installed, relative to the prefix")
    unset(DUVO_PYTHON_DIR CACHE)
  endif()
  set(DUVO_PYTHON_DIR "" CACHE STRING
      "Where the Python module duvo.py is installed, relative to the prefix (empty: where python3 looks)")
  find_program(DUVO_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
  install(CODE "
    set(duvo_python_dir \"${DUVO_PYTHON_DIR}\")
    if(duvo_python_dir STREQUAL \"\")
      set(duvo_python_dir lib/python3/dist-packages)
      if(NOT CMAKE_INSTALL_PREFIX STREQUAL \"/usr\" AND EXISTS \"${DUVO_PYTHON3}\")
        execute_process(COMMAND \"${DUVO_PYTHON3}\" -c [[
import os, site, sys
prefix = os.path.realpath(sys.argv[1])
user = site.getusersitepackages()
if os.path.realpath(site.getuserbase()) == prefix:
    print(os.path.relpath(user, site.getuserbase()))
else:
    print('lib/python3.%d/dist-packages' % sys.version_info[1])
]] \"\${CMAKE_INSTALL_PREFIX}\"
          OUTPUT_VARIABLE duvo_python_found OUTPUT_STRIP_TRAILING_WHITESPACE
          RESULT_VARIABLE duvo_python_status)
        if(duvo_python_status EQUAL 0 AND NOT duvo_python_found STREQUAL \"\")
          set(duvo_python_dir \"\${duvo_python_found}\")
        endif()
      endif()
    endif()
    file(RELATIVE_PATH DUVO_PYTHON_LIBRARY \"/prefix/\${duvo_python_dir}\"
         \"/prefix/${CMAKE_INSTALL_LIBDIR}/libduvo.so.${PROJECT_VERSION_MAJOR}\")
    # One copy for each place, so that installs into several places at once do not meet.
    string(MD5 duvo_place \"\$ENV{DESTDIR}|\${CMAKE_INSTALL_PREFIX}|\${duvo_python_dir}\")
    set(duvo_module \"${CMAKE_BINARY_DIR}/python/\${duvo_place}/duvo.py\")
    configure_file(\"${PROJECT_SOURCE_DIR}/python/duvo.py\" \"\${duvo_module}\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/\${duvo_python_dir}\"
         TYPE FILE FILES \"\${duvo_module}\")" COMPONENT python)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME duvo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${DUVO_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${DUVO_PACKAGE_MAINTAINER})
# Not "games": Debian keeps that section for programs installed in /usr/games.
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Each package's description: its first line the summary, then the extended text, whose
# lines CPack indents, marking the empty line as Debian wants. CPack's own summary is left
# at its default, so that it puts none of its own before these.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "conversation program that learns from the people who talk to it
DUVO is a conversation for the terminal, full-screen or in lines. You type
a sentence; it answers with one of the sentences it has stored, chosen by
what people said after that sentence before, and it learns what you say and
what it followed. All it knows lives in four small files in the current
directory, so several knowledge bases can sit side by side.

duvoinit creates a fresh knowledge base; duvokb checks, shows, draws,
teaches and corrects one; duvod serves one over HTTP, with a page to talk
in. A starter transcript to teach is in /usr/share/duvo/starter. The user's
guide is /usr/share/doc/duvo/DUVO.DOC.")
set(CPACK_DEBIAN_UNSPECIFIED_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")

# The dependencies are those of the binaries as built, found by dpkg-shlibdeps (the
# ncurses library, the C and C++ runtime). Without that tool, name them by hand.
find_program(DUVO_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(DUVO_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 12), libncursesw6 (>= 6), libtinfo6 (>= 6)")
endif()

# One package for each component: duvo (the programs), and with the library libduvo1,
# libduvo-dev and python3-duvo. Every package has its copyright file and changelog where
# Debian looks for them, under its own name.
if(TARGET duvo_shared)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL Unspecified library development python)
  set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_NAME duvo)
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libduvo${PROJECT_VERSION_MAJOR})
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libduvo-dev)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-duvo)
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  # The shlibs file tells the packages built against libduvo1 what to depend on; the
  # trigger has dpkg run ldconfig once after the library came or went.
  file(WRITE ${duvo_packaged}/library/shlibs
       "libduvo ${PROJECT_VERSION_MAJOR} libduvo${PROJECT_VERSION_MAJOR} (>= ${PROJECT_VERSION})\n")
  file(WRITE ${duvo_packaged}/library/triggers "activate-noawait ldconfig\n")
  # Maintainer scripts of its own, which have nothing to do, or CPack would write ones
  # that call ldconfig, which the trigger does instead.
  foreach(script postinst postrm)
    file(WRITE ${duvo_packaged}/library/${script}
         "#!/bin/sh\nset -e\ncase \"$1\" in\n    *) ;;\nesac\n")
  endforeach()
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA
      ${duvo_packaged}/library/shlibs ${duvo_packaged}/library/triggers
      ${duvo_packaged}/library/postinst ${duvo_packaged}/library/postrm)
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(duvo_library_depends "libduvo${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${duvo_library_depends}")
  # The module is plain Python over the library, the same on every architecture.
  set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "${duvo_library_depends}, python3:any")
  set(CPACK_DEBIAN_LIBRARY_DESCRIPTION
      "shared library of the DUVO conversation program
This package holds libduvo, the conversation as a shared C library: a
program talks to a DUVO knowledge base with it, each line said one turn,
learned and answered as the duvo program does in line mode; one base may
hold many conversations at once.")
  set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
      "development files of the DUVO conversation library
This package holds what programs are built with libduvo by: the header
duvo.h, the static library, the pkg-config file and the CMake package files.")
  set(CPACK_DEBIAN_PYTHON_DESCRIPTION
      "Python 3 module for the DUVO conversation program
This package holds the Python 3 module duvo, which talks to a DUVO
knowledge base through libduvo: each line said is one turn, learned and
answered as the duvo program does in line mode.")
  foreach(component library development python)
    string(TOUPPER ${component} upper)
    install(FILES ${PROJECT_SOURCE_DIR}/docs/copyright ${duvo_packaged}/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
            COMPONENT ${component})
  endforeach()
endif()

include(CPack)
