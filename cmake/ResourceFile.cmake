# tessarin_resource_file(TARGET OUTPUT [HOST_KIND kind] [COMMENT text]): a target that writes the
# resource file (Tessarin.Vqr) a library context starts from, with the release and the compiler as
# the error page's version text ("Tessarin 2020.0.5.22, GNU C++ 12.2.0").
function(tessarin_resource_file target output)
  cmake_parse_arguments(R "" "HOST_KIND;COMMENT" "" ${ARGN})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(compiler "GNU C++")
  else()
    string(TOLOWER "${CMAKE_CXX_COMPILER_ID}" compiler)
  endif()
  set(host_kind_option)
  if(R_HOST_KIND)
    set(host_kind_option --host-kind ${R_HOST_KIND})
  endif()
  get_filename_component(folder ${output} DIRECTORY)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
    COMMAND make_resource_file --output ${output} ${host_kind_option}
            --compiler-version "Tessarin ${PROJECT_VERSION}, ${compiler} ${CMAKE_CXX_COMPILER_VERSION}"
    DEPENDS make_resource_file
    COMMENT "${R_COMMENT}")
  add_custom_target(${target} ALL DEPENDS ${output})
endfunction()
