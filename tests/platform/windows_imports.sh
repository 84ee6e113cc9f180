#!/bin/sh
# windows_imports.sh <objdump> <file...>
# Fails when a program or DLL of the Windows build imports a DLL that is not Windows' own:
# they are linked statically and must start on a bare Windows.
set -eu
objdump=$1
shift
status=0
for file in "$@"; do
  for dll in $("$objdump" -p "$file" | sed -n 's/^[[:space:]]*DLL Name: //p'); do
    case $(printf '%s' "$dll" | tr 'A-Z' 'a-z') in
      kernel32.dll | msvcrt.dll | user32.dll | gdi32.dll | comctl32.dll | comdlg32.dll | \
        shell32.dll | advapi32.dll | ole32.dll | bcrypt.dll) ;;
      *)
        echo "$file imports $dll" >&2
        status=1
        ;;
    esac
  done
done
exit $status
