#!/bin/sh
# Quellmark's installer for Linux, for the current user.
#
# As a package (this script followed by a gzip-compressed tar of the program's files, as `make package`
# builds it):
#   quellmark-VERSION-linux-x86_64.run [--prefix DIR] [--passive] [--reopen PROGRAM]
#     --prefix DIR     where to install (default ~/.local): the program and its files go to DIR/lib/quellmark,
#                      a link to the program to DIR/bin, the menu entry and the icon to DIR/share
#     --reopen PROGRAM replace the installation PROGRAM belongs to (the updater starts the package so): wait
#                      until PROGRAM has ended, install over it, then start PROGRAM again; the package file
#                      itself is deleted when it is done
#     --passive        ask nothing (nothing is asked either way) and say only what was done
#     --help           show this
# The new files are unpacked and completed beside the installation in place (a folder .quellmark-install.*
# in DIR), which is then swapped for the old lib/quellmark in one step; the old copy is deleted last. Until
# that swap the installation in place is untouched, and whatever fails, it is put back and (with --reopen)
# started again, with QM_UPDATE_FAILED set to the reason. The start-at-login entry is the program's own and
# stays.
#
# Without a payload (as the build's install rules run it):
#   installer.sh --check ROOT PREFIX
#     refuses, before anything is installed, a PREFIX that a menu entry cannot name and a ROOT/bin/quellmark
#     that is not Quellmark's
#   installer.sh --finish ROOT PREFIX FILE...
#     writes the menu entry, the link and the uninstaller for the files FILE... (paths below ROOT) already laid
#     out in ROOT; PREFIX is their final home (the same as ROOT except under DESTDIR).
set -eu

# What the package path has done so far, for putting the installation in place back after a failure.
stage="" swapped="" reopen="" reopen_armed="" created=""
# A reason the program was once reopened with (and handed down to this installer) is no reason now.
unset QM_UPDATE_FAILED

say() { printf '%s\n' "quellmark-installer: $*" >&2; }

# Ends the installer with a reason. Once the program the updater closed has ended, every failure first puts
# the old installation back and starts it again, telling it why.
die() {
  say "$*"
  failed "$*"
  exit 1
}
failed() {
  handled=yes
  trap - HUP INT TERM
  restore_installation
  if [ -n "$reopen_armed" ] && [ -x "$reopen" ]; then
    reason=$(printf '%s' "$1" | tr '\n' ' ')
    (cd / && QM_UPDATE_FAILED="$reason" setsid -f "$reopen" </dev/null >/dev/null 2>&1) || true
  fi
}
# Swaps two folders in one step (renameat2 with RENAME_EXCHANGE, x86-64's system call 316). Fails where
# perl or the file system cannot do it.
exchange() {
  command -v perl >/dev/null 2>&1 &&
    perl -e 'syscall(316, -100, $ARGV[0], -100, $ARGV[1], 2) == 0 or die "$!\n"' "$1" "$2" 2>/dev/null
}

# Puts the old lib/quellmark back in place and takes away what this run added (a working folder that still
# holds the old installation is kept, for the next run to restore it).
restore_installation() {
  case "$swapped" in
    exchanged) exchange "$stage/lib/quellmark" "$target" || { say "could not put the old installation back"; stage=""; } ;;
    moved) { mv -T -- "$stage/old" "$target" 2>/dev/null ||
             { mv -T -- "$target" "$stage/new" && mv -T -- "$stage/old" "$target"; }; } ||
             { say "could not put the old installation back from $stage/old"; stage=""; } ;;
  esac
  swapped=""
  printf '%s\n' "$created" | while IFS= read -r f; do [ -z "$f" ] || rm -f -- "$prefix/$f"; done
  created=""
}


# On every way out: a failure that did not come through die is handled as one; the working folder goes (unless
# it holds the old installation that could not be put back) and so does the package file the updater stored.
handled=""
on_exit() {
  status=$1
  if [ "$status" -ne 0 ] && [ -z "$handled" ]; then
    say "the installation stopped (status $status)"
    failed "the installation stopped (status $status)"
  fi
  [ -z "$stage" ] || rm -rf -- "$stage"
  if [ -n "$reopen" ]; then
    rm -f -- "$0"
    case "$(dirname -- "$0")" in */Quellmark-update-*) rmdir -- "$(dirname -- "$0")" 2>/dev/null || true ;; esac
  fi
}
trap 'on_exit $?' EXIT

