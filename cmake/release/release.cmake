# What ships is lean and, when a certificate is given, signed: the build's own binaries keep their
# debug information (the tests run those), the shipped copies in build/windows/release/ are
# stripped, each with a debug link to its symbols in build/windows/symbols/, which
# velmo-<version>-symbols.zip packs next to the installer.
#
# Signing (osslsigncode, Debian's): VELMO_SIGNING_CERT names a PFX file, or a PEM certificate with
# its key in VELMO_SIGNING_KEY; VELMO_SIGNING_PASSWORD_FILE holds the key's password, if any (never
# on a command line); VELMO_TIMESTAMP_URL asks a time-stamping service to countersign.
set(VELMO_SIGNING_CERT "" CACHE FILEPATH "Code-signing certificate: a PFX file, or a PEM certificate (with VELMO_SIGNING_KEY)")
set(VELMO_SIGNING_KEY "" CACHE FILEPATH "The PEM private key of VELMO_SIGNING_CERT (empty for a PFX)")
set(VELMO_SIGNING_PASSWORD_FILE "" CACHE FILEPATH "A file holding the signing key's password, if it has one")
set(VELMO_TIMESTAMP_URL "" CACHE STRING "RFC 3161 time-stamping URL for the signatures (empty: none)")

set(VELMO_RELEASE_DIR ${CMAKE_BINARY_DIR}/release)
set(VELMO_SYMBOLS_DIR ${CMAKE_BINARY_DIR}/symbols)
set(VELMO_SYMBOLS_ZIP ${CMAKE_BINARY_DIR}/velmo-${PROJECT_VERSION}-symbols.zip)

# The osslsigncode command line up to -in/-out, or empty when the build signs nothing.
set(VELMO_SIGN_COMMAND)
if(VELMO_SIGNING_CERT)
  find_program(VELMO_OSSLSIGNCODE osslsigncode)
  if(NOT VELMO_OSSLSIGNCODE)
    message(FATAL_ERROR "VELMO_SIGNING_CERT is set but osslsigncode was not found: run scripts/setup.")
  endif()
  if(NOT EXISTS ${VELMO_SIGNING_CERT})
    message(FATAL_ERROR "VELMO_SIGNING_CERT (${VELMO_SIGNING_CERT}) does not exist.")
  endif()
  set(VELMO_SIGN_COMMAND ${VELMO_OSSLSIGNCODE} sign -h sha256 -n Velmo)
  if(VELMO_SIGNING_KEY)
    list(APPEND VELMO_SIGN_COMMAND -certs ${VELMO_SIGNING_CERT} -key ${VELMO_SIGNING_KEY})
  else()
    list(APPEND VELMO_SIGN_COMMAND -pkcs12 ${VELMO_SIGNING_CERT})
  endif()
  if(VELMO_SIGNING_PASSWORD_FILE)
    list(APPEND VELMO_SIGN_COMMAND -readpass ${VELMO_SIGNING_PASSWORD_FILE})
  endif()
  if(VELMO_TIMESTAMP_URL)
    list(APPEND VELMO_SIGN_COMMAND -ts ${VELMO_TIMESTAMP_URL})
  endif()
  message(STATUS "Shipped binaries and the installer are signed with ${VELMO_SIGNING_CERT}")
else()
  message(STATUS "VELMO_SIGNING_CERT is not set: the shipped binaries are unsigned (SmartScreen will warn)")
endif()

# The stripped (and signed) copy of a target's file, name, in the release folder, with its symbols
# beside the build. Called where the target is defined.
function(velmo_release_copy target name)
  set(copy ${VELMO_RELEASE_DIR}/${name})
  set(debug ${VELMO_SYMBOLS_DIR}/${name}.debug)
  set(commands
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VELMO_RELEASE_DIR} ${VELMO_SYMBOLS_DIR} ${CMAKE_BINARY_DIR}/release-work
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> ${debug}
    COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=${debug} $<TARGET_FILE:${target}> ${CMAKE_BINARY_DIR}/release-work/${name})
  velmo_sign_commands(signing ${CMAKE_BINARY_DIR}/release-work/${name} ${copy})
  add_custom_command(TARGET ${target} POST_BUILD ${commands} ${signing} VERBATIM)
endfunction()

# Commands that sign in into out, or copy it when the build signs nothing.
function(velmo_sign_commands out in signed)
  if(VELMO_SIGN_COMMAND)
    set(${out} COMMAND ${CMAKE_COMMAND} -E rm -f ${signed} COMMAND ${VELMO_SIGN_COMMAND} -in ${in} -out ${signed}
      PARENT_SCOPE)
  else()
    set(${out} COMMAND ${CMAKE_COMMAND} -E copy ${in} ${signed} PARENT_SCOPE)
  endif()
endfunction()
