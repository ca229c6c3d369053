# Microsoft's packages for the Windows build, restored from NuGet by name and pinned version
# (microsoft-packages/MicrosoftPackages.csproj) into the build folder, once:
#   Microsoft.Web.WebView2     WebView2.h and the x64 WebView2Loader.dll that ships beside the exe
#   Microsoft.Windows.SDK.CPP  headers only (mfvirtualcamera.h, and the headers our own
#                              declarations are checked against)
# VELMO_NUGET_PACKAGES names a folder that already holds both in NuGet's layout (for a machine
# without NuGet access: copy build/windows/nuget/packages from one that has it).
set(VELMO_NUGET_PACKAGES "" CACHE PATH "Folder that already holds the restored Microsoft packages")

set(_velmo_project ${CMAKE_CURRENT_LIST_DIR}/microsoft-packages/MicrosoftPackages.csproj)
file(READ ${_velmo_project} _velmo_csproj)
foreach(_velmo_package Microsoft.Web.WebView2 Microsoft.Windows.SDK.CPP)
  if(NOT _velmo_csproj MATCHES "Include=\"${_velmo_package}\" Version=\"\\[([^]\"]+)\\]\"")
    message(FATAL_ERROR "${_velmo_project} pins no version of ${_velmo_package}.")
  endif()
  string(TOUPPER ${_velmo_package} _velmo_key)
  string(REPLACE "." "_" _velmo_key ${_velmo_key})
  set(VELMO_${_velmo_key}_VERSION ${CMAKE_MATCH_1})
endforeach()
set(_velmo_wanted "Microsoft.Web.WebView2 ${VELMO_MICROSOFT_WEB_WEBVIEW2_VERSION}\n"
                  "Microsoft.Windows.SDK.CPP ${VELMO_MICROSOFT_WINDOWS_SDK_CPP_VERSION}\n")
string(CONCAT _velmo_wanted ${_velmo_wanted})

if(VELMO_NUGET_PACKAGES)
  set(_velmo_packages ${VELMO_NUGET_PACKAGES})
else()
  set(_velmo_packages ${CMAKE_BINARY_DIR}/nuget/packages)
  set(_velmo_stamp ${CMAKE_BINARY_DIR}/nuget/restored.txt)
  set(_velmo_restored "")
  if(EXISTS ${_velmo_stamp})
    file(READ ${_velmo_stamp} _velmo_restored)
  endif()
  if(NOT _velmo_restored STREQUAL _velmo_wanted)
    # The project is copied out so that the restore leaves nothing in the source tree.
    set(_velmo_restore_dir ${CMAKE_BINARY_DIR}/nuget/restore)
    configure_file(${_velmo_project} ${_velmo_restore_dir}/MicrosoftPackages.csproj COPYONLY)
    set(_velmo_command dotnet restore ${_velmo_restore_dir}/MicrosoftPackages.csproj --packages ${_velmo_packages})
    string(REPLACE ";" " " _velmo_command_text "${_velmo_command}")
    set(_velmo_failure "Microsoft.Web.WebView2 ${VELMO_MICROSOFT_WEB_WEBVIEW2_VERSION} and Microsoft.Windows.SDK.CPP ${VELMO_MICROSOFT_WINDOWS_SDK_CPP_VERSION} could not be restored from NuGet")
    set(_velmo_remedy "Install the .NET SDK and run: ${_velmo_command_text} (or configure with -DVELMO_NUGET_PACKAGES=<folder holding both packages>)")
    find_program(VELMO_DOTNET dotnet)
    if(NOT VELMO_DOTNET)
      message(FATAL_ERROR "${_velmo_failure}: dotnet was not found. ${_velmo_remedy}.")
    endif()
    message(STATUS "Restoring Microsoft.Web.WebView2 ${VELMO_MICROSOFT_WEB_WEBVIEW2_VERSION} and Microsoft.Windows.SDK.CPP ${VELMO_MICROSOFT_WINDOWS_SDK_CPP_VERSION} from NuGet")
    list(REMOVE_AT _velmo_command 0)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1
                            DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1 ${VELMO_DOTNET} ${_velmo_command}
                    RESULT_VARIABLE _velmo_result OUTPUT_VARIABLE _velmo_output ERROR_VARIABLE _velmo_output)
    if(NOT _velmo_result EQUAL 0)
      string(REGEX MATCHALL "error [^\n]*" _velmo_errors "${_velmo_output}")
      list(JOIN _velmo_errors "; " _velmo_errors)
      if(NOT _velmo_errors)
        set(_velmo_errors "dotnet restore exited with ${_velmo_result}")
      endif()
      message(FATAL_ERROR "${_velmo_failure} (${_velmo_errors}). ${_velmo_remedy}.")
    endif()
    file(WRITE ${_velmo_stamp} "${_velmo_wanted}")
  endif()