usage() {
  sed -n '/^# As a package/,/^#     --help/p' "$0" | sed 's/^# \{0,1\}//'
}

# The path as one quoted argument of a Desktop Entry Exec key: inside the quotes '"', '`', '$' and '\' take a
# backslash, '%' is doubled; then the value's own string escapes double every backslash.
exec_quote() { printf '"%s"' "$(printf '%s' "$1" | sed 's/[\\"`$]/\\&/g; s/%/%%/g; s/\\/\\\\/g')"; }

# The link in bin: Quellmark's own is a link to the program beside it; anything else there is not replaced.
bin_link_target=../lib/quellmark/quellmark
check_bin_link() {
  link="$1/bin/quellmark"
  if [ -e "$link" ] || [ -L "$link" ]; then
    if [ ! -L "$link" ] || [ "$(readlink -- "$link")" != "$bin_link_target" ]; then
      die "$link is not Quellmark's: move it away and install again"
    fi
  fi
}

# The installation folder: an absolute path without control characters, and without '%', which a menu
# entry's Exec key cannot carry in the program's path (the desktop reads the doubled '%%' literally).
check_prefix() {
  case "$1" in
    *[[:cntrl:]]*) die "the installation folder's name holds a control character: $1" ;;
    *%*) die "the installation folder's name holds a '%', which a menu entry cannot name: $1" ;;
    /*) ;;
    *) die "the installation folder must be an absolute path: $1" ;;
  esac
}

# Rebuilds the icon theme's cache below ROOT where there is one (a stale cache hides a new icon).
refresh_icon_cache() {
  theme="$1/share/icons/hicolor"
  if [ -f "$theme/icon-theme.cache" ] && command -v gtk-update-icon-cache >/dev/null 2>&1; then
    gtk-update-icon-cache -q -f -t "$theme" >/dev/null 2>&1 || true
  fi
}

finish() {
  root=$1 prefix=$2
  shift 2
  check_prefix "$prefix"
  program="$prefix/lib/quellmark/quellmark"
  [ -x "$root/lib/quellmark/quellmark" ] || die "$root/lib/quellmark/quellmark is missing"
  check_bin_link "$root"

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
  ln -sfn "$bin_link_target" "$root/bin/quellmark"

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
# folders that this leaves empty, what an interrupted installation left there, and its start-at-login entry
# (kept with --keep-autostart). The virtual cable, set up for the whole system, stays.
#   uninstall [--keep-autostart]
set -u
here=$(cd "$(dirname "$0")" && pwd -P) || exit 1
prefix=${here%/lib/quellmark}
if [ "$prefix" = "$here" ]; then
  echo "uninstall: $here is not an installation's lib/quellmark folder" >&2
  exit 1
fi
# The start-at-login entry names the program as the program writes it (see installer.sh's exec_quote).
exec_quote() { printf '"%s"' "$(printf '%s' "$1" | sed 's/[\\"`$]/\\&/g; s/%/%%/g; s/\\/\\\\/g')"; }
if [ "${1:-}" != --keep-autostart ]; then
  entry="${XDG_CONFIG_HOME:-${HOME:-}/.config}/autostart/Quellmark.desktop"
  if [ -f "$entry" ] && grep -qxF "Exec=$(exec_quote "$here/quellmark") --background" "$entry"; then
    rm -f -- "$entry"
  fi
fi
while IFS= read -r f; do
  # The link in bin only while it is Quellmark's.
  if [ "$f" = bin/quellmark ] && [ "$(readlink -- "$prefix/$f")" != ../lib/quellmark/quellmark ]; then continue; fi
  rm -f -- "$prefix/$f"
