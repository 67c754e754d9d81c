; The uninstaller of a release: uninstaller.dat in the program folder, which uninstall.exe (the
; uninstall entry's program, uninstall_launcher.c) runs from a copy in the temporary folder with
; the program folder as /D= and waits for. So the entry's commands, the quiet one (/S, or
; /VERYSILENT) included, return when the files are gone, with a status that says whether they
; are: 0 when every recorded file went, otherwise one of the codes in common.nsh.
;
; It runs the client's own clean-up first (a leftover system proxy restored, the stored session,
; routing and node choice removed; the data folder and its lock files stay), then removes
; exactly the recorded files, the folders they leave empty, and the program folder if it is
; empty. uninstall.exe, still running then, is moved out of the way last, into the temporary
; folder, where the next install removes it.
;
; makensis -INPUTCHARSET UTF8 -DVERSION=1.2.3 -DICON=<Kestrune.ico> -DSIDES=<folder>
;   -DCOMPANY=<name> -DCOPYRIGHT=<line> -DOUTFILE=<uninstaller.dat> [-DTEST] uninstaller.nsi

!ifndef VERSION | ICON | SIDES | COMPANY | COPYRIGHT | OUTFILE
  !error "VERSION, ICON, SIDES, COMPANY, COPYRIGHT and OUTFILE must be defined"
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

!include MUI2.nsh
!include TextFunc.nsh
!include "common.nsh"

Name "${PRODUCT}"
Caption "${PRODUCT} 卸载"
OutFile "${OUTFILE}"
BrandingText "${PRODUCT} ${VERSION}${KIND_TEXT}"
InstallButtonText "卸载(&U)"
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=2052 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=2052 "FileDescription" "${PRODUCT} 卸载程序${KIND_TEXT}"
VIAddVersionKey /LANG=2052 "FileVersion" "${VERSION}${KIND_VERSION}"
VIAddVersionKey /LANG=2052 "ProductVersion" "${VERSION}${KIND_VERSION}"
VIAddVersionKey /LANG=2052 "LegalCopyright" "${COPYRIGHT}"
VIAddVersionKey /LANG=2052 "CompanyName" "${COMPANY}"
VIAddVersionKey /LANG=2052 "OriginalFilename" "uninstaller.dat"

Var Params

!define MUI_ICON "${ICON}"
!define MUI_WELCOMEFINISHPAGE_BITMAP "${SIDES}\installer-side-100.bmp"
!define MUI_CUSTOMFUNCTION_GUIINIT OnGuiInit
!define MUI_CUSTOMFUNCTION_ABORT ClientPageAbort
Page custom ClientPage ClientPageLeave
!define MUI_WELCOMEPAGE_TITLE "卸载 ${PRODUCT}"
!define MUI_WELCOMEPAGE_TEXT "将从以下文件夹卸载 ${PRODUCT} ${VERSION}：$\r$\n$\r$\n$INSTDIR$\r$\n$\r$\n系统代理设置会恢复原样，保存的登录信息、路由与节点选择会被清除；你放在这个文件夹里的其他文件会保留。$\r$\n$\r$\n点击“卸载”继续。"
!define MUI_PAGE_CUSTOMFUNCTION_SHOW WelcomeShow
!insertmacro MUI_PAGE_WELCOME
!define MUI_PAGE_HEADER_TEXT "正在卸载"
!define MUI_PAGE_HEADER_SUBTEXT "正在从你的电脑上卸载 ${PRODUCT}，请稍候。"
!define MUI_INSTFILESPAGE_FINISHHEADER_TEXT "卸载完成"
!define MUI_INSTFILESPAGE_FINISHHEADER_SUBTEXT "${PRODUCT} 已从你的电脑上卸载。"
!define MUI_INSTFILESPAGE_ABORTHEADER_TEXT "卸载未完成"
!define MUI_INSTFILESPAGE_ABORTHEADER_SUBTEXT "${PRODUCT} 没有卸载完。"
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"
!insertmacro CLIENT_PAGE "卸载"

