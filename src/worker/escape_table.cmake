# The table of the code points debug_quote.cpp escapes, generated at build
# time from the Unicode Character Database (Debian's unicode-data). Included by
# this folder's CMakeLists.txt and by the fuzz project, which compiles
# debug_quote.cpp on its own.
#
# worker_escape_table(<target>): <target> builds the table first and finds it
# as "escape_table.h".

set(WORKER_UNICODE_DIR /usr/share/unicode CACHE PATH
  "Folder holding the Unicode Character Database's UnicodeData.txt and DerivedCoreProperties.txt")
set(escape_table_script ${CMAKE_CURRENT_LIST_DIR}/make_escape_table.py)

function(worker_escape_table target)
  set(unicode_data ${WORKER_UNICODE_DIR}/UnicodeData.txt)
  set(core_properties ${WORKER_UNICODE_DIR}/DerivedCoreProperties.txt)
  foreach(file ${unicode_data} ${core_properties})
    if(NOT EXISTS ${file})
      message(FATAL_ERROR "${file} is missing: install unicode-data (scripts/setup does)")
    endif()
  endforeach()
  set(folder ${CMAKE_CURRENT_BINARY_DIR}/generated)
  set(header ${folder}/escape_table.h)
  add_custom_command(OUTPUT ${header}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
    COMMAND ${WORKER_PYTHON} -B ${escape_table_script} ${unicode_data} ${core_properties} ${header}
    DEPENDS ${escape_table_script} ${unicode_data} ${core_properties}
    COMMENT "Generating the escape table from the Unicode Character Database")
  target_sources(${target} PRIVATE ${header})
  target_include_directories(${target} PRIVATE ${folder})
endfunction()
