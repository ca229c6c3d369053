; Velmo's installer: per machine, for administrators, x64. Built by the velmo_installer target
; (makensis) from a staged folder; every file it installs is named in the generated files.nsh,
; and the uninstaller removes exactly those.
;   makensis -DVERSION=x.y.z -DOUTFILE=... -DICON=velmo.ico -DFILES=files.nsh -DUNFILES=unfiles.nsh
;            -DHAVE_TOOLS=0|1 velmo.nsi
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestDPIAware true

!include "LogicLib.nsh"
!include "x64.nsh"
!include "FileFunc.nsh"
!include "MUI2.nsh"
!include "notices.nsh"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Velmo"
!define WEBVIEW2_CLIENT "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define NOTES "$TEMP\velmo-setup.txt"

; Signed when the build has a certificate: the installer once written, the uninstaller as it is
; made (NSIS 3.08's !uninstfinalize).
!ifdef SIGN_COMMAND
    !finalize '${SIGN_COMMAND} -in "%1" -out "%1.signed" && mv -f "%1.signed" "%1"'
    !uninstfinalize '${SIGN_COMMAND} -in "%1" -out "%1.signed" && mv -f "%1.signed" "%1" && cp -f "%1" "${UNINSTALLER_COPY}"'
!endif

Name "Velmo"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Velmo"
BrandingText "Velmo ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "Velmo"
VIAddVersionKey "CompanyName" "Velmo"
VIAddVersionKey "FileDescription" "Velmo Setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "Velmo"

Var Notices  ; what the finish page says, one paragraph each

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_TEXT "$Notices"
!define MUI_FINISHPAGE_RUN "$INSTDIR\velmo_preview.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Start Velmo"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Writes a text to the notes file (a line each) and the installer's details.
!macro Note text
    Push $1
    FileOpen $1 "${NOTES}" a
    FileSeek $1 0 END
    FileWriteUTF16LE $1 "${text}$\r$\n"
    FileClose $1
    Pop $1
    DetailPrint "${text}"
!macroend

; A notice: noted, and a paragraph of the finish page.
!macro Notice text
    !insertmacro Note "${text}"
    StrCpy $Notices "$Notices${text}$\r$\n$\r$\n"
!macroend

; A refusal: noted, shown (unless silent), and the end of the run with exit code 2.
!macro Refuse text
    !insertmacro Note "${text}"
    MessageBox MB_ICONSTOP|MB_OK "${text}" /SD IDOK
    SetErrorLevel 2
    Quit
!macroend

; Asks until no Velmo window is open (class VelmoReceiverWindow), never closing it; refuses when
; the user cancels (and always when silent: nobody can close it then).
!macro AskToCloseReceiver
    ${Do}
        FindWindow $0 "VelmoReceiverWindow"
        ${If} $0 == 0
            ${Break}
        ${EndIf}
        MessageBox MB_ICONEXCLAMATION|MB_RETRYCANCEL "${TEXT_RECEIVER_RUNNING}" /SD IDCANCEL IDRETRY receiver_retry
        ${Break}
        receiver_retry:
    ${Loop}
    FindWindow $0 "VelmoReceiverWindow"
    ${If} $0 != 0
        !insertmacro Refuse "${TEXT_RECEIVER_STILL_RUNNING}"
    ${EndIf}
!macroend

Function .onInit
    SetRegView 64
    Delete "${NOTES}"
    ${If} ${IsNativeARM64}
        !insertmacro Refuse "${TEXT_ARM64}"
    ${EndIf}
    !insertmacro AskToCloseReceiver
FunctionEnd

Section "Velmo"
    SetRegView 64
    ; The window can close before its process has ended: wait (up to 10 s) until the program's
    ; file can be replaced.
    ${If} ${FileExists} "$INSTDIR\velmo_preview.exe"
        StrCpy $2 0
        ${Do}
            ClearErrors
            FileOpen $1 "$INSTDIR\velmo_preview.exe" a
            ${IfNot} ${Errors}
                FileClose $1
                ${Break}
            ${EndIf}
            IntOp $2 $2 + 1
            ${If} $2 > 20
                !insertmacro Refuse "${TEXT_RECEIVER_STILL_RUNNING}"
            ${EndIf}
            Sleep 500
        ${Loop}
    ${EndIf}

    !include "${FILES}"
    SetOutPath "$INSTDIR"
    WriteUninstaller "$INSTDIR\uninstall.exe"

    SetShellVarContext all
    CreateShortcut "$SMPROGRAMS\Velmo.lnk" "$INSTDIR\velmo_preview.exe" "" "$INSTDIR\velmo_preview.exe" 0

    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Velmo"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Velmo"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\velmo_preview.exe,0"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
    ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" "$0"

    ; What this PC lacks, said on the finish page (and in the notes).
    ReadRegStr $0 HKLM "SOFTWARE\Microsoft\Windows NT\CurrentVersion" "CurrentBuildNumber"
    ${If} $0 == ""
        StrCpy $0 0
    ${EndIf}
    ${If} $0 < 22000
        !insertmacro Notice "${TEXT_WINDOWS_10}"
    ${EndIf}
    ; Microsoft's documented detection: the runtime's "pv" per machine (32-bit view) or per user,
    ; present and not 0.0.0.0.
    SetRegView 32
    ReadRegStr $0 HKLM "SOFTWARE\Microsoft\EdgeUpdate\Clients\${WEBVIEW2_CLIENT}" "pv"
    SetRegView 64
    ${If} $0 == ""
    ${OrIf} $0 == "0.0.0.0"
        ReadRegStr $0 HKCU "Software\Microsoft\EdgeUpdate\Clients\${WEBVIEW2_CLIENT}" "pv"
    ${EndIf}
    ${If} $0 == ""
    ${OrIf} $0 == "0.0.0.0"
        !insertmacro Notice "${TEXT_NO_WEBVIEW2}"
    ${EndIf}
    ClearErrors
    EnumRegKey $0 HKLM "SYSTEM\CurrentControlSet\Services\Apple Mobile Device Service" 0
    ${If} ${Errors}
        !insertmacro Notice "${TEXT_NO_APPLE_SUPPORT}"
    ${EndIf}
    !if ${HAVE_TOOLS} == 0
        !insertmacro Notice "${TEXT_NO_TUNNEL_TOOLS}"
    !endif
    ${If} $Notices == ""
        StrCpy $Notices "Velmo ${VERSION} is installed. Connect the iPhone with its USB cable and start Velmo."
    ${EndIf}
SectionEnd

Function un.onInit
    SetRegView 64
FunctionEnd

Section "Uninstall"
    SetRegView 64
    Delete "${NOTES}"
    !insertmacro AskToCloseReceiver
    ; The camera's registration and its ProgramData copies first, by the program itself, which
    ; says how it ended; a failure is shown and the files stay unless the user goes on.
    ${If} ${FileExists} "$INSTDIR\velmo_preview.exe"
        ClearErrors
        ; --quiet: the program shows no box (a silent uninstall has nobody to click it); its exit
        ; code says how it ended, in this uninstaller's own words.
        ExecWait '"$INSTDIR\velmo_preview.exe" --unregister-virtual-camera-source --quiet' $0
        ${If} ${Errors}
            !insertmacro Note "${TEXT_UNREGISTER_NOT_STARTED}"
            MessageBox MB_ICONEXCLAMATION|MB_OKCANCEL "${TEXT_UNREGISTER_NOT_STARTED}" /SD IDOK IDOK unregister_done
            SetErrorLevel 2
            Quit
        ${ElseIf} $0 == 0
            DetailPrint "${TEXT_CAMERA_REMOVED}"
        ${ElseIf} $0 == 26
            DetailPrint "${TEXT_NOTHING_REGISTERED}"
        ${Else}
            !insertmacro Note "${TEXT_UNREGISTER_FAILED}"
            MessageBox MB_ICONEXCLAMATION|MB_OKCANCEL "${TEXT_UNREGISTER_FAILED}" /SD IDOK IDOK unregister_done
            SetErrorLevel 2
            Quit
        ${EndIf}
    ${EndIf}
    unregister_done:

    !include "${UNFILES}"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"  ; only when empty: whatever else is there stays
    SetShellVarContext all
    Delete "$SMPROGRAMS\Velmo.lnk"
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
