# Schema generation for oriel_proto: protoc parses the .proto files and runs our own
# plugin (target oriel_proto_gen), which writes <stem>.pb.hpp and <stem>.pb.cpp.

# oriel_proto_generate(OUT_VAR OUTPUT_DIR dir PROTOS files... IMPORT_DIRS dirs...
#                      [DEPENDS files...] [ORACLE])
# Appends the generated sources to OUT_VAR. Headers land in OUTPUT_DIR/oriel_proto/, so
# OUTPUT_DIR is the include directory. With ORACLE the plugin writes the test glue
# <stem>.oracle.hpp instead.
function(oriel_proto_generate out_var)
  cmake_parse_arguments(G "ORACLE" "OUTPUT_DIR" "PROTOS;IMPORT_DIRS;DEPENDS" ${ARGN})
  set(includes)
  foreach(dir IN LISTS G_IMPORT_DIRS)
    list(APPEND includes -I${dir})
  endforeach()
  set(generated ${${out_var}})
  foreach(proto IN LISTS G_PROTOS)
    get_filename_component(stem ${proto} NAME_WE)
    if(G_ORACLE)
      set(tmp ${CMAKE_CURRENT_BINARY_DIR}/proto_tmp/${stem}_oracle)
      set(outputs ${G_OUTPUT_DIR}/${stem}.oracle.hpp)
      set(plugin_out oracle:${tmp})
      set(copies COMMAND ${CMAKE_COMMAND} -E copy_if_different ${tmp}/${stem}.oracle.hpp ${G_OUTPUT_DIR}/)
    else()
      set(tmp ${CMAKE_CURRENT_BINARY_DIR}/proto_tmp/${stem})
      set(outputs ${G_OUTPUT_DIR}/oriel_proto/${stem}.pb.hpp ${G_OUTPUT_DIR}/oriel_proto/${stem}.pb.cpp)
      set(plugin_out ${tmp})
      set(copies COMMAND ${CMAKE_COMMAND} -E copy_if_different ${tmp}/${stem}.pb.hpp ${tmp}/${stem}.pb.cpp
                         ${G_OUTPUT_DIR}/oriel_proto/)
    endif()
    add_custom_command(
      OUTPUT ${outputs}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${tmp} ${G_OUTPUT_DIR}/oriel_proto
      COMMAND protobuf::protoc --plugin=protoc-gen-oriel=$<TARGET_FILE:oriel_proto_gen>
              --oriel_out=${plugin_out} ${includes} ${proto}
      ${copies}
      DEPENDS ${proto} ${G_DEPENDS} oriel_proto_gen
      COMMENT "Generating ${stem} records"
      VERBATIM)
    list(APPEND generated ${outputs})
  endforeach()
  set(${out_var} ${generated} PARENT_SCOPE)
endfunction()
