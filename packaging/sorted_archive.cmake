# Run by cpack after it writes the packages: writes the release archive again
# with its members in name order and owned by root. cpack's archive lists each
# folder in the order the file system returns it, which differs between
# machines, and names the packaging user as the owner. The Debian package is
# already written that way. The times are SOURCE_DATE_EPOCH's, when it is set.
foreach(archive IN LISTS CPACK_PACKAGE_FILES)
  if(NOT archive MATCHES "\\.tar\\.gz$")
    continue()
  endif()
  set(unpacked "${archive}.unpacked")
  file(REMOVE_RECURSE "${unpacked}")
  file(MAKE_DIRECTORY "${unpacked}")
  # -p keeps the modes whatever the umask.
  execute_process(COMMAND tar -xpzf "${archive}" -C "${unpacked}" COMMAND_ERROR_IS_FATAL ANY)
  set(times)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(times "--mtime=@$ENV{SOURCE_DATE_EPOCH}")
  endif()
  # What the archive held: the members below its one folder, not the folder.
  file(GLOB top RELATIVE "${unpacked}" "${unpacked}/*")
  list(LENGTH top count)
  if(NOT count EQUAL 1 OR NOT IS_DIRECTORY "${unpacked}/${top}")
    message(FATAL_ERROR "${archive}: one folder expected at the top, found: ${top}")
  endif()
  file(GLOB members RELATIVE "${unpacked}" "${unpacked}/${top}/*")
  list(SORT members)
  execute_process(
    COMMAND tar --format=gnu --sort=name --owner=root:0 --group=root:0 ${times}
                -cf - -C "${unpacked}" -- ${members}
    COMMAND gzip -9n
    OUTPUT_FILE "${archive}.sorted" COMMAND_ERROR_IS_FATAL ANY)
  file(RENAME "${archive}.sorted" "${archive}")
  file(REMOVE_RECURSE "${unpacked}")
endforeach()
