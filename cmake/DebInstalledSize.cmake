# Run by CPack after it wrote the .deb, to set Installed-Size by dpkg's rule.
#
# CPack adds up the sizes the build machine's file system reports, directories
# included, so the figure depends on where the package was built (a directory
# counts 4 KiB on ext4). dpkg-gencontrol, which sets the field for packages in
# the archive, counts every file at its size rounded up to whole KiB and every
# directory at 1 KiB; apt and dpkg show that figure to the user.

find_program(SPEED_DPKG_DEB dpkg-deb REQUIRED)

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  set(tree "${CPACK_TOPLEVEL_DIRECTORY}/installed-size")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND ${SPEED_DPKG_DEB} --raw-extract ${package} ${tree} COMMAND_ERROR_IS_FATAL ANY)

  # The package's top directory counts too.
  set(kibibytes 1)
  file(GLOB_RECURSE entries LIST_DIRECTORIES true "${tree}/*")
  foreach(entry IN LISTS entries)
    string(FIND "${entry}" "${tree}/DEBIAN" controlAt)
    if(controlAt EQUAL 0)
      continue()
    endif()
    if(IS_DIRECTORY "${entry}" AND NOT IS_SYMLINK "${entry}")
      math(EXPR kibibytes "${kibibytes} + 1")
    elseif(IS_SYMLINK "${entry}")
      file(READ_SYMLINK "${entry}" target)
      string(LENGTH "${target}" size)
      math(EXPR kibibytes "${kibibytes} + (${size} + 1023) / 1024")
    else()
      file(SIZE "${entry}" size)
      math(EXPR kibibytes "${kibibytes} + (${size} + 1023) / 1024")
    endif()
  endforeach()

  file(READ "${tree}/DEBIAN/control" control)
  string(REGEX REPLACE "\nInstalled-Size: [0-9]+\n" "\nInstalled-Size: ${kibibytes}\n" control "${control}")
  file(WRITE "${tree}/DEBIAN/control" "${control}")
  # The unpacked top directory takes the umask; the package's must be 0755.
  file(CHMOD "${tree}" DIRECTORY_PERMISSIONS
       OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  execute_process(COMMAND ${SPEED_DPKG_DEB} --root-owner-group --build ${tree} ${package}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