endif()

set(VELMO_WEBVIEW2_PACKAGE_DIR ${_velmo_packages}/microsoft.web.webview2/${VELMO_MICROSOFT_WEB_WEBVIEW2_VERSION})
set(VELMO_WEBVIEW2_LOADER_DLL ${VELMO_WEBVIEW2_PACKAGE_DIR}/runtimes/win-x64/native/WebView2Loader.dll)
set(VELMO_WEBVIEW2_LICENSE ${VELMO_WEBVIEW2_PACKAGE_DIR}/LICENSE.txt)
set(VELMO_WEBVIEW2_HEADER ${VELMO_WEBVIEW2_PACKAGE_DIR}/build/native/include/WebView2.h)
file(GLOB _velmo_sdk_include LIST_DIRECTORIES true
     ${_velmo_packages}/microsoft.windows.sdk.cpp/${VELMO_MICROSOFT_WINDOWS_SDK_CPP_VERSION}/c/Include/10.*)
list(GET _velmo_sdk_include 0 VELMO_WINDOWS_SDK_INCLUDE_DIR)
foreach(_velmo_file ${VELMO_WEBVIEW2_LOADER_DLL} ${VELMO_WEBVIEW2_LICENSE} ${VELMO_WEBVIEW2_HEADER}
                    ${VELMO_WINDOWS_SDK_INCLUDE_DIR}/um/mfvirtualcamera.h)
  if(NOT EXISTS ${_velmo_file})
    message(FATAL_ERROR "The restored Microsoft packages lack ${_velmo_file}: delete ${CMAKE_BINARY_DIR}/nuget and configure again.")
  endif()
endforeach()

# The SDK's um folder cannot go on the include path (its headers clash with MinGW-w64's), so
# the headers we compile against sit in a folder of their own: WebView2.h from its package,
# and a copy of mfvirtualcamera.h. WebView2.h asks for "EventToken.h", which MinGW-w64 spells
# in lower case.
set(VELMO_MICROSOFT_INCLUDE_DIR ${CMAKE_BINARY_DIR}/nuget/include)
configure_file(${VELMO_WEBVIEW2_HEADER} ${VELMO_MICROSOFT_INCLUDE_DIR}/WebView2.h COPYONLY)
configure_file(${VELMO_WINDOWS_SDK_INCLUDE_DIR}/um/mfvirtualcamera.h ${VELMO_MICROSOFT_INCLUDE_DIR}/mfvirtualcamera.h COPYONLY)
# Written only when its text changes: a rewrite on every configure would rebuild all that includes it.
file(CONFIGURE OUTPUT ${VELMO_MICROSOFT_INCLUDE_DIR}/EventToken.h CONTENT "#include <eventtoken.h>\n")

add_library(velmo_microsoft_headers INTERFACE)
target_include_directories(velmo_microsoft_headers SYSTEM INTERFACE ${VELMO_MICROSOFT_INCLUDE_DIR})
