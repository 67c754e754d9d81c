; The Windows installer of a release: a per-user install without elevation, a Start-menu entry,
; an uninstall entry under the current user's key, and the silent options the client's update
; hand-off passes (/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /DIR="folder"); /S and /D= work too.
;
; It records what it installs (RECORD, one relative path a line): an upgrade removes what the
; previous release installed and this one does not ship, the uninstaller exactly what is recorded.
; Nothing else in the folder is ever removed. An installed release is upgraded where it is: the
; folder page is skipped and another folder named on the command line is refused, so that one
; install, one uninstall entry and one shortcut stay together. The uninstaller is a program of
; its own (uninstaller.nsi), built first and shipped as one of the release's files.
;
; makensis -INPUTCHARSET UTF8 -DVERSION=1.2.3 -DSTAGE=<layout folder> -DFILES=<files.nsh>
;   -DICON=<Kestrune.ico> -DSIDES=<folder of installer-side-{100..200}.bmp> -DORIGIN=<official origin>
;   -DAPP_ID=<AppUserModelID> -DCOMPANY=<name> -DCOPYRIGHT=<line> -DOUTFILE=<setup.exe>
;   -DOUTNAME=<its file name> [-DTEST] installer.nsi
; (scripts/package-windows prepares the layout folder, its file list and the record, and passes
; these; TEST marks a package of a test-configured build.)

!ifndef VERSION | STAGE | FILES | ICON | SIDES | ORIGIN | APP_ID | COMPANY | COPYRIGHT | OUTFILE | OUTNAME
  !error "VERSION, STAGE, FILES, ICON, SIDES, ORIGIN, APP_ID, COMPANY, COPYRIGHT, OUTFILE and OUTNAME must be defined"
!endif
!ifdef TEST
  !define KIND_TEXT "（测试版）"
  !define KIND_VERSION "-test"
!else
  !define KIND_TEXT ""
  !define KIND_VERSION ""
!endif

Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma
; A file that cannot be written must fail the install, never be skipped silently.
AllowSkipFiles off

!include MUI2.nsh
!include Win\COM.nsh
!include Win\Propkey.nsh
!include TextFunc.nsh
!include "common.nsh"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
; An upgrade lands where the installed client is.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}${KIND_TEXT}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=2052 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=2052 "FileDescription" "${PRODUCT} 安装程序${KIND_TEXT}"
VIAddVersionKey /LANG=2052 "FileVersion" "${VERSION}${KIND_VERSION}"
VIAddVersionKey /LANG=2052 "ProductVersion" "${VERSION}${KIND_VERSION}"
VIAddVersionKey /LANG=2052 "LegalCopyright" "${COPYRIGHT}"
VIAddVersionKey /LANG=2052 "CompanyName" "${COMPANY}"
VIAddVersionKey /LANG=2052 "OriginalFilename" "${OUTNAME}"

Var Params
Var Previous
Var Installed
Var Welcome

!define MUI_ICON "${ICON}"
!define MUI_WELCOMEFINISHPAGE_BITMAP "${SIDES}\installer-side-100.bmp"
!define MUI_CUSTOMFUNCTION_GUIINIT OnGuiInit
!define MUI_CUSTOMFUNCTION_ABORT ClientPageAbort
Page custom ClientPage ClientPageLeave
!define MUI_WELCOMEPAGE_TEXT "$Welcome"
!define MUI_PAGE_CUSTOMFUNCTION_SHOW WelcomeShow
!insertmacro MUI_PAGE_WELCOME
!define MUI_PAGE_CUSTOMFUNCTION_PRE DirectoryPre
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\Kestrune.exe"
!define MUI_FINISHPAGE_RUN_TEXT "启动 ${PRODUCT}"
!define MUI_FINISHPAGE_LINK "第三方软件许可声明"
!define MUI_FINISHPAGE_LINK_LOCATION "$INSTDIR\${NOTICES}"
!define MUI_PAGE_CUSTOMFUNCTION_SHOW FinishShow
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_LANGUAGE "SimpChinese"
!insertmacro CLIENT_PAGE "安装"

