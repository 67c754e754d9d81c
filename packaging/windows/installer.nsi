; The Windows installer of a release: a per-user install without elevation, a Start-menu entry,
; an uninstall entry under the current user's key, and the silent options the client's update
; hand-off passes (/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /DIR="folder"); /S and /D= work too.
;
; It records what it installs (RECORD, one relative path a line): an upgrade removes what the
; previous release installed and this one does not ship, the uninstaller exactly what is recorded.
; Nothing else in the folder is ever removed.
;
; makensis -INPUTCHARSET UTF8 -DVERSION=1.2.3 -DSTAGE=<layout folder> -DFILES=<files.nsh>
;   -DICON=<Kestrune.ico> -DSIDE=<side picture.bmp> -DORIGIN=<official origin> -DAPP_ID=<AppUserModelID> -DCOMPANY=<name>
;   -DCOPYRIGHT=<line> -DOUTFILE=<setup.exe> -DOUTNAME=<its file name> installer.nsi
; (scripts/package-windows prepares the layout folder, its file list and the record, and passes
; these.)

!ifndef VERSION | STAGE | FILES | ICON | SIDE | ORIGIN | APP_ID | COMPANY | COPYRIGHT | OUTFILE | OUTNAME
  !error "VERSION, STAGE, FILES, ICON, SIDE, ORIGIN, APP_ID, COMPANY, COPYRIGHT, OUTFILE and OUTNAME must be defined"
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
!include TextFunc.nsh
!include MUI2.nsh
!include Win\COM.nsh
!include Win\Propkey.nsh

!define PRODUCT "Kestrune"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Kestrune"
; The record of the installed files, in the program folder (scripts/package-windows writes it).
!define RECORD "installed-files.txt"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT}.lnk"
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
VIAddVersionKey /LANG=2052 "LegalCopyright" "${COPYRIGHT}"
VIAddVersionKey /LANG=2052 "CompanyName" "${COMPANY}"
VIAddVersionKey /LANG=2052 "OriginalFilename" "${OUTNAME}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_WELCOMEFINISHPAGE_BITMAP "${SIDE}"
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
Var Previous

; Whether a record line names a file inside the program folder: relative, no drive, no "..".
; Pushes 1 or 0. A record is the installer's own, but it lives where the user can edit it.
!macro SAFE_ENTRY PREFIX
Function ${PREFIX}SafeEntry
  Exch $0
  Push $1
  Push $2
  Push $3
  StrCpy $3 1
  StrCpy $1 $0 1
  ${If} $0 == ""
  ${OrIf} $1 == "\"
  ${OrIf} $1 == "/"
    StrCpy $3 0
  ${EndIf}
  StrCpy $2 0
  ${Do}
    StrCpy $1 $0 1 $2
    ${IfThen} $1 == "" ${|} ${Break} ${|}
    ${If} $1 == ":"
      StrCpy $3 0
    ${EndIf}
    StrCpy $1 $0 2 $2
    ${If} $1 == ".."
      StrCpy $3 0
    ${EndIf}
    IntOp $2 $2 + 1
  ${Loop}
  StrCpy $0 $3
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Removes one recorded file, then each of its folders up to the program folder that is empty.
Function ${PREFIX}RemoveEntry
  Exch $0
  Push $1
  Delete "$INSTDIR\$0"
  ${Do}
    StrCpy $1 $0
    ${GetParent} $1 $0
    ${If} $0 == ""
    ${OrIf} $0 == $1
      ${Break}
    ${EndIf}
    RMDir "$INSTDIR\$0"
  ${Loop}
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro SAFE_ENTRY ""
!insertmacro SAFE_ENTRY "un."

; Whether the record file on the stack lists the path below it. Pushes 1 or 0.
Function InRecord
  Exch $0  ; record
  Exch
  Exch $1  ; path
  Push $2
  Push $3
  StrCpy $3 0
  ClearErrors
  FileOpen $2 $0 r
  ${IfNot} ${Errors}
    ${Do}
      ClearErrors
      FileRead $2 $0
      ${IfThen} ${Errors} ${|} ${Break} ${|}
      ${TrimNewLines} $0 $0
      ${If} $0 == $1
        StrCpy $3 1
        ${Break}
      ${EndIf}
    ${Loop}
    FileClose $2
  ${EndIf}
  StrCpy $0 $3
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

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
  ; Before the first page: a running client is met when the installer starts.
  Call WaitForClient
FunctionEnd

