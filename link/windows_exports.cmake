# Runs after q417link.dll is linked (cmake -P): turns the linker's list of
# exports into the module-definition file shipped beside the DLL, and on
# 32-bit Windows makes the import library from it.
#
#   -DLINKER_DEF=<the linker's --output-def>  -DDEF=<q417link.def to write>
#   -DDLL_NAME=q417link.dll  [-DDLLTOOL=<dlltool> -DIMPORT_LIB=<q417link.lib>]
#
# On 32-bit Windows the functions are __stdcall: the linker exports them
# under their plain names (--kill-at) and lists each as "Name = Name@N". The
# .def then names them "Name@N" (N: bytes of arguments), the form dlltool -k
# and other toolchains' librarians read, and the import library maps the
# callers' Name@N to the plain exported name. On 64-bit Windows the names
# carry no decoration and the linker's own import library is used.
file(STRINGS "${LINKER_DEF}" lines)
set(names "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[ \t]+([A-Za-z_][A-Za-z0-9_]*)[ \t]*=[ \t]*([A-Za-z_][A-Za-z0-9_]*@[0-9]+)")
    list(APPEND names "${CMAKE_MATCH_2}")
  elseif(line MATCHES "^[ \t]+([A-Za-z_][A-Za-z0-9_@]*)[ \t]+@[0-9]+")
    list(APPEND names "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(LENGTH names count)
if(count EQUAL 0)
  message(FATAL_ERROR "no exports found in ${LINKER_DEF}")
endif()
list(SORT names)
set(text "LIBRARY ${DLL_NAME}\nEXPORTS\n")
foreach(name IN LISTS names)
  string(APPEND text "    ${name}\n")
endforeach()
file(WRITE "${DEF}" "${text}")

if(DLLTOOL)
  execute_process(
    COMMAND "${DLLTOOL}" --input-def "${DEF}" --dllname "${DLL_NAME}" --kill-at
            --output-lib "${IMPORT_LIB}"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dlltool failed (${rc})")
  endif()
endif()
