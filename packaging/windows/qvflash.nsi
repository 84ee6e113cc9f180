; The Windows installer of the Qv flash writer (makensis, from tools/package-windows.sh):
; the program, its texts and the demo folder under Program Files, a Start-menu entry for
; each, and an uninstaller. The emulator stays in the demo folder: the installed
; program loads the vendor's driver (its own folder, then the system's and PATH), never
; the demo's, and nothing here touches PATH or the system folders.
Unicode true
!include "LogicLib.nsh"
!include "x64.nsh"

Name "Qv FLASH WRITER ${VERSION}"
OutFile "${OUTFILE}"
RequestExecutionLevel admin
!if ${BITS} == 64
InstallDir "$PROGRAMFILES64\Qv Flash Writer"
!else
InstallDir "$PROGRAMFILES32\Qv Flash Writer"
!endif
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\QvFlashWriter"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
!if ${BITS} == 64
  ${IfNot} ${RunningX64}
    MessageBox MB_OK|MB_ICONSTOP "This is the 64-bit build: use the 32-bit one here."
    Abort
  ${EndIf}
  SetRegView 64
!endif
FunctionEnd

Section "Program"
  SetOutPath "$INSTDIR"
  File "${SOURCE}\qvflash.exe"
  File "${SOURCE}\README.txt"
  File "${SOURCE}\LICENSE.txt"
  SetOutPath "$INSTDIR\notices"
  File "${SOURCE}\notices\*.txt"
  !if /FileExists "${SOURCE}\demo\VORNIQ.DLL"
  SetOutPath "$INSTDIR\demo"
  File "${SOURCE}\demo\qvflash.exe"
  File "${SOURCE}\demo\VORNIQ.DLL"
  File "${SOURCE}\demo\README.txt"
  !endif
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  SetShellVarContext all
  CreateDirectory "$SMPROGRAMS\Qv Flash Writer"
  CreateShortcut "$SMPROGRAMS\Qv Flash Writer\Qv FLASH WRITER.lnk" "$INSTDIR\qvflash.exe"
  !if /FileExists "${SOURCE}\demo\VORNIQ.DLL"
  CreateShortcut "$SMPROGRAMS\Qv Flash Writer\Qv FLASH WRITER (demo, emulated board).lnk" \
    "$INSTDIR\demo\qvflash.exe" "" "" "" SW_SHOWNORMAL "" "" "$INSTDIR\demo"
  !endif
  CreateShortcut "$SMPROGRAMS\Qv Flash Writer\Uninstall.lnk" "$INSTDIR\uninstall.exe"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Qv FLASH WRITER ${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\qvflash.exe"
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Function un.onInit
!if ${BITS} == 64
  SetRegView 64
!endif
FunctionEnd

Section "Uninstall"
  SetShellVarContext all
  Delete "$SMPROGRAMS\Qv Flash Writer\*.lnk"
  RMDir "$SMPROGRAMS\Qv Flash Writer"
  Delete "$INSTDIR\demo\qvflash.exe"
  Delete "$INSTDIR\demo\VORNIQ.DLL"
  Delete "$INSTDIR\demo\README.txt"
  RMDir "$INSTDIR\demo"
  Delete "$INSTDIR\notices\*.txt"
  RMDir "$INSTDIR\notices"
  Delete "$INSTDIR\qvflash.exe"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
