#!/usr/bin/env bash
# Checks of what the tool ships as, run by CTest:
#   package.sh desktop <desktop file>          desktop-file-validate says nothing
#   package.sh manual <source root>            the page renders without a warning and
#                                              names every variable the emulator reads
#   package.sh build <build dir> <work dir>    cpack makes the .deb; its control fields;
#                                              dpkg -x unpacks it into <work>/root
#   package.sh contents <work dir> <manifest>  the unpacked tree holds what it should:
#                                              the programs, libraries, manual pages and
#                                              completions the manifest names (written by
#                                              cmake/QvInstall.cmake), and the rest
#   package.sh lintian <work dir>              lintian finds no error and no warning
#   package.sh starts <work dir> <manifest>    the unpacked binary starts (under Xvfb),
#                                              finds the emulator through its run path,
#                                              shows its window and closes on Escape
#   package.sh runpath <program>...            the build tree's programs, started from a
#                                              folder that holds a broken copy of every
#                                              library they need, load none of those
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Everything a check prints on standard error counts as a finding.
no_output() {
  local what=$1 output
  shift
  output=$("$@" 2>&1 >/dev/null) || fail "$what: exit status $?${output:+: $output}"
  [[ -z $output ]] || fail "$what: $output"
}

case_name=$1
shift

