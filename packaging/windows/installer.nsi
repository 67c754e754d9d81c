; The Windows installer of a release: a per-user install without elevation, a Start-menu entry,
; an uninstall entry under the current user's key, and the silent options the client's update
; hand-off passes (/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /DIR="folder"); /S and /D= work too.
;
; makensis -INPUTCHARSET UTF8 -DVERSION=1.2.3 -DSTAGE=<layout folder> -DOUTFILE=<setup.exe> installer.nsi
; (scripts/package-windows prepares the layout folder and passes these.)

!ifndef VERSION | STAGE | OUTFILE
  !error "VERSION, STAGE and OUTFILE must be defined"
!endif

Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma
; A file that cannot be written must fail the install, never be skipped silently.
AllowSkipFiles off

!include LogicLib.nsh
!include FileFunc.nsh
!include MUI2.nsh

!define PRODUCT "Kestrune"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Kestrune"
; The client holds this mutex while its window or its guard runs.
!define CLIENT_MUTEX "Local\Kestrune.Client.1"
; How long a silent run waits for a running client to end before it fails (in 0.5 s steps). The
; update hand-off starts the installer only after the client's window process has ended, and that
; process stops its guard before it exits, so a client still running after this is not going away.
!define CLIENT_WAIT_STEPS 20
; Exit codes besides 0: a client that kept running, a bad /DIR, a clean-up that failed.
!define EXIT_CLIENT_RUNNING 3
!define EXIT_BAD_FOLDER 4
!define EXIT_CLEANUP_FAILED 5

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
; An upgrade lands where the installed client is, unless told otherwise.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=2052 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=2052 "FileDescription" "${PRODUCT} 安装程序"
VIAddVersionKey /LANG=2052 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "LegalCopyright" "${PRODUCT}"

!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\Kestrune.exe"
!define MUI_FINISHPAGE_RUN_TEXT "启动 ${PRODUCT}"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"

Var Params

; Waits until no client holds the mutex. Interactively the user retries or cancels; silently the
; wait is bounded. Ends the run with EXIT_CLIENT_RUNNING when the client stays.
!macro WAIT_FOR_CLIENT PREFIX WHAT
Function ${PREFIX}WaitForClient
  Push $0
  Push $1
  StrCpy $1 0
  ${Do}
    System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${CLIENT_MUTEX}") p.r0'
    ${If} $0 = 0
      ${Break}
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p r0)'
    ${If} ${Silent}
      IntOp $1 $1 + 1
      ${If} $1 > ${CLIENT_WAIT_STEPS}
        SetErrorLevel ${EXIT_CLIENT_RUNNING}
        Quit
      ${EndIf}
      Sleep 500
    ${Else}
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${PRODUCT} 正在运行。请先退出 ${PRODUCT}（包括通知区域中的图标），然后点击“重试”；点击“取消”将放弃${WHAT}。" /SD IDCANCEL IDRETRY retry
      SetErrorLevel ${EXIT_CLIENT_RUNNING}
      Quit
      retry:
    ${EndIf}
  ${Loop}
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro WAIT_FOR_CLIENT "" "安装"
!insertmacro WAIT_FOR_CLIENT "un." "卸载"

Function .onInit
  SetShellVarContext current
  ${GetParameters} $Params
  ClearErrors
  ${GetOptions} $Params "/VERYSILENT" $0
  ${IfNot} ${Errors}
    SetSilent silent
  ${EndIf}
  ClearErrors
  ${GetOptions} $Params "/DIR=" $0
  ${IfNot} ${Errors}
    ; Only a full path: a relative one would land wherever the installer happened to start.
    StrCpy $1 $0 2 1
    StrCpy $2 $0 2
    ${If} $1 == ":\"
    ${OrIf} $2 == "\\"
      StrCpy $INSTDIR $0
    ${Else}
      SetErrorLevel ${EXIT_BAD_FOLDER}
      Quit
    ${EndIf}
  ${EndIf}
FunctionEnd

Section "Install"
  Call WaitForClient
  SetOutPath "$INSTDIR"
  ; The client first: a file that cannot be replaced (a client running without its mutex, a
  ; scanner holding it) then ends the install before anything else has changed.
  File "${STAGE}\Kestrune.exe"
  File "${STAGE}\Kestrune-Guard.exe"
  File "${STAGE}\version.txt"
  SetOutPath "$INSTDIR\core"
  File "${STAGE}\core\xray.exe"
  File "${STAGE}\core\geoip.dat"
  File "${STAGE}\core\geosite.dat"
  SetOutPath "$INSTDIR\lib"
  File /r "${STAGE}\lib\tcl8.6"
  File /r "${STAGE}\lib\tk8.6"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\Kestrune.exe" "" "$INSTDIR\Kestrune.exe" 0 \
    SW_SHOWNORMAL "" "${PRODUCT}"

  ${GetSize} "$INSTDIR" "/S=0K /G=1" $0 $1 $2
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Kestrune.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Function un.onInit
  SetShellVarContext current
  ${GetParameters} $Params
  ClearErrors
  ${GetOptions} $Params "/VERYSILENT" $0
  ${IfNot} ${Errors}
    SetSilent silent
  ${EndIf}
FunctionEnd

Section "Uninstall"
  Call un.WaitForClient
  ; The client's own clean-up first: a leftover system proxy restored, the stored session,
  ; routing and node choice removed. The data folder and its lock files stay.
  ${If} ${FileExists} "$INSTDIR\Kestrune.exe"
    ${Do}
      ClearErrors
      ExecWait '"$INSTDIR\Kestrune.exe" --uninstall-cleanup' $0
      ${If} ${Errors}
        StrCpy $0 1
      ${EndIf}
      ${If} $0 = 0
        ${Break}
      ${EndIf}
      ; Removing the program now would leave a changed system proxy nobody can put back.
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${PRODUCT} 未能恢复系统代理或清除保存的登录信息。请关闭 ${PRODUCT} 后点击“重试”；点击“取消”将放弃卸载。" /SD IDCANCEL IDRETRY retry_cleanup
      SetErrorLevel ${EXIT_CLEANUP_FAILED}
      Quit
      retry_cleanup:
    ${Loop}
  ${EndIf}

  Delete "$INSTDIR\Kestrune.exe"
  Delete "$INSTDIR\Kestrune-Guard.exe"
  Delete "$INSTDIR\version.txt"
  Delete "$INSTDIR\core\xray.exe"
  Delete "$INSTDIR\core\geoip.dat"
  Delete "$INSTDIR\core\geosite.dat"
  RMDir "$INSTDIR\core"
  RMDir /r "$INSTDIR\lib\tcl8.6"
  RMDir /r "$INSTDIR\lib\tk8.6"
  RMDir "$INSTDIR\lib"
  Delete "$INSTDIR\uninstall.exe"
  ; Only an empty folder goes: anything the user put there stays.
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