done <<'QUELLMARK_FILES'
EOF
    printf '%s\n' "$files"
    echo QUELLMARK_FILES
    echo 'for d in "$prefix"/.quellmark-install.*; do [ -d "$d" ] && rm -rf -- "$d"; done'
    # The icon theme's cache without the icon (gtk-update-icon-cache drops the cache of an emptied theme).
    cat <<'EOF'
theme="$prefix/share/icons/hicolor"
if [ -f "$theme/icon-theme.cache" ] && command -v gtk-update-icon-cache >/dev/null 2>&1; then
  gtk-update-icon-cache -q -f -t "$theme" >/dev/null 2>&1
fi
EOF
    echo 'while IFS= read -r d; do'
    echo '  rmdir -- "$prefix/$d" 2>/dev/null'
    echo "done <<'QUELLMARK_FOLDERS'"
    printf '%s\n' "$folders"
    echo QUELLMARK_FOLDERS
    cat <<'EOF'
printf "Quellmark has been removed from %s.\n" "$prefix"
# The cable's setup keeps its registration under /var/lib/quellmark and its own copy for the removal.
if [ -d /var/lib/quellmark ]; then
  printf "The virtual cable, set up for the whole system, stays; remove it with: %s\n" \
    "pkexec /usr/local/lib/quellmark/vbcable/VBCABLE_Setup_x64.exe -u -h"
fi
EOF
  } >"$uninstaller"
  chmod 755 "$uninstaller"
}

if [ "${1:-}" = --finish ]; then
  [ $# -ge 3 ] || die "usage: installer.sh --finish ROOT PREFIX FILE..."
  shift
  finish "$@"
  refresh_icon_cache "$1"
  exit 0
fi
if [ "${1:-}" = --check ]; then
  [ $# -eq 3 ] || die "usage: installer.sh --check ROOT PREFIX"
  check_prefix "$3"
  check_bin_link "$2"
  exit 0
fi

prefix=""
while [ $# -gt 0 ]; do
  case "$1" in
    --prefix) [ $# -ge 2 ] || die "--prefix needs a folder"; prefix=$2; shift 2 ;;
    --reopen) [ $# -ge 2 ] || die "--reopen needs the program"; reopen=$2; shift 2 ;;
    --passive) shift ;;
    --help|-h) usage; exit 0 ;;
    *) die "unknown argument: $1 (see --help)" ;;
  esac
done

payload=$(awk '/^__QUELLMARK_PAYLOAD__$/ { print NR + 1; exit }' "$0")
[ -n "$payload" ] || die "this installer carries no program (build the package with make package)"

if [ -n "$reopen" ]; then
  # The program ends right after starting this installer: wait for it (at most a minute).
  for _ in $(seq 600); do
    running=""
    for exe in /proc/[0-9]*/exe; do
      seen=$(readlink "$exe" 2>/dev/null) || continue
      if [ "$seen" = "$reopen" ] || [ "$seen" = "$reopen (deleted)" ]; then running=yes; break; fi
    done
    [ -z "$running" ] && break
    sleep 0.1
  done
  [ -z "$running" ] || die "$reopen is still running"
  # From here on every failure starts it again.
  reopen_armed=yes
  folder=$(dirname "$reopen")
  [ -e "$folder/uninstall" ] || die "$reopen is not an installed copy of Quellmark"
  [ -z "$prefix" ] || [ "$prefix" = "${folder%/lib/quellmark}" ] || die "--prefix and --reopen name different places"
  prefix=${folder%/lib/quellmark}
  [ "$prefix" != "$folder" ] || die "$reopen is not in an installation's lib/quellmark folder"
fi
if [ -z "$prefix" ]; then
  [ -n "${HOME:-}" ] || die "HOME is not set: name the installation folder with --prefix"
  prefix="$HOME/.local"
