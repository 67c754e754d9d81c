; What the installer and the uninstaller share: the running client (its mutex, its instance lock,
; the request that closes it and the page that offers it), the record's entries, and the side
; picture drawn for the display's scale. Both include it after MUI2.nsh.

!include LogicLib.nsh
!include FileFunc.nsh
!include nsDialogs.nsh
!include WinMessages.nsh
!include WordFunc.nsh

!define PRODUCT "Kestrune"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Kestrune"
; The record of the installed files, in the program folder (scripts/package-windows writes it).
!define RECORD "installed-files.txt"
; The third-party notices of everything the release links or packs, in the program folder.
!define NOTICES "third-party-notices.txt"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT}.lnk"
; The client holds this mutex while its window or its guard runs.
!define CLIENT_MUTEX "Local\Kestrune.Client.1"
; The window process's quit channel: an event named after the user's SID, open to that user
; alone (src/platform/windows/show_request_win32.cpp makes it).
!define QUIT_EVENT "Local\Kestrune.Quit."
; The client's data folder under LOCALAPPDATA, where its instance lock is.
!define DATA_FOLDER "Kestrune-Proxy"
; How long a run waits for a client to end, in 0.25 s steps: after a quit request that a window
; took, long enough for its disconnect (the guard's 15 s, its kill and the recovery); without
; one (a guard alone, or a client without the channel), as long as a closing client takes.
!define CLIENT_QUIT_STEPS 160
!define CLIENT_WAIT_STEPS 40
; Where an uninstaller running from the program folder moves itself so that the folder can go;
; the next install removes it.
!define MOVED_UNINSTALLER "Kestrune-uninstall.exe"
; Exit codes besides 0.
!define EXIT_FILES_LEFT 2
!define EXIT_CLIENT_RUNNING 3
!define EXIT_BAD_FOLDER 4
!define EXIT_CLEANUP_FAILED 5
!define EXIT_INSTALLED_ELSEWHERE 6

; The side picture of the welcome and finish pages, one drawing per display scale (in percent).
!macro SIDE_PICTURES
  File "/oname=$PLUGINSDIR\side-100.bmp" "${SIDES}\installer-side-100.bmp"
  File "/oname=$PLUGINSDIR\side-125.bmp" "${SIDES}\installer-side-125.bmp"
  File "/oname=$PLUGINSDIR\side-150.bmp" "${SIDES}\installer-side-150.bmp"
  File "/oname=$PLUGINSDIR\side-175.bmp" "${SIDES}\installer-side-175.bmp"
  File "/oname=$PLUGINSDIR\side-200.bmp" "${SIDES}\installer-side-200.bmp"
!macroend
!define SIDE_WIDTH_100 164

Var ClientPage.Text
Var ClientPage.Steps
Var ClientPage.Limit
Var ClientPage.Gone
Var ClientPage.Shown
Var ClientPage.Next

; A control's place in the wizard's window: "left top width height". Exch'd in place.
Function ControlRect
  Exch $0
  Push $1
  Push $2
  Push $3
  Push $4
  System::Call '*(i, i, i, i) p.r1'
  System::Call 'user32::GetWindowRect(p r0, p r1)'
  System::Call 'user32::MapWindowPoints(p 0, p $HWNDPARENT, p r1, i 2)'
  System::Call '*$1(i .r0, i .r2, i .r3, i .r4)'
  System::Free $1
  IntOp $3 $3 - $0
  IntOp $4 $4 - $2
  StrCpy $0 "$0 $2 $3 $4"
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; The current user's SID as text, or "" when it cannot be read. Pushes it.
Function UserSid
  Push $0
  Push $1
  Push $2
  Push $3
  StrCpy $3 ""
  System::Call 'kernel32::GetCurrentProcess() p .r0'
  System::Call 'advapi32::OpenProcessToken(p r0, i 8, *p .r0) i .r1'
  ${If} $1 <> 0
    System::Call 'advapi32::GetTokenInformation(p r0, i 1, p 0, i 0, *i .r1)'
    ${If} $1 > 0
      System::Alloc $1
      Pop $2
      System::Call 'advapi32::GetTokenInformation(p r0, i 1, p r2, i r1, *i .r1) i .r1'
      ${If} $1 <> 0
        ; TOKEN_USER begins with the SID's address.
        System::Call '*$2(p .r1)'
        System::Call 'advapi32::ConvertSidToStringSidW(p r1, *p .r1) i .r3'
        ${If} $3 <> 0
          System::Call '*$1(&w${NSIS_MAX_STRLEN} .r3)'
          System::Call 'kernel32::LocalFree(p r1)'
        ${Else}
          StrCpy $3 ""
        ${EndIf}
      ${EndIf}
      System::Free $2
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p r0)'
  ${EndIf}
  StrCpy $0 $3
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Whether a client runs: its mutex exists. Pushes 1 or 0.
Function ClientRunning
  Push $0
  System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${CLIENT_MUTEX}") p.r0'
  ${If} $0 P<> 0
    System::Call 'kernel32::CloseHandle(p r0)'
    StrCpy $0 1
  ${Else}
    StrCpy $0 0
  ${EndIf}
  Exch $0
