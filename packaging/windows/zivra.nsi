; The Windows installer, zivra-setup.exe, built by scripts/build-windows.sh:
;   makensis -NOCD -DVERSION=0.2.6 -DFILES=files.nsh -DOUTFILE=zivra-setup.exe zivra.nsi
; run from the folder the zip packs (FILES names its files, one per line, as
; the build script writes them).
;
; A per-user install: no administrator rights, the program in
; %LOCALAPPDATA%\Programs\Zivra, a Start-menu shortcut, and an uninstaller
; listed in "Apps" through the user's own Uninstall key.
;
; Silent use:
;   zivra-setup.exe /S                 installs without a window
;   uninstall.exe /S                   removes the program, keeps the data
;   uninstall.exe /S /DELETEDATA       removes the program and the user's data
; The user's data (the vault, its keys, the log in %APPDATA%\Zivra; the
; browser profiles in %LOCALAPPDATA%\Zivra) stays unless the user ticks
; "удалить мои данные" in the uninstaller, or gives /DELETEDATA when silent:
; it holds the account's keys and the correspondence, which nothing else can
; bring back.

Unicode true
; The program is 64-bit, so its installer is too (and runs on a Wine
; without 32-bit support).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!ifndef VERSION
  !error "VERSION is not defined (-DVERSION=...)"
!endif
!ifndef FILES
  !error "FILES is not defined (-DFILES=...)"
!endif
!ifndef OUTFILE
  !define OUTFILE "zivra-setup.exe"
!endif

!define NAME "Zivra"
!define PUBLISHER "Zivra"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Zivra"

!include "MUI2.nsh"
!include "nsDialogs.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "${FILES}"

Name "${NAME}"
OutFile "${OUTFILE}"
; Per user: the folder is the user's own, so no elevation is ever asked.
InstallDir "$LOCALAPPDATA\Programs\Zivra"
ShowInstDetails nevershow
ShowUninstDetails nevershow
BrandingText "${NAME} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1049 "ProductName" "${NAME}"
VIAddVersionKey /LANG=1049 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1049 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1049 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1049 "FileDescription" "Установка ${NAME}"
VIAddVersionKey /LANG=1049 "LegalCopyright" "${PUBLISHER}"

!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\zivra.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Запустить ${NAME}"

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
UninstPage custom un.DataPageShow un.DataPageLeave
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "Russian"

Function .onInit
  SetShellVarContext current
FunctionEnd

Section "Zivra" SecProgram
  SectionIn RO
  SetOutPath "$INSTDIR"
  !insertmacro ZivraInstallFiles
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortCut "$SMPROGRAMS\${NAME}.lnk" "$INSTDIR\zivra.exe" "" "$INSTDIR\zivra.exe" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\zivra.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

; ---- The uninstaller ----

Var DeleteData
Var DeleteDataBox

Function un.onInit
  SetShellVarContext current
  StrCpy $DeleteData 0
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/DELETEDATA" $R1
  ${IfNot} ${Errors}
    StrCpy $DeleteData 1
  ${EndIf}
FunctionEnd

Function un.DataPageShow
  !insertmacro MUI_HEADER_TEXT "Ваши данные" "Переписка, ключи и настройки ${NAME}"
  nsDialogs::Create 1018
  Pop $0
  ${If} $0 == error
    Abort
  ${EndIf}
  ${NSD_CreateLabel} 0 0 100% 60u "Хранилище с вашей перепиской и ключами, журнал и профиль браузера лежат в папках $APPDATA\${NAME} и $LOCALAPPDATA\${NAME}. Они останутся на компьютере, и при новой установке ${NAME} откроет их снова.$\r$\n$\r$\nЕсли отметить пункт ниже, они будут удалены безвозвратно: без них переписку и ключи этого устройства не вернуть."
  Pop $0
  ${NSD_CreateCheckbox} 0 70u 100% 12u "удалить мои данные"
  Pop $DeleteDataBox
  ${If} $DeleteData == 1
    ${NSD_Check} $DeleteDataBox
  ${EndIf}
  nsDialogs::Show
FunctionEnd

Function un.DataPageLeave
  ${NSD_GetState} $DeleteDataBox $DeleteData
  ${If} $DeleteData == ${BST_CHECKED}
    StrCpy $DeleteData 1
  ${Else}
    StrCpy $DeleteData 0
  ${EndIf}
FunctionEnd

Section "Uninstall"
  ; Only what the installer put there: the folder may hold files of the
  ; user's, and a folder given with /D= must never be emptied wholesale.
  !insertmacro ZivraUninstallFiles
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"

  Delete "$SMPROGRAMS\${NAME}.lnk"

  ${If} $DeleteData == 1
    RMDir /r "$APPDATA\${NAME}"
    RMDir /r "$LOCALAPPDATA\${NAME}"
  ${EndIf}

  ; Last: until everything above is done, "Apps" still offers to finish it.
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
