# cmake -DOUT=file -DPARTS=a|b|c [-DPACKAGE=name] -P AssembleProto.cmake
# Concatenates schema files in the given order, optionally moving them from package
# oriel_proto to PACKAGE; rewrites OUT only when it changes, so nothing downstream rebuilds
# for an unchanged schema.
string(REPLACE "|" ";" parts "${PARTS}")
set(text "")
foreach(part IN LISTS parts)
  file(READ ${part} content)
  string(APPEND text "${content}")
  if(NOT content MATCHES "\n$")
    string(APPEND text "\n")
  endif()
endforeach()
if(PACKAGE)
  string(REPLACE "package oriel_proto;" "package ${PACKAGE};" text "${text}")
endif()
set(old "")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