# Folders are used after a cd; make them absolute.
absolute() { [[ $1 == /* ]] && echo "$1" || echo "$PWD/$1"; }

# The paths in the package of one kind of the manifest's lines ("<kind> <path under the
# prefix>"); the package's prefix is /usr.
manifest_paths() {
  local kind=$1 manifest=$2
  [[ -f $manifest ]] || fail "no manifest $manifest: configure the build first"
  sed -n "s|^$kind |usr/|p" "$manifest"
}

case "$case_name" in
desktop)
  entry=$1
  output=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $output"
  # Hints and warnings leave the status at 0; the entry should draw none of them.
  [[ -z $output ]] || fail "desktop-file-validate: $output"
  echo "PASS desktop"
  ;;

manual)
  root=$1
  page="$root/packaging/qvflash.1"
  export LC_ALL=C.UTF-8 MANWIDTH=80
  no_output "groff" groff -man -Tutf8 -ww -z "$page"
  no_output "man" man --warnings -l "$page"
  # Every variable the emulator reads is one the operator may meet: each must have its
  # own entry under ENVIRONMENT.
  environment=$(sed -n '/^\.SH ENVIRONMENT/,/^\.SH /p' "$page")
  mapfile -t names < <(grep -ho 'getenv("[A-Za-z_]*")' "$root"/sim/*.cpp "$root"/sim/*.h 2>/dev/null |
    sed 's/getenv("\(.*\)")/\1/' | sort -u)
  ((${#names[@]})) || fail "found no getenv in $root/sim"
  for name in "${names[@]}"; do
    grep -qx "\.B $name" <<<"$environment" || fail "ENVIRONMENT has no entry for $name"
  done
  echo "PASS manual (${names[*]})"
  ;;

build)
  build=$(absolute "$1")
  work=$(absolute "$2")
  rm -rf "$work"
  mkdir -p "$work"
  cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/cpack" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack"; }
  debs=("$work"/cpack/qvflash_*.deb)
  [[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "cpack made no single qvflash_*.deb"
  deb=${debs[0]}
  echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"

  field() { dpkg-deb -f "$deb" "$1"; }
  [[ $(field Package) == qvflash ]] || fail "Package is '$(field Package)'"
  [[ $(field Version) == 1.1-1 ]] || fail "Version is '$(field Version)'"
  [[ $(field Architecture) == "$(dpkg --print-architecture)" ]] || fail "Architecture is '$(field Architecture)'"
  [[ $(field Section) == electronics ]] || fail "Section is '$(field Section)'"
  [[ -n $(field Maintainer) ]] || fail "no Maintainer"
  [[ $(field Description) == "flash memory writer for Qv boards"* ]] || fail "Description is '$(field Description)'"
  depends=$(field Depends)
  echo "Depends: $depends"
  # The package names, without their version bounds.
  packages=" $(sed -E 's/ *\([^)]*\)//g; s/,/ /g' <<<"$depends") "
  for needed in libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6 libnettle8 libtomlplusplus3 zlib1g liblzma5 libzstd1; do
    [[ $packages == *" $needed "* ]] || fail "Depends lacks $needed"
  done
  # Every file root-owned, as dpkg will install it.
  owners=$(dpkg-deb -c "$deb" | awk '{print $2}' | sort -u)
  [[ $owners == root/root ]] || fail "files not owned by root/root: $owners"

  dpkg -x "$deb" "$work/root"
  echo "PASS build"
  ;;

contents)
  work=$(absolute "$1")
  manifest=$2
  root="$work/root"
  [[ -d $root ]] || fail "nothing unpacked in $root"
  mapfile -t programs < <(manifest_paths program "$manifest")
  mapfile -t libraries < <(manifest_paths library "$manifest")
  mapfile -t manuals < <(manifest_paths manual "$manifest")
  mapfile -t completions < <(manifest_paths completion "$manifest")
  runpath=$(sed -n 's/^runpath //p' "$manifest")
  [[ " ${programs[*]} " == *" usr/bin/qvflash "* ]] || fail "the manifest has no usr/bin/qvflash"
  [[ " ${manuals[*]} " == *" usr/share/man/man1/qvflash.1.gz "* ]] ||
    fail "the manifest has no usr/share/man/man1/qvflash.1.gz"
  [[ -n $runpath ]] || fail "the manifest names no run path"
  mapfile -t binaries < <(printf '%s\n' "${programs[@]}" "${libraries[@]}" | sort)
  expected=(
    "${binaries[@]}"
    "${manuals[@]}"
    "${completions[@]}"
    usr/include/vorniq.h
    usr/share/applications/qvflash.desktop
    usr/share/icons/hicolor/16x16/apps/qvflash.png
    usr/share/icons/hicolor/32x32/apps/qvflash.png
    usr/share/icons/hicolor/48x48/apps/qvflash.png
    usr/share/doc/qvflash/README.md
    usr/share/doc/qvflash/driver-guide.md
    usr/share/doc/qvflash/copyright
    usr/share/doc/qvflash/changelog.Debian.gz
  )
  for file in "${expected[@]}"; do
    [[ -f $root/$file ]] || fail "missing $file"
  done
  for file in "${programs[@]}"; do
    [[ -x $root/$file ]] || fail "$file is not executable"
  done
  for file in "${manuals[@]}" usr/share/doc/qvflash/changelog.Debian.gz; do
    gzip -t "$root/$file" 2>/dev/null || fail "$file is not gzip data"
  done

  # Programs the build makes for itself (tests, benchmarks, the icon and demo makers)
  # must not travel with the package, and nothing is left in bin/ that is no program.
  shipped=$(cd "$root" && find usr -type f \( -path 'usr/bin/*' -o -path 'usr/lib*' -o -path 'usr/libexec/*' \) |
    sort | tr '\n' ' ')
  [[ $shipped == "${binaries[*]} " ]] || fail "binaries shipped: $shipped, not ${binaries[*]}"

  # Each program finds the driver through its run path, relative to the executable (one
  # into the build tree would let the installed tool find the build's own libraries and
  # hide a broken installation); the libraries have none.
  for file in "${binaries[@]}"; do
    paths=$(readelf -d "$root/$file" | grep -E '\((RPATH|RUNPATH)\)' || true)
    if [[ " ${programs[*]} " == *" $file "* ]]; then
      [[ $paths == *"(RUNPATH)"*"Library runpath: [$runpath]" && $(wc -l <<<"$paths") -eq 1 ]] ||
        fail "$file: run path ${paths:-none}, not RUNPATH [$runpath]"
    else
      [[ -z $paths ]] || fail "$file has a run path: $paths"
    fi
  done
  # The emulator exports the six driver entry points by their plain names.
  for library in "${libraries[@]}"; do
    for symbol in BDSearch BDDetailInfo BDOpen BDClose IO_STATUS IO_STATUS2; do
      nm -D --defined-only "$root/$library" | grep -Eq " T VORNIQ_$symbol$" ||
        fail "$library does not export VORNIQ_$symbol"
    done
  done

  # Each icon is a PNG of the size its folder names (width and height at bytes 16 to 23).
  for size in 16 32 48; do
    png="$root/usr/share/icons/hicolor/${size}x${size}/apps/qvflash.png"
    signature=$(od -An -tx1 -N8 "$png" | tr -d ' \n')
    [[ $signature == 89504e470d0a1a0a ]] || fail "$png is not a PNG"
    read -r width height < <(od -An -tu4 --endian=big -j16 -N8 "$png")
    [[ $width == "$size" && $height == "$size" ]] || fail "$png is ${width}x${height}"
  done

  grep -qx 'Exec=qvflash' "$root/usr/share/applications/qvflash.desktop" || fail "Exec is not qvflash"
  grep -qx 'Icon=qvflash' "$root/usr/share/applications/qvflash.desktop" || fail "Icon is not qvflash"
  echo "PASS contents"
  ;;

lintian)
  work=$(absolute "$1")
  debs=("$work"/cpack/qvflash_*.deb)
  [[ -f ${debs[0]} ]] || fail "no package in $work/cpack"
  # The system's lintian with no one's configuration; every error and warning fails, and
  # so would an override that hides one without matching (lintian lists those too).
  status=0
  output=$(lintian --no-cfg --fail-on error,warning --tag-display-limit 0 "${debs[0]}" 2>&1) || status=$?
  # Running as root draws a notice on standard error that is no finding.
  output=$(grep -v 'running with root privileges is not recommended' <<<"$output" || true)
  [[ -n $output ]] && echo "$output"
  ((status == 0)) || fail "lintian: exit status $status"
  ! grep -Eq '^[EW]: ' <<<"$output" || fail "lintian reports errors or warnings"
  echo "PASS lintian ($(lintian --version))"
  ;;

starts)
  work=$(absolute "$1")
  manifest=$2
  root="$work/root"
  binary="$root/usr/bin/qvflash"
  [[ -x $binary ]] || fail "nothing unpacked in $root"
  driver=$(manifest_paths library "$manifest")
  [[ -n $driver && -f $root/$driver ]] || fail "no driver library in the package"
  driver=$(realpath "$root/$driver")
  run="$work/run"
  rm -rf "$run"
  mkdir -p "$run/state"

  # As a user starts it: from a folder without a driver, with no library path of our
  # own, on the emulator's default board, on the X display (not Qt's offscreen one).
  unset LD_LIBRARY_PATH VORNIQ_SIM_CONFIG QT_QPA_PLATFORM
  export XDG_STATE_HOME="$run/state"
  export VORNIQ_SIM_TRACE="$run/trace.txt"
  [[ -n ${DISPLAY:-} ]] || fail "no DISPLAY: run under xvfb-run"

  (cd "$run" && exec "$binary") >"$run/out.txt" 2>&1 &
  pid=$!
  win=""
  for _ in $(seq 1 150); do
    win=$(xdotool search --all --onlyvisible --pid "$pid" --name '^Qv FLASH WRITER 1\.1$' 2>/dev/null | head -n 1 || true)
    [[ -n $win ]] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if [[ -z $win ]]; then
    kill "$pid" 2>/dev/null || true
    cat "$run/out.txt" >&2
    fail "no window 'Qv FLASH WRITER 1.1'"
  fi

  # The driver that was loaded is the package's own, found through the binary's run
  # path, nothing else.
  maps=$(grep -o '/[^ ]*libvorniq\.so[^ ]*' "/proc/$pid/maps" | sort -u || true)
  [[ $maps == "$driver" ]] || { kill "$pid"; fail "driver loaded from: ${maps:-nowhere}, not $driver"; }

  # The desktop entry's StartupWMClass must name the window's class, or the desktop
  # cannot tie the window to its launcher and icon.
  wm_class=$(sed -n 's/^StartupWMClass=//p' "$root/usr/share/applications/qvflash.desktop")
  xprop -id "$win" WM_CLASS | grep -q "\"$wm_class\"" ||
    { kill "$pid"; fail "window class $(xprop -id "$win" WM_CLASS), desktop entry says $wm_class"; }

  sleep 0.3
  # The tool closes on the key press; the window can be gone before xdotool sends the
  # release, which it then reports as an error. Whether Escape worked is judged below.
  xdotool key --window "$win" Escape 2>/dev/null || true
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid"
    fail "Escape did not close the window"
  fi
  status=0
  wait "$pid" || status=$?
  [[ $status -eq 0 ]] || { cat "$run/out.txt" >&2; fail "exit status $status after Escape"; }

  [[ -f $run/trace.txt ]] || fail "the emulator wrote no trace"
  grep -qx 'BDSearch -> 128' "$run/trace.txt" || fail "no 'BDSearch -> 128' in the trace"
  grep -qx 'BDOpen 0 3 1 -> 128' "$run/trace.txt" || fail "the default board was not opened"
  tail -n 1 "$run/trace.txt" | grep -qx 'BDClose 0' || fail "the board was not closed last"
  # The default board's flash lives in the state folder named by XDG_STATE_HOME.
  [[ -s $run/state/qvflash/board0.bin ]] || fail "no board0.bin under XDG_STATE_HOME"
  echo "PASS starts"
  ;;

runpath)
  # An empty entry in a run path stands for the working directory: a program started in
  # a folder that holds a file under a library's name (a download, a half-copied tree)
  # would load it. Every library the program needs is there as an empty file, which the
  # loader refuses ("file too short") if it ever looks in the folder.
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/qv-runpath.XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
  unset LD_LIBRARY_PATH
  for program in "$@"; do
    program=$(absolute "$program")
    name=$(basename "$program")
    paths=$(readelf -d "$program" | sed -n 's/.*(R[UN]*PATH).*\[\(.*\)\]$/\1/p')
    if [[ -n $paths ]]; then
      [[ :$paths: != *::* ]] || fail "$name: empty entry in the run path [$paths]"
    fi
    mapfile -t needed < <(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
    ((${#needed[@]})) || fail "$name needs no library: readelf found nothing"
    for library in "${needed[@]}"; do : >"$scratch/$library"; done
    loaded=$(cd "$scratch" && LD_TRACE_LOADED_OBJECTS=1 "$program" 2>&1) ||
      fail "$name does not start in a folder of broken libraries: $loaded"
    [[ $loaded != *"$scratch"* ]] || fail "$name loads from the working directory: $loaded"
  done
  echo "PASS runpath ($*)"
  ;;

*)
  fail "unknown case $case_name"
  ;;
esac
