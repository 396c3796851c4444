#!/bin/sh
# A build for another qmail home, ripmime and archive listers installs pages
# that name those paths and no other, and that still lint clean.
# usage: man_paths_test.sh cmake man_page.cmake out_dir page...
set -u
cmake=$1 script=$2 out=$3
shift 3
home=/opt/qm-test ripmime=/usr/bin/ripmime-test bsdtar=/opt/la/bsdtar-test tnef=/opt/tn/tnef-test
sevenzip=/opt/sz/7zz-test
mkdir -p "$out" || exit 1
status=0
for page in "$@"; do
  o=$out/${page##*/}
  rm -f "$o"
  "$cmake" -DSOURCE="$page" -DOUTPUT="$o" -DQMAIL_HOME="$home" -DRIPMIME="$ripmime" \
    -DBSDTAR="$bsdtar" -DTNEF="$tnef" -DSEVENZIP="$sevenzip" -P "$script" ||
    { echo "FAIL: $script failed on $page"; status=1; continue; }
  grep -q "^\.B $home/bin/quelmar" "$o" || { echo "FAIL: $o does not name $home/bin"; status=1; }
  if grep -n -e /var/qmail -e /usr/local/bin/ripmime -e /usr/bin/bsdtar -e /usr/bin/tnef -e /usr/bin/7zz "$o"; then
    echo "FAIL: $o still names a default path"
    status=1
  fi
  mandoc -T lint -W warning "$o" || { echo "FAIL: $o does not lint clean"; status=1; }
done
for p in "$ripmime" "$bsdtar" "$tnef" "$sevenzip"; do
  grep -q "$p" "$out/quelmar.8" || { echo "FAIL: quelmar.8 does not name $p"; status=1; }
done
[ "$status" -eq 0 ] && echo "pages name $home and $ripmime"
exit "$status"