FunctionEnd

; Asks the user's window process to quit, as its tray's "退出程序" does. Pushes 1 when a window
; process had the channel open, else 0.
Function RequestQuit
  Push $0
  Push $1
  Call UserSid
  Pop $0
  StrCpy $1 0
  ${If} $0 != ""
    System::Call 'kernel32::OpenEventW(i 0x0002, i 0, w "${QUIT_EVENT}$0") p.r0'
    ${If} $0 P<> 0
      System::Call 'kernel32::SetEvent(p r0) i.r1'
      System::Call 'kernel32::CloseHandle(p r0)'
      ${If} $1 <> 0
        StrCpy $1 1
      ${EndIf}
    ${EndIf}
  ${EndIf}
  StrCpy $0 $1
  Pop $1
  Exch $0
FunctionEnd

; Whether a process holds the client's instance lock (the window until its very end, or a
; recovery). Pushes 1 or 0; a missing lock file or data folder is no holder.
Function AppLockHeld
  Push $0
  Push $1
  Push $2
  StrCpy $2 0
  ReadEnvStr $0 LOCALAPPDATA
  ${If} $0 != ""
    ; Read and write access, every sharing mode: the client's own open stays undisturbed.
    System::Call 'kernel32::CreateFileW(w "$0\${DATA_FOLDER}\app.lock", i 0xC0000000, i 7, p 0, i 3, i 0, p 0) p.r0'
    ${If} $0 P<> -1
      System::Call 'kernel32::LockFile(p r0, i 0, i 0, i 1, i 0) i.r1'
      ${If} $1 <> 0
        System::Call 'kernel32::UnlockFile(p r0, i 0, i 0, i 1, i 0)'
      ${Else}
        StrCpy $2 1
      ${EndIf}
      System::Call 'kernel32::CloseHandle(p r0)'
    ${EndIf}
  ${EndIf}
  StrCpy $0 $2
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Whether the program folder's client executable is still mapped by a process that has not
; ended yet (the system refuses to open a running image for writing). Pushes 1 or 0.
Function ClientImageInUse
  Push $0
  Push $1
  StrCpy $1 0
  ${If} ${FileExists} "$INSTDIR\Kestrune.exe"
    System::Call 'kernel32::CreateFileW(w "$INSTDIR\Kestrune.exe", i 0x40000000, i 0, p 0, i 3, i 0, p 0) p.r0'
    ${If} $0 P<> -1
      System::Call 'kernel32::CloseHandle(p r0)'
    ${Else}
      StrCpy $1 1
    ${EndIf}
  ${EndIf}
  StrCpy $0 $1
  Pop $1
  Exch $0
FunctionEnd

; Whether the client has ended: no mutex, its instance lock free and its executable no longer
; running. Pushes 1 or 0.
Function ClientGone
  Push $0
  Call ClientRunning
  Pop $0
  ${If} $0 = 0
    Call AppLockHeld
    Pop $0
    ${If} $0 = 0
      Call ClientImageInUse
      Pop $0
    ${EndIf}
  ${EndIf}
  ${If} $0 = 0
    StrCpy $0 1
  ${Else}
    StrCpy $0 0
  ${EndIf}
  Exch $0
FunctionEnd

; A silent run meets a running client: it asks the client to quit and waits for it, a bounded
; time; a client that stays ends the run with EXIT_CLIENT_RUNNING. Nothing has changed by then.
Function QuitClientSilently
  Push $0
  Push $1
  Call ClientRunning
  Pop $0
  ${If} $0 = 1
    Call RequestQuit
    Pop $0
    ${If} $0 = 1
      StrCpy $1 ${CLIENT_QUIT_STEPS}
    ${Else}
      StrCpy $1 ${CLIENT_WAIT_STEPS}
    ${EndIf}
    ${Do}
      Call ClientGone
      Pop $0
      ${IfThen} $0 = 1 ${|} ${Break} ${|}
      IntOp $1 $1 - 1
      ${If} $1 < 0
        SetErrorLevel ${EXIT_CLIENT_RUNNING}
        Quit
      ${EndIf}
      Sleep 250
    ${Loop}
  ${EndIf}
  Pop $1
  Pop $0
