# cmake -DIN=file -DOUT=file -P OracleMessage.cmake
# A copy of the assembled message schema, or of a schema built on it, in the reference
# package (beside the other schemas' reference copies, which it imports), for the libprotobuf
# records that the differential test and the benchmarks compare against.
file(READ ${IN} text)
string(REPLACE "package oriel_proto;" "package oriel_oracle;" text "${text}")
string(REPLACE " .oriel_proto." " .oriel_oracle." text "${text}")
# Schemas built on the message schema import its reference copy instead.
string(REPLACE "import \"message.proto\";" "import \"message_oracle.proto\";" text "${text}")
set(old "")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
