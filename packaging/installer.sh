#!/bin/sh
# Quellmark's installer for Linux, for the current user.
#
# As a package (this script followed by a gzip-compressed tar of the program's files, as `make package`
# builds it):
#   quellmark-VERSION-linux-x86_64.run [--prefix DIR] [--passive] [--reopen PROGRAM]
#     --prefix DIR     where to install (default ~/.local): the program and its files go to DIR/lib/quellmark,
#                      a link to the program to DIR/bin, the menu entry and the icon to DIR/share
#     --reopen PROGRAM replace the installation PROGRAM belongs to (the updater starts the package so): wait
#                      until PROGRAM has ended, install over it, then start PROGRAM again
#     --passive        ask nothing (nothing is asked either way) and say only what was done
# An installation already in the place is removed by its own uninstaller first, keeping its start-at-login
# entry, which the program itself keeps up to date.
#
# Without a payload (as the build's install rules run it):
#   installer.sh --finish ROOT PREFIX FILE...
#     writes the menu entry, the link and the uninstaller for the files FILE... (paths below ROOT) already laid
#     out in ROOT; PREFIX is their final home (the same as ROOT except under DESTDIR).
set -eu

say() { printf '%s\n' "quellmark-installer: $*" >&2; }
die() { say "$*"; exit 1; }