fi
case "$prefix" in
  /*) ;;
  *) prefix="$(pwd -P)/$prefix" ;;
esac
# Everything that can refuse the place is checked before anything is written.
check_prefix "$prefix"
check_bin_link "$prefix"
target="$prefix/lib/quellmark"
if [ -e "$target" ] || [ -L "$target" ]; then
  [ -d "$target" ] && [ ! -L "$target" ] && [ -e "$target/uninstall" ] ||
    die "$target holds something that is not an installation of Quellmark: move it away and install again"
fi

# A hook for the installer's tests: QUELLMARK_INSTALLER_TEST_KILL=STEP ends the installer at once, as a
# kill or a power cut would, when it reaches STEP.
step() {
  if [ "${QUELLMARK_INSTALLER_TEST_KILL:-}" = "$1" ]; then kill -KILL $$; fi
}

# What an earlier run left behind when it was killed: its working folders, and an old installation set
# aside by a swap in two renames whose second never came.
for d in "$prefix"/.quellmark-install.*; do
  [ -d "$d" ] || continue
  if [ ! -e "$target" ] && [ -e "$d/old/uninstall" ]; then mv -T -- "$d/old" "$target" || die "could not restore $target from $d/old"; fi
  rm -rf -- "$d" || die "could not remove $d, left by an earlier installation"
done

mkdir -p "$prefix/lib" 2>/dev/null || die "the installation folder $prefix cannot be written"
stage=$(mktemp -d "$prefix/.quellmark-install.XXXXXX" 2>/dev/null) || die "the installation folder $prefix cannot be written"
trap 'die "the installation was interrupted"' HUP INT TERM
step started

# The new installation, complete, in the working folder: the files with the time of their installation (the
# package's own are all 1970, for a package that builds the same each time), the menu entry, the link and
# the uninstaller.
tail -n "+$payload" "$0" | tar -xzf - -C "$stage" --no-same-owner --touch ||
  die "the program's files could not be unpacked into $prefix (is the disk full?)"
files=$(cd "$stage" && find . ! -type d | sed 's|^\./||' | sort)
[ -x "$stage/lib/quellmark/quellmark" ] || die "the package holds no program"
chmod 755 "$stage/lib/quellmark"
# shellcheck disable=SC2086 # the package's own file names, one a line, none with blanks
finish "$stage" "$prefix" $files
step unpacked

# The files beside lib/quellmark (menu entry, icon, link), each renamed into place: until the swap below
# they serve the old program as well, as they name only its path.
old_files=""
[ ! -e "$target/uninstall" ] ||
  old_files=$(sed -n "/^done <<'QUELLMARK_FILES'\$/,/^QUELLMARK_FILES\$/p" "$target/uninstall" | sed '1d;$d')
outside=$(cd "$stage" && find share bin ! -type d | sort)
for f in $outside; do
  mkdir -p "$prefix/$(dirname "$f")" || die "the folder for $prefix/$f could not be made"
  [ -e "$prefix/$f" ] || [ -L "$prefix/$f" ] || created="$created$f
"
  mv -f -T -- "$stage/$f" "$prefix/$f" || die "$prefix/$f could not be written"
done
step placed

# The swap.
if [ -e "$target" ]; then
  if exchange "$stage/lib/quellmark" "$target"; then
    swapped=exchanged
  else
    mv -T -- "$target" "$stage/old" || die "$target could not be set aside"
    swapped=moved
    step set-aside
    mv -T -- "$stage/lib/quellmark" "$target" || die "the new installation could not be moved into $target"
  fi
else
  mv -T -- "$stage/lib/quellmark" "$target" || die "the new installation could not be moved into $target"
fi
# Done: what follows only tidies up, and nothing there fails the installation.
swapped="" created=""
trap - HUP INT TERM
reopen_armed=""
set +e
step swapped

# The old installation's files that the new one no longer has, then the old copy itself.
for f in $old_files; do
  case "$f" in lib/quellmark/*) continue ;; esac
  printf '%s\n' "$files" share/applications/quellmark.desktop bin/quellmark | grep -qxF -- "$f" || rm -f -- "$prefix/$f"
done
rm -rf -- "$stage"
stage=""
refresh_icon_cache "$prefix"
say "Quellmark @QM_VERSION@ is installed in $prefix (remove it with $prefix/lib/quellmark/uninstall)"

if [ -n "$reopen" ]; then
  cd /
  setsid -f "$reopen" </dev/null >/dev/null 2>&1
fi
exit 0
__QUELLMARK_PAYLOAD__
