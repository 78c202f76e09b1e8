# Install rules and the Debian package. Only the tool and its documents are
# installed; the tests and their helpers never are.
#
#   cmake --install build [--prefix /usr]     honours DESTDIR
#   cmake --build build --target package      speed_<version>_<arch>.deb in build/

include(GNUInstallDirs)

# Installed directories are 0755 whatever the umask of whoever builds: a
# group-writable directory in a package is a packaging bug.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The root as the prefix puts the files in bin/, lib/ and share/ at the top of
# the file system: on a merged /usr the first two are links into /usr, where
# the files replace what dpkg knows under other names, and no system reads a
# top-level share/. Refused before anything is installed, in every component.
install(CODE [[
  # cmake --install --prefix / drops the slash and leaves the prefix empty.
  cmake_path(SET speedPrefix NORMALIZE "${CMAKE_INSTALL_PREFIX}")
  if(speedPrefix STREQUAL "/" OR speedPrefix STREQUAL "")
    message(FATAL_ERROR "The prefix / puts speed in /bin, /lib and /share; the system's own "
                        "directories are the prefix /usr: cmake --install <build> --prefix /usr")
  endif()
  # The collector's service names programs under the prefix, and systemd
  # runs no program whose path holds a quote, a backslash or a control
  # character, however it is written; blanks, % and $ it reads when escaped.
  string(ASCII 127 speedRefused)
  string(APPEND speedRefused "\"'\\")
  foreach(code RANGE 1 31)
    string(ASCII ${code} character)
    string(APPEND speedRefused "${character}")
  endforeach()
  string(LENGTH "${speedRefused}" count)
  math(EXPR last "${count} - 1")
  foreach(at RANGE ${last})
    string(SUBSTRING "${speedRefused}" ${at} 1 character)
    string(FIND "${CMAKE_INSTALL_PREFIX}" "${character}" found)
    if(found GREATER_EQUAL 0)
      message(FATAL_ERROR "The prefix ${CMAKE_INSTALL_PREFIX} holds a quote, a backslash or a control "
                          "character, which systemd refuses in the path of the collector's program; "
                          "nothing installed. Choose a prefix without them.")
    endif()
  endforeach()
]] ALL_COMPONENTS)

install(TARGETS speed RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The README points into docs/ for every topic, so its pages (not the manual
# page's source, which is installed as the manual page) go beside it; the
# collector's page comes with the collector's files, below.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs
        FILES_MATCHING PATTERN "*.md" PATTERN "*.png" PATTERN "fleet.md" EXCLUDE)

# The manual page, the shell completion and the Debian package belong to
# Unix-like systems; a Windows build installs the binary and its documents only.
if(WIN32)
  return()
endif()

set(SPEED_PACKAGE_MAINTAINER "The speed authors <speed@example.org>")
set(SPEED_DIST_DIR ${CMAKE_BINARY_DIR}/dist)

# The package's changelog names each release; its newest entry has to be the
# version the project is built as, or the package would contradict itself.
file(STRINGS ${CMAKE_SOURCE_DIR}/packaging/changelog speedChangelogHead LIMIT_COUNT 1)
if(NOT speedChangelogHead MATCHES "^speed \\(([^)]+)\\) ")
  message(FATAL_ERROR "packaging/changelog does not start with an entry for speed")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/changelog starts at ${CMAKE_MATCH_1}, but the project is "
                      "${PROJECT_VERSION}: add an entry for this release")
endif()

# Debian's machine-readable copyright file, filled from LICENSE so the licence
# text exists once.
file(READ ${CMAKE_SOURCE_DIR}/LICENSE speedLicence)
if(NOT speedLicence MATCHES "Copyright \\(c\\) ([^\n]+)")
  message(FATAL_ERROR "LICENSE has no copyright line")
endif()
set(SPEED_COPYRIGHT "${CMAKE_MATCH_1}")
string(FIND "${speedLicence}" "Permission is hereby granted" speedLicenceStart)
string(SUBSTRING "${speedLicence}" ${speedLicenceStart} -1 speedLicenceText)
string(STRIP "${speedLicenceText}" speedLicenceText)
string(REPLACE "\n\n" "\n.\n" speedLicenceText "${speedLicenceText}")
string(REPLACE "\n" "\n " speedLicenceText "${speedLicenceText}")
set(SPEED_LICENSE_TEXT " ${speedLicenceText}")
configure_file(${CMAKE_SOURCE_DIR}/packaging/copyright.in ${SPEED_DIST_DIR}/copyright @ONLY)

configure_file(${CMAKE_SOURCE_DIR}/docs/speed.1.in ${SPEED_DIST_DIR}/speed.1 @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog ${SPEED_DIST_DIR}/changelog COPYONLY)

# Debian ships manual pages and changelogs compressed with gzip -9n: no name
# or time stamp inside, so the same sources give the same bytes.
find_program(SPEED_GZIP gzip REQUIRED)
foreach(document speed.1 changelog)
  add_custom_command(OUTPUT ${SPEED_DIST_DIR}/${document}.gz
                     COMMAND ${SPEED_GZIP} -9nkf ${SPEED_DIST_DIR}/${document}
                     DEPENDS ${SPEED_DIST_DIR}/${document}
                     VERBATIM)
endforeach()
add_custom_target(speed_documents ALL DEPENDS ${SPEED_DIST_DIR}/speed.1.gz ${SPEED_DIST_DIR}/changelog.gz)

