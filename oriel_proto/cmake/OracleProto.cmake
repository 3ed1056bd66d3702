# cmake -DIN=file -DOUT=file -P OracleProto.cmake
# A copy of a schema in package oriel_oracle, for the reference library used by tests.
file(READ ${IN} text)
string(REPLACE "package oriel_proto;" "package oriel_oracle;" text "${text}")
set(old "")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