FunctionEnd

; The page a person meets first when a client runs: it says so, and its button closes the
; client (the window's own exit: the system proxy goes back first) and then goes on. The wait
; runs on a timer, so the page stays responsive; cancelling ends the run with
; EXIT_CLIENT_RUNNING (see ClientPageAbort).
!macro CLIENT_PAGE WHAT
Function ClientPage
  StrCpy $ClientPage.Shown 0
  ${If} $ClientPage.Gone = 1
    Abort
  ${EndIf}
  Call ClientRunning
  Pop $0
  ${If} $0 = 0
    Abort
  ${EndIf}
  StrCpy $ClientPage.Shown 1
  !insertmacro MUI_HEADER_TEXT "${PRODUCT} 正在运行" "${WHAT}前需要先关闭 ${PRODUCT}。"
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0u 0u 100% 48u "${PRODUCT} 正在运行，${WHAT}无法进行。$\r$\n$\r$\n点击“关闭 ${PRODUCT} 并继续”，${PRODUCT} 会像从通知区域图标退出时一样断开连接、恢复系统代理设置并退出，然后${WHAT}继续。点击“取消”将放弃${WHAT}。"
  Pop $0
  ${NSD_CreateLabel} 0u 60u 100% 36u ""
  Pop $ClientPage.Text
  ; The button's text is longer than the wizard's own: it takes the width of the back button
  ; too, which this first page does not show, and gets its own back when the page is left.
  GetDlgItem $0 $HWNDPARENT 1
  SendMessage $0 ${WM_SETTEXT} 0 "STR:关闭 ${PRODUCT} 并继续"
  GetDlgItem $1 $HWNDPARENT 3
  ShowWindow $1 ${SW_HIDE}
  Push $0
  Call ControlRect
  Pop $ClientPage.Next
  Push $1
  Call ControlRect
  Pop $2
  ; From the back button's left edge to the next button's right one.
  ${WordFind} $2 " " "+1" $3
  ${WordFind} $ClientPage.Next " " "+1" $4
  ${WordFind} $ClientPage.Next " " "+2" $6
  ${WordFind} $ClientPage.Next " " "+3" $5
  ${WordFind} $ClientPage.Next " " "+4" $7
  IntOp $5 $5 + $4
  IntOp $5 $5 - $3
  System::Call 'user32::SetWindowPos(p r0, p 0, i r3, i r6, i r5, i r7, i 0x14)'
  nsDialogs::Show
FunctionEnd

Function ClientPageLeave
  ${If} $ClientPage.Gone = 1
    ; The wizard's next button as it was.
    GetDlgItem $0 $HWNDPARENT 1
    ${WordFind} $ClientPage.Next " " "+1" $1
    ${WordFind} $ClientPage.Next " " "+2" $2
    ${WordFind} $ClientPage.Next " " "+3" $3
    ${WordFind} $ClientPage.Next " " "+4" $4
    System::Call 'user32::SetWindowPos(p r0, p 0, i r1, i r2, i r3, i r4, i 0x14)'
    StrCpy $ClientPage.Shown 0
    Return
  ${EndIf}
  Call RequestQuit
  Pop $0
  ${If} $0 = 1
    StrCpy $ClientPage.Limit ${CLIENT_QUIT_STEPS}
  ${Else}
    StrCpy $ClientPage.Limit ${CLIENT_WAIT_STEPS}
  ${EndIf}
  StrCpy $ClientPage.Steps 0
  ${NSD_SetText} $ClientPage.Text "正在关闭 ${PRODUCT}，请稍候……"
  GetDlgItem $0 $HWNDPARENT 1
  EnableWindow $0 0
  ${NSD_CreateTimer} ClientPageTick 250
  Abort
FunctionEnd

Function ClientPageTick
  Call ClientGone
  Pop $0
  ${If} $0 = 1
    ${NSD_KillTimer} ClientPageTick
    StrCpy $ClientPage.Gone 1
    GetDlgItem $0 $HWNDPARENT 1
    EnableWindow $0 1
    ; On to the next page, through this page's leave function.
    SendMessage $HWNDPARENT 0x408 1 0
    Return
  ${EndIf}
  IntOp $ClientPage.Steps $ClientPage.Steps + 1
  ${If} $ClientPage.Steps > $ClientPage.Limit
    ${NSD_KillTimer} ClientPageTick
    ${NSD_SetText} $ClientPage.Text "${PRODUCT} 没有退出。请从通知区域的 ${PRODUCT} 图标选择“退出程序”，然后再点击“关闭 ${PRODUCT} 并继续”。"
    GetDlgItem $0 $HWNDPARENT 1
    EnableWindow $0 1
  ${EndIf}
FunctionEnd

; Cancelling on the client's page is the answer to its question, not a change of mind halfway:
; it ends the run at once, as a refused one. Elsewhere the wizard asks first.
Function ClientPageAbort
  ${If} $ClientPage.Shown = 1
    SetErrorLevel ${EXIT_CLIENT_RUNNING}
    Return
  ${EndIf}
  MessageBox MB_YESNO|MB_ICONEXCLAMATION "确定要退出 ${PRODUCT} ${WHAT}程序吗？" IDYES +2
  Abort
FunctionEnd
!macroend

; The welcome and finish pages' side picture at its own pixel size: the drawing for the scale
; nearest to the picture control's size, centred in it without resampling, on the drawing's own
; navy where the control is larger. The wizard loads one drawing stretched to the control; that
; one is replaced. IMAGE is the control, BITMAP the variable with the wizard's bitmap, freed by
; the wizard when the page goes.
!define SIDE_NAVY 112A47
!macro SHOW_SIDE_PICTURE IMAGE BITMAP
  Push "${IMAGE}"
  Call SidePictureFor
  Pop $0
  ${If} $0 != ""
    ${NSD_FreeImage} ${BITMAP}
    ; SS_CENTERIMAGE: centred, the control keeps its size and paints the rest in its background.
    ${NSD_AddStyle} ${IMAGE} 0x00000200
    SetCtlColors ${IMAGE} "" ${SIDE_NAVY}
    System::Call 'user32::LoadImageW(p 0, w "$0", i 0, i 0, i 0, i 0x10) p.r0'
    StrCpy ${BITMAP} $0
    SendMessage ${IMAGE} 0x0172 0 $0
  ${EndIf}
!macroend

; The drawing for a picture control (on the stack): the file whose scale is nearest to the
; control's width against the drawing at 100 %. Pushes its path.
Function SidePictureFor
  Exch $0
  Push $1
  Push $2
  Push $3
  Push $4
  System::Call '*(i, i, i, i) p.r1'
  System::Call 'user32::GetClientRect(p r0, p r1)'
  System::Call '*$1(i, i, i .r2, i)'
  System::Free $1
  ; The scale in percent, to the nearest of the drawn ones.
  IntOp $2 $2 * 100
  IntOp $2 $2 / ${SIDE_WIDTH_100}
  StrCpy $0 ""
  StrCpy $4 100000
  ${ForEach} $1 100 200 + 25
    IntOp $3 $2 - $1
    ${If} $3 < 0
      IntOp $3 0 - $3
    ${EndIf}
    ${If} $3 < $4
      StrCpy $4 $3
      StrCpy $0 "$PLUGINSDIR\side-$1.bmp"
    ${EndIf}
  ${Next}
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Whether a record line names a file inside the program folder: relative, no drive, no "..".
; Pushes 1 or 0. A record is the installer's own, but it lives where the user can edit it.
Function SafeEntry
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
Function RemoveEntry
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

; A folder in one form for comparing: full, long names, no trailing "\". Exch'd in place.
Function NormalFolder
  Exch $0
  Push $1
  Push $2
  System::Call 'kernel32::GetFullPathNameW(w r0, i ${NSIS_MAX_STRLEN}, w .r1, p 0) i.r2'
  ${If} $1 != ""
    StrCpy $0 $1
  ${EndIf}
  System::Call 'kernel32::GetLongPathNameW(w r0, w .r1, i ${NSIS_MAX_STRLEN}) i.r2'
  ${If} $1 != ""
    StrCpy $0 $1
  ${EndIf}
  ${Do}
    StrCpy $1 $0 1 -1
    ${IfThen} $1 != "\" ${|} ${Break} ${|}
    StrCpy $1 $0 "" -2
    ${IfThen} $1 == ":\" ${|} ${Break} ${|}
    StrCpy $0 $0 -1
  ${Loop}
  Pop $2
  Pop $1
  Exch $0
FunctionEnd