install(FILES ${SPEED_DIST_DIR}/speed.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${SPEED_DIST_DIR}/copyright ${SPEED_DIST_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/completions/speed.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME speed)

# The collector for the node exporter's textfile directory, where Debian keeps
# a package's own programs, its systemd units, where systemd looks for them
# under /usr and /usr/local alike, its manual page, its page of the
# documentation and its example alerting rules. The units and the manual page
# name paths under the prefix given at install time (cmake --install
# --prefix), so they are written then, in a directory of that prefix and
# DESTDIR's own: installs to several places at once do not share it. A
# component of its own lets the tests install the collector alone.
install(PROGRAMS ${CMAKE_SOURCE_DIR}/packaging/prometheus/speed-textfile DESTINATION lib/speed COMPONENT textfile)
install(FILES ${CMAKE_SOURCE_DIR}/docs/fleet.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs COMPONENT textfile)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/prometheus/speed-alerts.rules.yml
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT textfile)
install(CODE "set(speedUnitSources \"${CMAKE_SOURCE_DIR}/packaging/prometheus\")
set(speedManualSource \"${CMAKE_SOURCE_DIR}/docs/speed-textfile.8.in\")
set(speedUnitsBuilt \"${SPEED_DIST_DIR}/units\")
set(speedDocDir \"${CMAKE_INSTALL_DOCDIR}\")
set(speedBinDir \"${CMAKE_INSTALL_BINDIR}\")
set(speedManDir \"${CMAKE_INSTALL_MANDIR}\")
set(PROJECT_VERSION \"${PROJECT_VERSION}\")
set(speedGzip \"${SPEED_GZIP}\")" COMPONENT textfile)
install(CODE [[
  set(SPEED_TEXTFILE_SCRIPT "${CMAKE_INSTALL_PREFIX}/lib/speed/speed-textfile")
  set(SPEED_PROGRAM "${CMAKE_INSTALL_PREFIX}/${speedBinDir}/speed")
  set(SPEED_DOCS "${CMAKE_INSTALL_PREFIX}/${speedDocDir}")
  set(SPEED_FLEET_DOC "${SPEED_DOCS}/docs/fleet.md")
  set(SPEED_EXAMPLES "${SPEED_DOCS}/examples")
  string(MD5 speedInstallKey "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  set(speedBuilt "${speedUnitsBuilt}/${speedInstallKey}")
  configure_file("${speedManualSource}" "${speedBuilt}/speed-textfile.8" @ONLY)
  # The service names the paths as systemd reads them: it splits a line at
  # blanks and expands % everywhere, and $ in the arguments, so a path with
  # more than plain characters is quoted, % is doubled, and $ too after the
  # program's own path.
  function(speed_systemd_word variable argument)
    set(word "${${variable}}")
    string(REPLACE "%" "%%" word "${word}")
    if(argument)
      string(REPLACE "$" "$$" word "${word}")
    endif()
    if(NOT word MATCHES "^[-A-Za-z0-9/._+,:@=]*$")
      set(word "\"${word}\"")
    endif()
    set(${variable} "${word}" PARENT_SCOPE)
  endfunction()
  speed_systemd_word(SPEED_TEXTFILE_SCRIPT NO)
  speed_systemd_word(SPEED_PROGRAM YES)
  speed_systemd_word(SPEED_FLEET_DOC NO)
  configure_file("${speedUnitSources}/speed-textfile@.service.in" "${speedBuilt}/speed-textfile@.service" @ONLY)
  # Compressed as the other manual page is: gzip -9n, no name or time inside.
  execute_process(COMMAND "${speedGzip}" -9nkf "${speedBuilt}/speed-textfile.8" COMMAND_ERROR_IS_FATAL ANY)
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
       FILES "${speedBuilt}/speed-textfile@.service" "${speedUnitSources}/speed-textfile@.timer")
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${speedManDir}/man8" TYPE FILE
       FILES "${speedBuilt}/speed-textfile.8.gz")
]] COMPONENT textfile)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME speed)
set(CPACK_PACKAGE_VENDOR "the speed authors")
set(CPACK_PACKAGE_CONTACT "${SPEED_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "measure how fast a network link downloads")
set(CPACK_PACKAGE_DESCRIPTION
    "speed makes one HTTP or HTTPS GET request for one file, reads the body to
its end and throws it away, and reports how long the connection took, how long
the transfer took, how much was read, and the speed in megabits and megabytes
per second.

It downloads one of two built-in test files or any address given on the
command line, follows redirects, takes its proxy from the usual environment
variables, speaks HTTP/2 over TLS where the server offers it and counts gzip
bodies after decoding. The output is plain text meant to be read by people and
by scripts alike.

A collector script with a systemd service and timer template writes the
figures of hourly runs for the textfile collector of Prometheus's node
exporter; it needs python3-prometheus-client.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# Left alone, CPack asks dpkg for the build machine's architecture; a cross-build
# is for the target's.
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies come from the libraries the binary really links, never a list
# kept by hand.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The default run is HTTPS, and OpenSSL's trust store is empty without them.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
# What the optional parts need: the exporter whose textfile directory the
# collector writes to, the Python client it writes with, and the completion's
# framework.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "prometheus-node-exporter, python3, python3-prometheus-client, bash-completion")
# The collector's files go with the package (postrm), and no measurement runs
# while they do (prerm).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
                                       ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Libraries linked from outside dpkg's database (a cross-build's unpacked
# packages) are found here, with the control files of their package.
set(SPEED_SHLIBDEPS_DIRS "" CACHE STRING "More directories in which dpkg-shlibdeps looks for linked libraries")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${SPEED_SHLIBDEPS_DIRS})
set(CPACK_STRIP_FILES ON)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/DebInstalledSize.cmake)
include(CPack)
