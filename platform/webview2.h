// Microsoft's WebView2.h, and the one thing MinGW-w64 cannot take from it: __uuidof. GCC
// ignores __declspec(uuid), so each interface we query or implement is bound to the header's
// own IID_ constant; no GUID is written here.
#pragma once

#include <windows.h>

#include <WebView2.h>

#define VELMO_WEBVIEW2_UUIDOF(type)                                                   \
    template <>                                                                       \
    constexpr const GUID& __mingw_uuidof<type>() {                                    \
        return IID_##type;                                                            \
    }                                                                                 \
    template <>                                                                       \
    constexpr const GUID& __mingw_uuidof<type*>() {                                   \
        return IID_##type;                                                            \
    }
VELMO_WEBVIEW2_UUIDOF(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler)
VELMO_WEBVIEW2_UUIDOF(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler)
VELMO_WEBVIEW2_UUIDOF(ICoreWebView2WebMessageReceivedEventHandler)
VELMO_WEBVIEW2_UUIDOF(ICoreWebView2NavigationStartingEventHandler)
VELMO_WEBVIEW2_UUIDOF(ICoreWebView2NewWindowRequestedEventHandler)
VELMO_WEBVIEW2_UUIDOF(ICoreWebView2Environment)
VELMO_WEBVIEW2_UUIDOF(ICoreWebView2Controller)
VELMO_WEBVIEW2_UUIDOF(ICoreWebView2Controller2)
VELMO_WEBVIEW2_UUIDOF(ICoreWebView2)
VELMO_WEBVIEW2_UUIDOF(ICoreWebView2_2)
VELMO_WEBVIEW2_UUIDOF(ICoreWebView2_3)
VELMO_WEBVIEW2_UUIDOF(ICoreWebView2Settings)
VELMO_WEBVIEW2_UUIDOF(ICoreWebView2WebMessageReceivedEventArgs)
VELMO_WEBVIEW2_UUIDOF(ICoreWebView2NavigationStartingEventArgs)
VELMO_WEBVIEW2_UUIDOF(ICoreWebView2NewWindowRequestedEventArgs)
#undef VELMO_WEBVIEW2_UUIDOF
