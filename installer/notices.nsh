; Every text the installer and the uninstaller show a user, one row each. Notices let the
; installation go on; refusals end it. Each is also written to %TEMP%\velmo-setup.txt, so that
; a silent run (/S) says what it would have shown.

; Refusals.
!define TEXT_ARM64 "This Windows runs on ARM64. Velmo's virtual camera needs an x64 build of Frame Server's loader, which ARM64 Windows does not have, so Velmo is not installed. Install Velmo on an x64 PC."
!define TEXT_RECEIVER_RUNNING "Velmo is running. Close its window, then press Retry. Setup never closes it for you."
!define TEXT_RECEIVER_STILL_RUNNING "Velmo is still running, so its files cannot be replaced. Close it and run Setup again."

; Notices.
!define TEXT_WINDOWS_10 "Velmo is installed, but its virtual camera needs Windows 11: MFCreateVirtualCamera requires Windows 11 build 22000 or newer (detected build $0). The preview works on this PC."
!define TEXT_NO_WEBVIEW2 "The Microsoft Edge WebView2 Runtime is not installed, and Velmo's controls need it. Get the Evergreen WebView2 Runtime from Microsoft (https://developer.microsoft.com/microsoft-edge/webview2/), then start Velmo."
!define TEXT_NO_APPLE_SUPPORT "Apple Mobile Device Support is not installed (no Apple Mobile Device Service), and the USB connection to the iPhone needs it. Install Apple Devices from the Microsoft Store, or iTunes, then connect the iPhone."
!define TEXT_NO_TUNNEL_TOOLS "This build of Velmo carries no USB tunnel tools (iproxy.exe, idevice_id.exe), so it cannot reach an iPhone over USB. Install a build that includes them."

; The uninstaller.
!define TEXT_CAMERA_REMOVED "Velmo's virtual camera and its registration were removed."
!define TEXT_NOTHING_REGISTERED "Velmo's virtual camera was not registered on this PC; there was nothing to remove."
!define TEXT_UNREGISTER_FAILED "Velmo's virtual camera registration could not be removed (velmo_preview.exe ended with code $0; Velmo's log in %LOCALAPPDATA%\Velmo\logs says why). Press OK to remove Velmo's files anyway, or Cancel to keep them and try again later."
!define TEXT_UNREGISTER_NOT_STARTED "velmo_preview.exe could not be started to remove the virtual camera's registration. Press OK to remove Velmo's files anyway, or Cancel to keep them."
