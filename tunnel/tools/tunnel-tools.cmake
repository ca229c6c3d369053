# The USB tunnel tools beside velmo_preview.exe: libimobiledevice's iproxy.exe and idevice_id.exe,
# with their licence texts and the notices file. By default they are built at configure time
# from the pinned source tarballs in VELMO_TUNNEL_SOURCES (checked against SHA256SUMS here, once,
# cached in the build folder); VELMO_LIBIMOBILEDEVICE_DIR names a folder of prebuilt tools
# instead. Sets, in the caller's scope:
#   VELMO_TUNNEL_TOOLS          the files that go beside the program (tools, DLLs, licence texts)
#   velmo_tunnel_sources        a target that packs the tools' corresponding source, when built
#   VELMO_THIRD_PARTY_NOTICES   THIRD-PARTY-NOTICES.txt, made for this build
#   VELMO_THIRD_PARTY_LICENSES  licence texts every build ships (winpthreads)
set(VELMO_TUNNEL_SOURCES "" CACHE PATH
  "Folder with the pinned source tarballs of the USB tunnel tools (tunnel/tools/SHA256SUMS)")
set(VELMO_LIBIMOBILEDEVICE_DIR "" CACHE PATH
  "Folder of prebuilt iproxy.exe and idevice_id.exe (with their DLLs and licence texts); overrides VELMO_TUNNEL_SOURCES")
if(VELMO_IMOBILEDEVICE_DIR)
  message(FATAL_ERROR "VELMO_IMOBILEDEVICE_DIR is now VELMO_LIBIMOBILEDEVICE_DIR, the name Velmo's own texts give.")
endif()

set(tools_here ${CMAKE_CURRENT_LIST_DIR})
set(VELMO_VERSION ${PROJECT_VERSION})  # for the notices' templates
set(VELMO_TUNNEL_TOOLS)
set(VELMO_TOOLS_NOTICE "")

# Checks every pinned tarball of SHA256SUMS in folder; stops with one text naming the file.
function(velmo_check_tunnel_sources folder out_pins)
  file(STRINGS ${tools_here}/SHA256SUMS rows)
  set(pins)
  foreach(row ${rows})
    if(NOT row MATCHES "^([0-9a-f]+)  (.+)$")
      message(FATAL_ERROR "tunnel/tools/SHA256SUMS has a malformed line: ${row}")
    endif()
    set(want ${CMAKE_MATCH_1})
    set(name ${CMAKE_MATCH_2})
    if(NOT EXISTS ${folder}/${name})
      message(FATAL_ERROR "The USB tunnel tools cannot be built: ${folder}/${name} is missing. "
        "Give VELMO_TUNNEL_SOURCES the folder of the pinned tarballs (README, \"The USB tunnel tools\").")
    endif()
    file(SHA256 ${folder}/${name} got)
    if(NOT got STREQUAL want)
      message(FATAL_ERROR "The USB tunnel tools cannot be built: ${folder}/${name} is not the pinned "
        "file (SHA-256 ${got}, pinned ${want}). Make it again from the release tag (README).")
    endif()
    list(APPEND pins ${name})
  endforeach()
  set(${out_pins} ${pins} PARENT_SCOPE)
endfunction()