# A text as one word for sh.
sh_quote() { printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"; }

# The path as one quoted argument of a Desktop Entry Exec key: inside the quotes '"', '`', '$' and '\' take a
# backslash, '%' is doubled; then the value's own string escapes double every backslash.
exec_quote() { printf '"%s"' "$(printf '%s' "$1" | sed 's/[\\"`$]/\\&/g; s/%/%%/g; s/\\/\\\\/g')"; }

finish() {
  root=$1 prefix=$2
  shift 2
  case "$prefix" in
    *[[:cntrl:]]*) die "the installation folder's name holds a control character: $prefix" ;;
    /*) ;;
    *) die "the installation folder must be an absolute path: $prefix" ;;
  esac
  program="$prefix/lib/quellmark/quellmark"
  [ -x "$root/lib/quellmark/quellmark" ] || die "$root/lib/quellmark/quellmark is missing"

  mkdir -p "$root/share/applications" "$root/bin"
  cat >"$root/share/applications/quellmark.desktop" <<EOF
[Desktop Entry]
Type=Application
Name=Quellmark
GenericName=Noise suppression
Comment=Removes background noise from your microphone in calls
Exec=$(exec_quote "$program")
Icon=quellmark
Terminal=false
Categories=AudioVideo;Audio;
EOF
  ln -sfn ../lib/quellmark/quellmark "$root/bin/quellmark"

  list=$(mktemp)
  for f in "$@"; do
    case "$f" in *[[:cntrl:]]*) die "a file name holds a control character: $f" ;; esac
    printf '%s\n' "$f"
  done >"$list"
  printf '%s\n' share/applications/quellmark.desktop bin/quellmark lib/quellmark/uninstall >>"$list"
  files=$(sort -u "$list")
  # Every folder above a file, deepest first: emptied by the removal, they go too.
  folders=$(printf '%s\n' "$files" | while IFS= read -r f; do
    d=$(dirname "$f")
    while [ "$d" != . ]; do printf '%s\n' "$d"; d=$(dirname "$d"); done
  done | sort -u | awk -F/ '{ print NF "\t" $0 }' | sort -rn | cut -f2-)
  rm -f "$list"

  uninstaller="$root/lib/quellmark/uninstall"
  {
    cat <<'EOF'
#!/bin/sh
# Removes Quellmark from the folder it was installed into: exactly the files its installation put there, the
# folders that this leaves empty, and its start-at-login entry (kept with --keep-autostart).
#   uninstall [--keep-autostart]
set -u
here=$(cd "$(dirname "$0")" && pwd -P) || exit 1
prefix=${here%/lib/quellmark}
if [ "$prefix" = "$here" ]; then
  echo "uninstall: $here is not an installation's lib/quellmark folder" >&2
  exit 1
fi
if [ "${1:-}" != --keep-autostart ]; then
  entry="${XDG_CONFIG_HOME:-${HOME:-}/.config}/autostart/Quellmark.desktop"
  if [ -f "$entry" ] && grep -qF "$here/quellmark" "$entry"; then rm -f -- "$entry"; fi
fi
while IFS= read -r f; do
  rm -f -- "$prefix/$f"
done <<'QUELLMARK_FILES'
EOF
    printf '%s\n' "$files"
    echo QUELLMARK_FILES
    echo 'while IFS= read -r d; do'
    echo '  rmdir -- "$prefix/$d" 2>/dev/null'
    echo "done <<'QUELLMARK_FOLDERS'"
    printf '%s\n' "$folders"
    echo QUELLMARK_FOLDERS
    printf '%s\n' 'printf "Quellmark has been removed from %s.\n" "$prefix"'
  } >"$uninstaller"
  chmod 755 "$uninstaller"
}

if [ "${1:-}" = --finish ]; then
  [ $# -ge 3 ] || die "usage: installer.sh --finish ROOT PREFIX FILE..."
  shift
  finish "$@"
  exit 0
fi

prefix="${HOME:-}/.local"
reopen=""
while [ $# -gt 0 ]; do
  case "$1" in
    --prefix) [ $# -ge 2 ] || die "--prefix needs a folder"; prefix=$2; shift 2 ;;
    --reopen) [ $# -ge 2 ] || die "--reopen needs the program"; reopen=$2; shift 2 ;;
    --passive) shift ;;
    *) die "unknown argument: $1" ;;
  esac
done

payload=$(awk '/^__QUELLMARK_PAYLOAD__$/ { print NR + 1; exit }' "$0")
[ -n "$payload" ] || die "this installer carries no program (build the package with make package)"

if [ -n "$reopen" ]; then
  folder=$(dirname "$reopen")
  [ -e "$folder/uninstall" ] || die "$reopen is not an installed copy of Quellmark"
  prefix=${folder%/lib/quellmark}
  [ "$prefix" != "$folder" ] || die "$reopen is not in an installation's lib/quellmark folder"
  # The program ends right after starting this installer: wait for it (at most a minute).
  for _ in $(seq 600); do
    running=""
    for exe in /proc/[0-9]*/exe; do
      target=$(readlink "$exe" 2>/dev/null) || continue
      if [ "$target" = "$reopen" ] || [ "$target" = "$reopen (deleted)" ]; then running=yes; break; fi
    done
    [ -z "$running" ] && break
    sleep 0.1
  done
  [ -z "$running" ] || die "$reopen is still running"
fi
case "$prefix" in
  /*) ;;
  *) prefix="$(pwd -P)/$prefix" ;;
esac

# The new files are unpacked beside the installation first: if that fails, the installation in place is left
# as it was (and a program the updater closed is started again).
mkdir -p "$prefix"
stage=$(mktemp -d "$prefix/.quellmark-install.XXXXXX")
trap 'rm -rf "$stage"' EXIT
reopen_on_failure() {
  if [ -n "$reopen" ] && [ -x "$reopen" ]; then (cd / && setsid -f "$reopen" </dev/null >/dev/null 2>&1); fi
  die "$1"
}
tail -n "+$payload" "$0" | tar -xzf - -C "$stage" --no-same-owner || reopen_on_failure "the program's files could not be unpacked"
files=$(cd "$stage" && find . ! -type d | sed 's|^\./||' | sort)
[ -x "$stage/lib/quellmark/quellmark" ] || reopen_on_failure "the package holds no program"

if [ -x "$prefix/lib/quellmark/uninstall" ]; then
  "$prefix/lib/quellmark/uninstall" --keep-autostart >/dev/null || reopen_on_failure "the installation in $prefix could not be removed"
fi
cp -pR "$stage/." "$prefix/" || die "the program's files could not be placed in $prefix"
# shellcheck disable=SC2086 # the package's own file names, one a line, none with blanks
finish "$prefix" "$prefix" $files
say "Quellmark @QM_VERSION@ is installed in $prefix (remove it with $prefix/lib/quellmark/uninstall)"

if [ -n "$reopen" ]; then
  cd /
  setsid -f "$reopen" </dev/null >/dev/null 2>&1
fi
exit 0
__QUELLMARK_PAYLOAD__
