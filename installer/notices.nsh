; Every text the installer and the uninstaller show a user, one row each. Notices let the
; installation go on; refusals end it. Each is also written to %TEMP%\velmo-setup.txt, so that
; a silent run (/S) says what it would have shown.

; Refusals.
!define TEXT_ARM64 "This Windows runs on ARM64. Velmo's virtual camera needs an x64 build of Frame Server's loader, which ARM64 Windows does not have, so Velmo is not installed. Install Velmo on an x64 PC."
!define TEXT_RECEIVER_RUNNING "Velmo is running. Close its window, then press Retry. Setup never closes it for you."
!define TEXT_OLD_WINDOWS "Velmo needs Windows 10 or Windows 11, and this PC runs an older Windows (build $0), so Velmo is not installed."
!define TEXT_RECEIVER_STILL_RUNNING "Velmo is still running, so its files cannot be replaced. Close it and run Setup again."

; Notices.
!define TEXT_WINDOWS_10 "This PC runs Windows 10 (build $0). Velmo shows the iPhone's picture in its own window here, but the Velmo camera for video calls needs Windows 11."
!define TEXT_NO_WEBVIEW2 "The Microsoft Edge WebView2 Runtime is not installed, and Velmo's controls need it. Get the Evergreen WebView2 Runtime from Microsoft (https://developer.microsoft.com/microsoft-edge/webview2/), then start Velmo."
!define TEXT_NO_APPLE_SUPPORT "Apple Mobile Device Support is not installed (no Apple Mobile Device Service), and the USB connection to the iPhone needs it. Install Apple Devices from the Microsoft Store, or iTunes, then connect the iPhone."
!define TEXT_NO_TUNNEL_TOOLS "This build of Velmo carries no USB tunnel tools (iproxy.exe, idevice_id.exe), so it cannot reach an iPhone over USB. Install a build that includes them."

!define TEXT_FOLDER_NOT_VELMOS "The folder $INSTDIR holds $R0, which Setup did not install there. Velmo's folder must hold nothing else, because administrators run its program from it: choose an empty folder, or remove what is not Velmo's."
!define TEXT_FOLDER_NOT_SECURED "Setup could not make Velmo's folder writable by administrators only (icacls ended with code $0), so nothing was installed. Install Velmo into Program Files, or secure its folder yourself."

; The pages.
!define TEXT_WELCOME "Setup will install Velmo ${VERSION}, which shows your iPhone's camera on this PC and offers it to video calls as the Velmo camera."
!define TEXT_THIS_PC "What this PC lacks, and what still works:"
!define TEXT_NOTHING_MISSING "This PC has everything Velmo needs. Connect the iPhone with its USB cable and start Velmo."
!define WEBVIEW2_URL "https://developer.microsoft.com/microsoft-edge/webview2/"
!define APPLE_DEVICES_URL "https://apps.microsoft.com/detail/9np83lwlpz9k"

; The uninstaller.
!define TEXT_CAMERA_REGISTERED "Velmo's virtual camera is registered: its first start asks for nothing."
!define TEXT_CAMERA_NOT_REGISTERED "Setup could not register Velmo's virtual camera (velmo_preview.exe ended with code $0; Velmo's log in %LOCALAPPDATA%\Velmo\logs says why). Velmo asks for administrator approval when you first start its camera."
!define TEXT_CAMERA_NOT_REGISTERED_NOT_STARTED "Setup could not start velmo_preview.exe to register Velmo's virtual camera. Velmo asks for administrator approval when you first start its camera."
!define TEXT_UNREGISTER_KEPT "Velmo's files were kept, so that its virtual camera can still be removed: run the uninstaller again once the reason above is mended."
!define TEXT_UNINSTALLER_NOT_COPIED "The uninstaller could not copy itself to the temporary folder to run from there; nothing was removed."
!define TEXT_CAMERA_REMOVED "Velmo's virtual camera and its registration were removed."
!define TEXT_NOTHING_REGISTERED "Velmo's virtual camera was not registered on this PC; there was nothing to remove."
!define TEXT_UNREGISTER_FAILED "Velmo's virtual camera registration could not be removed (velmo_preview.exe ended with code $0; Velmo's log in %LOCALAPPDATA%\Velmo\logs says why). Press OK to remove Velmo's files anyway, or Cancel to keep them and try again later."
!define TEXT_UNREGISTER_NOT_STARTED "velmo_preview.exe could not be started to remove the virtual camera's registration. Press OK to remove Velmo's files anyway, or Cancel to keep them."