if(VELMO_LIBIMOBILEDEVICE_DIR)
  foreach(tool iproxy.exe idevice_id.exe)
    if(NOT EXISTS ${VELMO_LIBIMOBILEDEVICE_DIR}/${tool})
      message(FATAL_ERROR "VELMO_LIBIMOBILEDEVICE_DIR (${VELMO_LIBIMOBILEDEVICE_DIR}) holds no ${tool}.")
    endif()
  endforeach()
  file(GLOB VELMO_TUNNEL_TOOLS LIST_DIRECTORIES false
    ${VELMO_LIBIMOBILEDEVICE_DIR}/iproxy.exe ${VELMO_LIBIMOBILEDEVICE_DIR}/idevice_id.exe
    ${VELMO_LIBIMOBILEDEVICE_DIR}/*.dll ${VELMO_LIBIMOBILEDEVICE_DIR}/*.DLL
    ${VELMO_LIBIMOBILEDEVICE_DIR}/LICENSE* ${VELMO_LIBIMOBILEDEVICE_DIR}/COPYING* ${VELMO_LIBIMOBILEDEVICE_DIR}/*LICENSE*.txt)
  list(REMOVE_DUPLICATES VELMO_TUNNEL_TOOLS)
  set(VELMO_TOOLS_NOTICE "The USB tunnel tools, iproxy.exe and idevice_id.exe (libimobiledevice), and
their licence texts were taken from a prebuilt folder given to this build.

")
elseif(VELMO_TUNNEL_SOURCES)
  velmo_check_tunnel_sources(${VELMO_TUNNEL_SOURCES} pins)
  set(out ${CMAKE_BINARY_DIR}/tunnel-tools)
  set(bin ${out}/bin)
  # What the built tools depend on: the pinned tarballs (their hashes), our script and patch, the
  # compiler. The same key means the tools in the build folder are already these.
  file(SHA256 ${tools_here}/SHA256SUMS key_sources)
  file(SHA256 ${tools_here}/build-tools.sh key_script)
  file(SHA256 ${tools_here}/glue-winsock-connect.patch key_patch)
  file(SHA256 ${tools_here}/iproxy-owner-pid.patch key_owner_patch)
  file(SHA256 ${tools_here}/iproxy-owner.c key_owner_check)
  set(key "${key_sources} ${key_script} ${key_patch} ${key_owner_patch} ${key_owner_check} ${CMAKE_C_COMPILER}")
  set(built "")
  if(EXISTS ${out}/stamp AND EXISTS ${bin}/iproxy.exe AND EXISTS ${bin}/idevice_id.exe)
    file(READ ${out}/stamp built)
  endif()
  if(NOT built STREQUAL key)
    message(STATUS "Building the USB tunnel tools from ${VELMO_TUNNEL_SOURCES} (about a minute, once)")
    file(REMOVE_RECURSE ${bin} ${out}/stamp)
    execute_process(COMMAND bash ${tools_here}/build-tools.sh ${VELMO_TUNNEL_SOURCES} ${out}/work ${bin}
        ${CMAKE_C_COMPILER} ${CMAKE_AR} ${CMAKE_RANLIB} ${CMAKE_STRIP}
      RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "The USB tunnel tools could not be built; the whole log is ${out}/work/build.log.")
    endif()
    # The unpacked sources and objects are large; the log stays for reading.
    file(REMOVE_RECURSE ${out}/work/src ${out}/work/prefix)
    file(WRITE ${out}/stamp "${key}")
  endif()
  set(VELMO_TUNNEL_TOOLS ${bin}/iproxy.exe ${bin}/idevice_id.exe ${bin}/COPYING-GPL-2.0.txt
    ${bin}/COPYING-LGPL-2.1.txt ${bin}/LICENSE-mbedtls.txt)
  configure_file(${tools_here}/tools-notice.txt.in ${out}/tools-notice.txt @ONLY)
  file(READ ${out}/tools-notice.txt VELMO_TOOLS_NOTICE)

  # The corresponding source of the shipped tools: the exact tarballs, our patch and script.
  set(name velmo-${PROJECT_VERSION}-tunnel-sources)
  set(sources_zip ${CMAKE_BINARY_DIR}/${name}.zip)
  set(inputs)
  foreach(pin ${pins})
    list(APPEND inputs ${VELMO_TUNNEL_SOURCES}/${pin})
  endforeach()
  list(APPEND inputs ${tools_here}/SHA256SUMS ${tools_here}/build-tools.sh ${tools_here}/glue-winsock-connect.patch
    ${tools_here}/iproxy-owner-pid.patch ${tools_here}/iproxy-owner.c)
  add_custom_command(OUTPUT ${sources_zip}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${out}/archive
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}/archive/${name}
    COMMAND ${CMAKE_COMMAND} -E copy ${inputs} ${out}/archive/${name}/
    COMMAND ${CMAKE_COMMAND} -E chdir ${out}/archive ${CMAKE_COMMAND} -E tar cf ${sources_zip} --format=zip ${name}
    DEPENDS ${inputs} COMMENT "Packing ${name}.zip" VERBATIM)
  add_custom_target(velmo_tunnel_sources DEPENDS ${sources_zip})
else()
  message(WARNING "This build carries no USB tunnel tools (iproxy.exe, idevice_id.exe), so it cannot "
    "reach a real iPhone: configure with -DVELMO_TUNNEL_SOURCES=<folder of the pinned tarballs> "
    "(scripts/test and scripts/demo pass ../shared/third-party/tunnel) or -DVELMO_LIBIMOBILEDEVICE_DIR=<prebuilt tools>.")
endif()

set(VELMO_THIRD_PARTY_NOTICES ${CMAKE_BINARY_DIR}/generated/THIRD-PARTY-NOTICES.txt)
configure_file(${tools_here}/THIRD-PARTY-NOTICES.txt.in ${VELMO_THIRD_PARTY_NOTICES} @ONLY)
set(VELMO_THIRD_PARTY_LICENSES ${tools_here}/LICENSE-winpthreads.txt)