Function .onInit
  SetShellVarContext current
  ${GetParameters} $Params
  ClearErrors
  ${GetOptions} $Params "/VERYSILENT" $0
  ${IfNot} ${Errors}
    SetSilent silent
  ${EndIf}
  ; The program folder comes as /D= from uninstall.exe; without it there is nothing to remove.
  ${If} $INSTDIR == ""
  ${OrIfNot} ${FileExists} "$INSTDIR\${RECORD}"
    MessageBox MB_OK|MB_ICONEXCLAMATION "请从 ${PRODUCT} 的程序文件夹运行 uninstall.exe 来卸载 ${PRODUCT}。" /SD IDOK
    SetErrorLevel ${EXIT_FILES_LEFT}
    Quit
  ${EndIf}
  ${If} ${Silent}
    Call QuitClientSilently
  ${EndIf}
FunctionEnd

Function OnGuiInit
  InitPluginsDir
  !insertmacro SIDE_PICTURES
FunctionEnd

Function WelcomeShow
  GetDlgItem $0 $HWNDPARENT 3
  ShowWindow $0 ${SW_HIDE}
  !insertmacro SHOW_SIDE_PICTURE $mui.WelcomePage.Image $mui.WelcomePage.Image.Bitmap
FunctionEnd

Section "Remove"
  ; Nothing holds the program folder as its working folder.
  SetOutPath "$TEMP"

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

  ; Exactly the recorded files, each folder that they leave empty, then the program folder if it
  ; is empty: anything the user put there stays. The uninstaller's own two files go last, and only
  ; when everything else went: otherwise they stay with the uninstall entry, for another try.
  InitPluginsDir
  ClearErrors
  CopyFiles /SILENT "$INSTDIR\${RECORD}" "$PLUGINSDIR\${RECORD}"
  StrCpy $R3 0
  ${IfNot} ${Errors}
    FileOpen $R0 "$PLUGINSDIR\${RECORD}" r
    ${IfNot} ${Errors}
      ${Do}
        ClearErrors
        FileRead $R0 $R1
        ${IfThen} ${Errors} ${|} ${Break} ${|}
        ${TrimNewLines} $R1 $R1
        Push $R1
        Call SafeEntry
        Pop $R2
        ${If} $R2 = 1
        ${AndIf} $R1 != "uninstall.exe"
        ${AndIf} $R1 != "uninstaller.dat"
        ${AndIf} $R1 != "${RECORD}"
          Push $R1
          Call RemoveEntry
          ${If} ${FileExists} "$INSTDIR\$R1"
            DetailPrint "未能删除：$INSTDIR\$R1"
            StrCpy $R3 1
          ${EndIf}
        ${EndIf}
      ${Loop}
      FileClose $R0
    ${EndIf}
  ${EndIf}
  ${If} $R3 = 1
    MessageBox MB_OK|MB_ICONEXCLAMATION "有些 ${PRODUCT} 文件未能删除（可能正被其他程序使用）。请关闭这些程序后再次卸载 ${PRODUCT}。" /SD IDOK
    SetErrorLevel ${EXIT_FILES_LEFT}
    Quit
  ${EndIf}

  Delete "$INSTDIR\uninstaller.dat"
  Delete "$INSTDIR\${RECORD}"
  ; uninstall.exe, which waits for this run, cannot be deleted, but it can be moved out of the
  ; way on the same volume: the temporary folder is beside the default program folder under
  ; LOCALAPPDATA.
  ${If} ${FileExists} "$INSTDIR\uninstall.exe"
    System::Call 'kernel32::MoveFileExW(w "$INSTDIR\uninstall.exe", w "$TEMP\${MOVED_UNINSTALLER}", i 1) i.r0'
    ${If} $0 = 0
      DetailPrint "无法移走正在运行的卸载程序：$INSTDIR\uninstall.exe"
      SetErrorLevel ${EXIT_FILES_LEFT}
    ${EndIf}
  ${EndIf}
  RMDir "$INSTDIR"

  ; The entry and the shortcut belong to the release installed here, not to a copy elsewhere.
  Push $INSTDIR
  Call NormalFolder
  Pop $1
  ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 != ""
    Push $0
    Call NormalFolder
    Pop $0
  ${EndIf}
  ${If} $0 == $1
    Delete "${SHORTCUT}"
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ${EndIf}
SectionEnd