; The Start-menu entry carries the identity the client gives its process, so the taskbar groups
; the running window with the entry and a pin of either is the same program.
Function SetShortcutAppId
  !insertmacro ComHlpr_CreateInProcInstance ${CLSID_ShellLink} ${IID_IShellLink} r0 ""
  ${If} $0 P<> 0
    ${IUnknown::QueryInterface} $0 '("${IID_IPersistFile}",.r1)'
    ${If} $1 P<> 0
      ${IPersistFile::Load} $1 '("${SHORTCUT}",${STGM_READWRITE}).r3'
      ${IUnknown::QueryInterface} $0 '("${IID_IPropertyStore}",.r2)'
      ${If} $3 = 0
      ${AndIf} $2 P<> 0
        System::Call 'SHLWAPI::SHStrDupW(w "${APP_ID}", *p .r4) i.r3'
        ${If} $3 = 0
          System::Call '*${SYSSTRUCT_PROPERTYKEY}(${PKEY_AppUserModel_ID})p.r5'
          System::Call '*${SYSSTRUCT_PROPVARIANT}(${VT_LPWSTR},,p r4)p.r6'
          ${IPropertyStore::SetValue} $2 '($5,$6)'
          ${IPropertyStore::Commit} $2 ""
          System::Free $5
          System::Free $6
          System::Call 'OLE32::CoTaskMemFree(p r4)'
          ${IPersistFile::Save} $1 '("${SHORTCUT}",1)'
        ${EndIf}
      ${EndIf}
      ${If} $2 P<> 0
        ${IUnknown::Release} $2 ""
      ${EndIf}
      ${IUnknown::Release} $1 ""
    ${EndIf}
    ${IUnknown::Release} $0 ""
  ${EndIf}
FunctionEnd

Section "Install"
  ; What the release in the folder installed, read before this one's record replaces it.
  StrCpy $Previous ""
  ${If} ${FileExists} "$INSTDIR\${RECORD}"
    InitPluginsDir
    StrCpy $Previous "$PLUGINSDIR\previous-${RECORD}"
    CopyFiles /SILENT "$INSTDIR\${RECORD}" $Previous
  ${EndIf}

  ; Every file of the release, the client first: a file that cannot be replaced (a client
  ; running without its mutex, a scanner holding it) then ends the install before anything
  ; else has changed. The record is the last of them.
  !include "${FILES}"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The previous release's files that this one no longer ships.
  ${If} $Previous != ""
    FileOpen $R0 $Previous r
    ${Do}
      ClearErrors
      FileRead $R0 $R1
      ${IfThen} ${Errors} ${|} ${Break} ${|}
      ${TrimNewLines} $R1 $R1
      Push $R1
      Call SafeEntry
      Pop $R2
      ${If} $R2 = 1
        Push $R1
        Push "$INSTDIR\${RECORD}"
        Call InRecord
        Pop $R2
        ${If} $R2 = 0
          Push $R1
          Call RemoveEntry
        ${EndIf}
      ${EndIf}
    ${Loop}
    FileClose $R0
  ${EndIf}

  CreateShortcut "${SHORTCUT}" "$INSTDIR\Kestrune.exe" "" "$INSTDIR\Kestrune.exe" 0 SW_SHOWNORMAL "" "${PRODUCT}"
  Call SetShortcutAppId

  ${GetSize} "$INSTDIR" "/S=0K /G=1" $0 $1 $2
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${COMPANY}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "URLInfoAbout" "${ORIGIN}"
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
  Call un.WaitForClient
FunctionEnd

Section "Uninstall"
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

  ; Exactly the recorded files (the uninstaller and the record among them), each folder that
  ; they leave empty, then the program folder if it is empty: anything the user put there stays.
  InitPluginsDir
  ClearErrors
  CopyFiles /SILENT "$INSTDIR\${RECORD}" "$PLUGINSDIR\${RECORD}"
  FileOpen $R0 "$PLUGINSDIR\${RECORD}" r
  ${IfNot} ${Errors}
    ${Do}
      ClearErrors
      FileRead $R0 $R1
      ${IfThen} ${Errors} ${|} ${Break} ${|}
      ${TrimNewLines} $R1 $R1
      Push $R1
      Call un.SafeEntry
      Pop $R2
      ${If} $R2 = 1
        Push $R1
        Call un.RemoveEntry
      ${EndIf}
    ${Loop}
    FileClose $R0
  ${EndIf}
  RMDir "$INSTDIR"
  Delete "${SHORTCUT}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
