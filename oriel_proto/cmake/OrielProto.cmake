# Schema generation for oriel_proto: protoc parses the .proto files and runs our own
# plugin (target oriel_proto_gen), which writes <stem>.pb.hpp and <stem>.pb.cpp.

# oriel_proto_generate(OUT_VAR OUTPUT_DIR dir PROTOS files... IMPORT_DIRS dirs...
#                      [DEPENDS files...] [ORACLE])
# Appends the generated sources to OUT_VAR. Headers land in OUTPUT_DIR/oriel_proto/, so
# OUTPUT_DIR is the include directory. With ORACLE the plugin writes the test glue
# <stem>.oracle.hpp instead. A schema named in ORIEL_PROTO_SPLIT_<stem> (a number) has its
# source split into that many files, so one large schema does not hold up the build.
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
      set(parts 1)
      if(DEFINED ORIEL_PROTO_SPLIT_${stem})
        set(parts ${ORIEL_PROTO_SPLIT_${stem}})
      endif()
      set(names ${stem}.pb.hpp ${stem}.pb.cpp)
      if(parts GREATER 1)
        math(EXPR last "${parts} - 1")
        foreach(i RANGE 1 ${last})
          list(APPEND names ${stem}.pb.part${i}.cpp)
        endforeach()
      endif()
      set(outputs)
      set(tmp_files)
      foreach(n IN LISTS names)
        list(APPEND outputs ${G_OUTPUT_DIR}/oriel_proto/${n})
        list(APPEND tmp_files ${tmp}/${n})
      endforeach()
      set(plugin_out parts=${parts}:${tmp})
      set(copies COMMAND ${CMAKE_COMMAND} -E copy_if_different ${tmp_files} ${G_OUTPUT_DIR}/oriel_proto/)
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
    # The parts of one schema repeat its helpers, so they stay out of unity batches. The test
    # build compiles the codecs without sanitizers (they cost them two thirds of their
    # compile time); the fuzz build, whose targets decode every schema, instruments them.
    set_source_files_properties(${outputs} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    if(ORIEL_SANITIZE)
      set_source_files_properties(${outputs} PROPERTIES COMPILE_OPTIONS -fno-sanitize=all)
    endif()
    list(APPEND generated ${outputs})
  endforeach()
  set(${out_var} ${generated} PARENT_SCOPE)
endfunction()
