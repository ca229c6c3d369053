; Velmo's installer: per machine, for administrators, x64. Built by the velmo_installer target
; (makensis) from a staged folder; every file it installs is named in the generated files.nsh,
; and the uninstaller removes exactly those.
;   makensis -DVERSION=x.y.z -DOUTFILE=... -DICON=velmo.ico -DFILES=files.nsh -DUNFILES=unfiles.nsh -DOWNED=owned.nsh
;            -DHAVE_TOOLS=0|1 -DFINISH_PICTURE=velmo-finish.bmp velmo.nsi
; The silent path (/S: .onInit and the sections) loads no plug-in: NSIS 3.08 extracts plug-ins
; into a temporary folder that any user can race when the installer runs as SYSTEM. Plug-ins
; (the pages' nsDialogs) are used by the interactive pages only.
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestDPIAware true

!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "MUI2.nsh"
!include "notices.nsh"
!include "${OWNED}"  ; VELMO_OWN_FILES: what Velmo's folder may hold

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Velmo"
!define WEBVIEW2_CLIENT "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define NOTES "$TEMP\velmo-setup.txt"

; Signed when the build has a certificate: the installer once written, the uninstaller as it is
; made (NSIS 3.08's !uninstfinalize). A signing that fails fails the build (= 0).
!ifdef SIGN_COMMAND
    !finalize '${SIGN_COMMAND} -in "%1" -out "%1.signed" && mv -f "%1.signed" "%1"' = 0
    !uninstfinalize '${SIGN_COMMAND} -in "%1" -out "%1.signed" && mv -f "%1.signed" "%1" && cp -f "%1" "${UNINSTALLER_COPY}"' = 0
!endif

Name "Velmo"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Velmo"
; An upgrade offers the folder the last installation chose.
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "Velmo ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "Velmo"
VIAddVersionKey "CompanyName" "Velmo"
VIAddVersionKey "FileDescription" "Velmo Setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "Velmo"

Var Notices    ; what this PC lacks and what still works, a paragraph each (the pages say it)
Var NotesText  ; the same and every other note, a line each, for %TEMP%\velmo-setup.txt
Var Welcome    ; the welcome page's text
Var Blocked    ; 1 when Velmo cannot start on this PC: "Start Velmo" is then not ticked
Var LinkText   ; the finish page's link: where to get what is missing first, if anything
Var LinkUrl
Var WindowsBuild  ; CurrentBuildNumber: the virtual camera needs 22000 (Windows 11)

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_WELCOMEFINISHPAGE_BITMAP "${FINISH_PICTURE}"
!define MUI_WELCOMEPAGE_TITLE "Velmo ${VERSION}"
!define MUI_WELCOMEPAGE_TEXT "$Welcome"
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
; The large text area: with the "Start Velmo" box NSIS would give every notice 40 dialog units.
!define MUI_FINISHPAGE_TEXT_LARGE
!define MUI_FINISHPAGE_TEXT "$Notices"
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Start Velmo"
!define MUI_FINISHPAGE_RUN_FUNCTION StartVelmoAsTheUser
!define MUI_FINISHPAGE_LINK "$LinkText"
!define MUI_FINISHPAGE_LINK_LOCATION "$LinkUrl"
!define MUI_PAGE_CUSTOMFUNCTION_SHOW FinishPageShown
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Adds a text to the notes (a line each), written once to the notes file when the run ends, and
; to the installer's details.
!macro Note text
    StrCpy $NotesText "$NotesText${text}$\r$\n"
    DetailPrint "${text}"
!macroend

; A notice: noted, and a paragraph of the welcome and finish pages.
!macro Notice text
    !insertmacro Note "${text}"
    StrCpy $Notices "$Notices${text}$\r$\n$\r$\n"
!macroend

; Writes the notes in one go. The file is deleted first (a link planted at its name goes, not
; what it leads to) and created anew; it lives in the elevated user's own temporary folder.
!macro WriteNotes
    ${If} $NotesText != ""
        Delete "${NOTES}"
        ClearErrors
        FileOpen $1 "${NOTES}" w
        ${IfNot} ${Errors}
            FileWriteUTF16LE $1 "$NotesText"
            FileClose $1
        ${EndIf}
    ${EndIf}
!macroend

; A refusal: the one note (what else was noted no longer matters), shown (unless silent), and
; the end of the run with exit code 2.
!macro Refuse text
    StrCpy $NotesText ""
    !insertmacro Note "${text}"
    !insertmacro WriteNotes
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

; What this PC lacks and what still works, before anything is installed: the welcome page says
; it, the finish page again, and the notes for a silent run. Below Windows 10 nothing is installed.
Function CheckThePc
    ; The native architecture from the registry (an x64 installer emulated on ARM64 sees AMD64 in
    ; its own environment); ${IsNativeARM64} would load the System plug-in.
    ReadRegStr $0 HKLM "SYSTEM\CurrentControlSet\Control\Session Manager\Environment" "PROCESSOR_ARCHITECTURE"
    ${If} $0 == "ARM64"
        !insertmacro Refuse "${TEXT_ARM64}"
    ${EndIf}
    ReadRegStr $0 HKLM "SOFTWARE\Microsoft\Windows NT\CurrentVersion" "CurrentBuildNumber"
    ${If} $0 == ""
        StrCpy $0 0
    ${EndIf}
    StrCpy $WindowsBuild $0
    ${If} $0 < 10240
        !insertmacro Refuse "${TEXT_OLD_WINDOWS}"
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
        StrCpy $Blocked 1
        StrCpy $LinkText "Get the WebView2 Runtime from Microsoft"
        StrCpy $LinkUrl "${WEBVIEW2_URL}"
    ${EndIf}
    ClearErrors
    EnumRegKey $0 HKLM "SYSTEM\CurrentControlSet\Services\Apple Mobile Device Service" 0
    ${If} ${Errors}
        !insertmacro Notice "${TEXT_NO_APPLE_SUPPORT}"
        ${If} $LinkUrl == ""
            StrCpy $LinkText "Get Apple Devices from the Microsoft Store"
            StrCpy $LinkUrl "${APPLE_DEVICES_URL}"
        ${EndIf}
    ${EndIf}
    !if ${HAVE_TOOLS} == 0
        !insertmacro Notice "${TEXT_NO_TUNNEL_TOOLS}"
    !endif
    ${If} $Notices == ""
        StrCpy $Welcome "${TEXT_WELCOME}$\r$\n$\r$\n${TEXT_NOTHING_MISSING}"
    ${Else}
        StrCpy $Welcome "${TEXT_WELCOME}$\r$\n$\r$\n${TEXT_THIS_PC}$\r$\n$\r$\n$Notices"
    ${EndIf}
FunctionEnd

Function .onInit
    SetRegView 64
    Delete "${NOTES}"
    Call CheckThePc
    !insertmacro AskToCloseReceiver
FunctionEnd

; The notes once, however the run ends after .onInit.
Function .onInstSuccess
    !insertmacro WriteNotes
FunctionEnd
Function .onInstFailed
    !insertmacro WriteNotes
FunctionEnd

; The elevated installer's token must not reach Velmo: the shell, which runs as the signed-in
; user, starts it.
Function StartVelmoAsTheUser
    Exec '"$WINDIR\explorer.exe" "$INSTDIR\velmo_preview.exe"'
FunctionEnd

; The finish page: every notice needs more room than MUI gives the text beside a check box, so
; the text grows down to just above the box, which moves down to just above the link (the
; System plug-in, on this interactive page only).
Function FinishPageShown
    ${If} $Blocked == 1
        ${NSD_Uncheck} $mui.FinishPage.Run
    ${EndIf}
    System::Call '*(i,i,i,i)p.r1'
    System::Call 'user32::GetWindowRect(p $mui.FinishPage.Link, p r1)'
    System::Call 'user32::MapWindowPoints(p 0, p $mui.FinishPage, p r1, i 2)'
    System::Call '*$1(i.r2, i.r3, i.r4, i.r5)'
    System::Call 'user32::GetWindowRect(p $mui.FinishPage.Run, p r1)'
    System::Call 'user32::MapWindowPoints(p 0, p $mui.FinishPage, p r1, i 2)'
    System::Call '*$1(i.r6, i.r7, i.r8, i.r9)'
    IntOp $9 $9 - $7          ; the box's height
    IntOp $7 $3 - $9
    IntOp $7 $7 - 8           ; its new top
    System::Call 'user32::SetWindowPos(p $mui.FinishPage.Run, p 0, i r6, i r7, i 0, i 0, i 0x15)'
    System::Call 'user32::GetWindowRect(p $mui.FinishPage.Text, p r1)'
    System::Call 'user32::MapWindowPoints(p 0, p $mui.FinishPage, p r1, i 2)'
    System::Call '*$1(i.r2, i.r3, i.r4, i.r5)'
    IntOp $4 $4 - $2          ; the text's width
    IntOp $5 $7 - $3
    IntOp $5 $5 - 6           ; its new height
    System::Call 'user32::SetWindowPos(p $mui.FinishPage.Text, p 0, i 0, i 0, i r4, i r5, i 0x16)'
    System::Free $1
    ${If} $LinkUrl == ""
        ShowWindow $mui.FinishPage.Link ${SW_HIDE}
    ${EndIf}
FunctionEnd

; $R3: 1 when "|name|" (on the stack) is one of VELMO_OWN_FILES, letter case aside; else 0.
Function IsOwnFile
    Exch $R4
    Push $R5
    Push $R6
    Push $R7
    StrLen $R5 $R4
    StrCpy $R6 0
    StrCpy $R3 0
    ${Do}
        StrCpy $R7 "${VELMO_OWN_FILES}" $R5 $R6
        ${If} $R7 == ""
            ${Break}
        ${ElseIf} $R7 == $R4
            StrCpy $R3 1
            ${Break}
        ${EndIf}
        IntOp $R6 $R6 + 1
    ${Loop}
    Pop $R7
    Pop $R6
    Pop $R5
    Pop $R4
FunctionEnd

; $R0: the first entry of the folder $R1 (its names prefixed with $R2) that Velmo does not
; install, or "".
Function ForeignEntryIn
    ClearErrors
    FindFirst $R8 $R9 "$R1\*.*"
    ${Do}
        ${If} ${Errors}
        ${OrIf} $R9 == ""
            ${Break}
        ${EndIf}
        ${If} $R9 != "."
        ${AndIf} $R9 != ".."
            Push "|$R2$R9|"
            Call IsOwnFile
            ${If} $R3 == 0
                StrCpy $R0 "$R2$R9"
                ${Break}
            ${EndIf}
        ${EndIf}
        ClearErrors
        FindNext $R8 $R9
    ${Loop}
    FindClose $R8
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

    ; The folder is the administrators' before the first file goes in: a chosen or existing
    ; folder holds nothing Velmo does not install, and its owner and DACL are set anew (owner
    ; Administrators; SYSTEM and Administrators full, Users read and execute; nothing inherited),
    ; so that no file or handle from before keeps a user's access. Users may only read and run
    ; what is in it (the program loads DLLs from beside itself, and the uninstaller runs it
    ; elevated); an owner may always rewrite the DACL, and Velmo refuses to ask for Administrator
    ; rights from a folder a user owns.
    CreateDirectory "$INSTDIR"
    StrCpy $R0 ""
    StrCpy $R1 "$INSTDIR"
    StrCpy $R2 ""
    Call ForeignEntryIn
    ${If} $R0 == ""
    ${AndIf} ${FileExists} "$INSTDIR\ui\*.*"
        StrCpy $R1 "$INSTDIR\ui"
        StrCpy $R2 "ui\"
        Call ForeignEntryIn
    ${EndIf}
    ${If} $R0 != ""
        !insertmacro Refuse "${TEXT_FOLDER_NOT_VELMOS}"
    ${EndIf}
    ExecWait '"$SYSDIR\icacls.exe" "$INSTDIR" /setowner *S-1-5-32-544 /T /C /Q' $0
    ${If} $0 == 0
        ExecWait '"$SYSDIR\icacls.exe" "$INSTDIR" /reset /T /C /Q' $0
    ${EndIf}
    ${If} $0 == 0
        ExecWait '"$SYSDIR\icacls.exe" "$INSTDIR" /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F *S-1-5-32-545:(OI)(CI)RX /T /C /Q' $0
    ${EndIf}
    ${If} $0 != 0
        !insertmacro Refuse "${TEXT_FOLDER_NOT_SECURED}"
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
    ; With _?= the uninstaller starts where it is and itself waits for the copy it hands over to
    ; (un.onInit), so whoever runs these strings learns the end and its exit code.
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe" _?=$INSTDIR'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S _?=$INSTDIR'
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" ${ESTIMATED_SIZE_KB}


    ; The camera's source is registered here, elevated anyway, from the secured folder, so that
    ; the first "Start virtual camera" asks nothing (an upgrade registers the new build). A
    ; failure is a notice, never a failed install: the program then asks when the camera starts.
    ${If} $WindowsBuild >= 22000
        ClearErrors
        ExecWait '"$INSTDIR\velmo_preview.exe" --register-virtual-camera-source --quiet' $0
        ${If} ${Errors}
            !insertmacro Notice "${TEXT_CAMERA_NOT_REGISTERED_NOT_STARTED}"
        ${ElseIf} $0 == 0
            DetailPrint "${TEXT_CAMERA_REGISTERED}"
        ${Else}
            !insertmacro Notice "${TEXT_CAMERA_NOT_REGISTERED}"
        ${EndIf}
    ${EndIf}

    ${If} $Notices == ""
        StrCpy $Notices "${TEXT_NOTHING_MISSING}"
    ${EndIf}
SectionEnd

; Started in place (the entry's strings give _?=, so NSIS's own hand-over, which returns at once,
; is skipped): run a copy from a new folder of the elevated user's temporary folder, wait for it
; and end with its exit code, so that a silent uninstall returns when it is done. The copy runs
; the sections; no plug-in is used on the way. Only this running file is left, for the restart.
Function un.onInit
    SetRegView 64
    ${If} $EXEDIR == $INSTDIR
        GetTempFileName $0
        Delete $0
        ClearErrors
        CreateDirectory $0
        CopyFiles /SILENT "$EXEPATH" "$0\uninstall.exe"
        ${If} ${Errors}
            StrCpy $NotesText ""
            !insertmacro Note "${TEXT_UNINSTALLER_NOT_COPIED}"
            !insertmacro WriteNotes
            MessageBox MB_ICONSTOP|MB_OK "${TEXT_UNINSTALLER_NOT_COPIED}" /SD IDOK
            RMDir /r $0
            SetErrorLevel 2
            Quit
        ${EndIf}
        StrCpy $1 ""
        ${If} ${Silent}
            StrCpy $1 "/S "
        ${EndIf}
        ClearErrors
        ExecWait '"$0\uninstall.exe" $1_?=$INSTDIR' $2
        ${If} ${Errors}
            StrCpy $2 2
        ${EndIf}
        Delete "$0\uninstall.exe"
        RMDir $0
        ; This instance holds its own file, which the copy could not delete: it and the then
        ; empty folder go at the next restart.
        ${If} $2 == 0
            Delete /REBOOTOK "$INSTDIR\uninstall.exe"
            RMDir /REBOOTOK "$INSTDIR"
        ${EndIf}
        SetErrorLevel $2
        Quit
    ${EndIf}
FunctionEnd
Function un.onUninstSuccess
    !insertmacro WriteNotes
FunctionEnd
Function un.onUninstFailed
    !insertmacro WriteNotes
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
            MessageBox MB_ICONEXCLAMATION|MB_OKCANCEL "${TEXT_UNREGISTER_NOT_STARTED}" /SD IDCANCEL IDOK unregister_done
            !insertmacro Note "${TEXT_UNREGISTER_KEPT}"
            !insertmacro WriteNotes
            SetErrorLevel 2
            Quit
        ${ElseIf} $0 == 0
            DetailPrint "${TEXT_CAMERA_REMOVED}"
        ${ElseIf} $0 == 26
            DetailPrint "${TEXT_NOTHING_REGISTERED}"
        ${Else}
            ; Silent, the files and the entry stay (exit 2): removed, they would leave a camera
            ; registered with nothing to remove it. Asked, the user may go on.
            !insertmacro Note "${TEXT_UNREGISTER_FAILED}"
            MessageBox MB_ICONEXCLAMATION|MB_OKCANCEL "${TEXT_UNREGISTER_FAILED}" /SD IDCANCEL IDOK unregister_done
            !insertmacro Note "${TEXT_UNREGISTER_KEPT}"
            !insertmacro WriteNotes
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
