; The Windows setup program: installs the single-file Vireon.exe for the current user (no
; administrator rights, so the program's own update can write beside it), with a Start-menu entry
; and an entry in the system's list of installed programs. /S installs and uninstalls silently.
;   makensis -DVERSION=<x.y.z> -DEXE=<Vireon.exe> -DICON=<icon.ico> -DOUTFILE=<setup.exe> vireon.nsi
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma

!ifndef VERSION | EXE | ICON | OUTFILE
  !error "VERSION, EXE, ICON and OUTFILE must be defined"
!endif

!define APP "Vireon"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Vireon"
!define MUTEX "Local\Vireon.SingleInstance"
; Where the installed WebView2 runtime (stable channel) names its folder, per machine in the 32-bit
; view and per user: what Vireon.exe itself looks up at start.
!define RUNTIME_KEY "SOFTWARE\Microsoft\EdgeUpdate\ClientState\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define RUNTIME_DLL "EBWebView\x64\EmbeddedBrowserWebView.dll"

Name "${APP}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${APP}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel user
ShowInstDetails show
ManifestDPIAware true

!include "MUI2.nsh"
!include "LogicLib.nsh"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\Vireon.exe"
!define MUI_FINISHPAGE_RUN_TEXT "启动 Vireon"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "ProductName" "${APP}"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "FileDescription" "${APP} 安装程序"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "LegalCopyright" "Vireon developers"

; Waits up to 10 seconds for a running Vireon (its single-instance mutex) to end, as after the
; program started this installer for its own update; then asks the user to quit it from the tray.
; Silent runs give up with an error instead of asking.
!macro WAIT_FOR_APP un
Function ${un}WaitForApp
  StrCpy $1 0
  loop:
    System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${MUTEX}") p .r0'
    ${If} $0 P= 0
      Return
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p r0)'
    ${If} $1 < 20
      IntOp $1 $1 + 1
      Sleep 500
      Goto loop
    ${EndIf}
    IfSilent 0 +3
      SetErrorLevel 2
      Quit
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "Vireon 正在运行。请在托盘图标的菜单中选择“退出（结束全部后台）”，然后重试。" IDRETRY again
    Quit
  again:
    StrCpy $1 0
    Goto loop
FunctionEnd
!macroend
!insertmacro WAIT_FOR_APP ""
!insertmacro WAIT_FOR_APP "un."

; Says so when the WebView2 runtime the window needs is not installed (a silent install only notes
; it in the details); the program installs and runs either way, serving the dashboard for a browser.
Function CheckRuntime
  SetRegView 32
  ReadRegStr $0 HKLM "${RUNTIME_KEY}" "EBWebView"
  SetRegView 64
  ${If} $0 != ""
  ${AndIf} ${FileExists} "$0\${RUNTIME_DLL}"
    Return
  ${EndIf}
  ReadRegStr $0 HKCU "${RUNTIME_KEY}" "EBWebView"
  ${If} $0 != ""
  ${AndIf} ${FileExists} "$0\${RUNTIME_DLL}"
    Return
  ${EndIf}
  DetailPrint "未检测到 Microsoft Edge WebView2 运行时：Vireon 的窗口需要它"
  MessageBox MB_OK|MB_ICONINFORMATION "Vireon 已安装，但本机未检测到 Microsoft Edge WebView2 运行时。$\n$\nVireon 的窗口需要它来显示面板（Windows 11 与较新的 Windows 10 已自带）。请从微软官网安装“Microsoft Edge WebView2 Runtime”（Evergreen 版）后再启动 Vireon。$\n$\n在此之前 Vireon 仍会运行，启动时会给出面板的地址，可在浏览器中打开。" /SD IDOK
FunctionEnd

Section "Vireon" main
  Call WaitForApp
  SetOutPath "$INSTDIR"
  File "/oname=Vireon.exe" "${EXE}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${APP}.lnk" "$INSTDIR\Vireon.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Vireon.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  Call CheckRuntime
SectionEnd

; The program's data (settings, last build, log, unpacked resources) stays: it is the user's.
Section "Uninstall"
  Call un.WaitForApp
  Delete "$INSTDIR\Vireon.exe"
  Delete "$INSTDIR\Vireon.exe.old"
  Delete "$INSTDIR\Vireon.preflight.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${APP}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
