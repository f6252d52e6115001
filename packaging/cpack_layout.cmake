# Read by cpack for each generator: the layout that the package installs
# (the install components of packaging/CMakeLists.txt).
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL deb)
else()
  set(CPACK_COMPONENTS_ALL archive)
  # Unpacked, the archive makes one folder, named as it is.
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
endif()
