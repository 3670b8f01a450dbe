#!/usr/bin/env bash
# The version text is made at every build from the checkout built: its current commit's short revision,
# a new one after a commit, and none for sources that are not the top of a checkout.
#   version_text_test.sh CMAKE SCRIPT_DIR
set -euo pipefail
cmake=$1
dir=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0

text_of() {  # SOURCE_DIR: the version text the script writes for it
  "$cmake" -DSOURCE_DIR="$1" -DINPUT="$dir/version.cpp.in" -DOUTPUT="$tmp/version.cpp" -DQM_VERSION_NUMBER=2.5.0 \
    -DQM_VERSION_CHANNEL=beta "-DQM_RELEASE_TEXT=Linux v2.5 Beta" -P "$dir/version_text.cmake"
  sed -n 's/^const std::string_view version_text = "\(.*\)";$/\1/p' "$tmp/version.cpp"
}
expect() {  # NAME GOT WANTED
  if [ "$2" != "$3" ]; then echo "FAIL $1: got '$2', wanted '$3'"; failed=1; else echo "ok   $1: $2"; fi
}

repo="$tmp/checkout"
mkdir -p "$repo/sub"
git -C "$repo" init -q
git -C "$repo" -c user.name=t -c user.email=t@t commit -q --allow-empty -m one
expect "a checkout" "$(text_of "$repo")" "2.5.0 ($(git -C "$repo" rev-parse --short=7 HEAD)) beta"
git -C "$repo" -c user.name=t -c user.email=t@t commit -q --allow-empty -m two
expect "the same checkout after a commit" "$(text_of "$repo")" "2.5.0 ($(git -C "$repo" rev-parse --short=7 HEAD)) beta"
expect "sources inside another checkout" "$(text_of "$repo/sub")" "2.5.0 beta"
mkdir "$tmp/archive"
expect "sources with no checkout" "$(text_of "$tmp/archive")" "2.5.0 beta"
exit $failed
