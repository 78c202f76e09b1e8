# Static archives that a build script made from Debian's sources, one prefix
# each (scripts/build-windows.sh, scripts/build-portable.sh).

# Sets `variable` to the first `file` in the prefixes listed after it. Looked
# up afresh at every configure, never kept in the cache: a build directory
# configured with other prefixes (another version of a library) must link
# the archives of the prefixes given now.
function(speed_static_library variable file)
  unset(${variable} CACHE)
  foreach(prefix IN LISTS ARGN)
    if(EXISTS "${prefix}/lib/${file}")
      set(${variable} "${prefix}/lib/${file}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "${file} is not in ${ARGN}")
endfunction()

# The include directories of the prefixes listed after `variable`.
function(speed_include_directories variable)
  set(directories "")
  foreach(prefix IN LISTS ARGN)
    list(APPEND directories ${prefix}/include)
  endforeach()
  set(${variable} ${directories} PARENT_SCOPE)
endfunction()
