# taveno_embed_assets(<target> FOLDER <dir> NAMESPACE <ns> FUNCTION <fn> [DEPENDS <files...>])
# Makes the static library <target> holding the generated asset table of <dir>, returned by
# std::span<const taveno::platform::EmbeddedAsset> <ns>::<fn>(). The table is regenerated when a
# file of the folder (as seen at configure time, re-globbed on every build) or a DEPENDS file changes.
function(taveno_embed_assets target)
  cmake_parse_arguments(E "" "FOLDER;NAMESPACE;FUNCTION" "DEPENDS" ${ARGN})
  set(files)
  if(EXISTS ${E_FOLDER})
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${E_FOLDER}/*)
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND embed_assets ${E_FOLDER} ${out} ${E_NAMESPACE} ${E_FUNCTION}
    DEPENDS embed_assets ${files} ${E_DEPENDS}
    COMMENT "Embedding ${E_FOLDER}"
    VERBATIM)
  add_library(${target} STATIC ${out})
  target_link_libraries(${target} PUBLIC taveno_platform)
endfunction()
