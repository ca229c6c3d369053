# The project's one version, as a header (velmo_version) and as a version resource for each
# deliverable (velmo_add_version_resource).
configure_file(${CMAKE_CURRENT_LIST_DIR}/velmo_version.h.in ${CMAKE_BINARY_DIR}/generated/velmo_version.h @ONLY)
add_library(velmo_version INTERFACE)
target_include_directories(velmo_version INTERFACE ${CMAKE_BINARY_DIR}/generated)

# Adds a VERSIONINFO resource to a Windows target: its description, file name and type
# (VFT_APP or VFT_DLL).
function(velmo_add_version_resource target description filename filetype)
  set(VELMO_RC_DESCRIPTION ${description})
  set(VELMO_RC_FILENAME ${filename})
  set(VELMO_RC_FILETYPE ${filetype})
  get_filename_component(VELMO_RC_NAME ${filename} NAME_WE)
  set(rc ${CMAKE_BINARY_DIR}/generated/${target}_version.rc)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/version.rc.in ${rc} @ONLY)
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${CMAKE_BINARY_DIR}/generated/velmo_version.h)
  target_sources(${target} PRIVATE ${rc})
  target_include_directories(${target} PRIVATE ${CMAKE_BINARY_DIR}/generated)
endfunction()