; The folder of the release that the uninstall entry names, when that release is still there
; (its record or its client in the folder); "" otherwise. Pushes it.
Function InstalledFolder
  Push $0
  ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 != ""
    ${IfNot} ${FileExists} "$0\${RECORD}"
    ${AndIfNot} ${FileExists} "$0\Kestrune.exe"
      StrCpy $0 ""
    ${EndIf}
  ${EndIf}
  ${If} $0 != ""
    Push $0
    Call NormalFolder
    Pop $0
  ${EndIf}
  Exch $0
FunctionEnd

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
  ; An installed release is upgraded in its own folder. Another folder, however it was named
  ; (/DIR=, /D=), is refused: installing there would strand the installed copy, whose uninstall
  ; entry and shortcut this install would take over. Uninstalling it first instead would also
  ; clear the user's stored sign-in and choices, which an upgrade keeps.
  Call InstalledFolder
  Pop $Installed
  ${If} $Installed != ""
    Push $INSTDIR
    Call NormalFolder
    Pop $0
    ${If} $0 != $Installed
      ReadRegStr $1 HKCU "${UNINSTALL_KEY}" "DisplayVersion"
      MessageBox MB_OK|MB_ICONEXCLAMATION "${PRODUCT} $1 已安装在“$Installed”。升级只能安装到这个文件夹。$\r$\n$\r$\n如果要安装到其他文件夹，请先卸载已安装的 ${PRODUCT}，再运行本安装程序。" /SD IDOK
      SetErrorLevel ${EXIT_INSTALLED_ELSEWHERE}
      Quit
    ${EndIf}
    StrCpy $INSTDIR $Installed
    ReadRegStr $1 HKCU "${UNINSTALL_KEY}" "DisplayVersion"
    ${If} $1 == "${VERSION}"
      StrCpy $1 "安装向导将在原来的位置重新安装 ${PRODUCT} ${VERSION}${KIND_TEXT}："
    ${Else}
      StrCpy $1 "安装向导将把已安装的 ${PRODUCT} $1 升级到 ${VERSION}${KIND_TEXT}，安装位置不变："
    ${EndIf}
    StrCpy $Welcome "$1$\r$\n$\r$\n$Installed$\r$\n$\r$\n你的登录信息、路由与节点选择都会保留。$\r$\n$\r$\n点击“下一步”继续。"
  ${Else}
    StrCpy $Welcome "安装向导将在你的电脑上安装 ${PRODUCT} ${VERSION}${KIND_TEXT}。$\r$\n$\r$\n点击“下一步”继续。"
  ${EndIf}
  ; Before the first page: a running client is met when the installer starts. A silent run
  ; closes it itself; a person is asked on the first page.
  ${If} ${Silent}
    Call QuitClientSilently
  ${EndIf}
FunctionEnd

Function OnGuiInit
  InitPluginsDir
  !insertmacro SIDE_PICTURES
FunctionEnd

Function WelcomeShow
  ; Nothing comes before this page once the client's question is answered.
  GetDlgItem $0 $HWNDPARENT 3
  ShowWindow $0 ${SW_HIDE}
  !insertmacro SHOW_SIDE_PICTURE $mui.WelcomePage.Image $mui.WelcomePage.Image.Bitmap
FunctionEnd

Function FinishShow
  !insertmacro SHOW_SIDE_PICTURE $mui.FinishPage.Image $mui.FinishPage.Image.Bitmap
FunctionEnd

; An upgrade has no folder to choose.
Function DirectoryPre
  ${If} $Installed != ""
    Abort
  ${EndIf}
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

  ; What an uninstaller that ran from its folder left in the temporary folder.
  Delete "$TEMP\${MOVED_UNINSTALLER}"

  ; Every file of the release, the client first: a file that cannot be replaced (a client
  ; running without its mutex, a scanner holding it) then ends the install before anything
  ; else has changed. The uninstaller is among them; the record is the last.
  !include "${FILES}"
  SetOutPath "$INSTDIR"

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
  ; The uninstaller works in the process that was started, so both return once it is done.
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd
