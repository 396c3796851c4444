#!/bin/sh
# Installs the build into a staging root twice and checks what lands where:
# programs, modes, the work root, the list that must never be overwritten,
# the pages and the documentation; as root also the work root's ownership.
# usage: install_test.sh cmake build_dir qmail_home prefix mandir docdir
#                        example_list stage_dir built_program[,built_program...]
set -u
cmake=$1 build=$2 home=$3 prefix=$4 mandir=$5 docdir=$6 example=$7 stage=$8 programs=$9

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
mode_is() { # path mode
  [ -e "$1" ] || { fail "$1 missing"; return; }
  m=$(stat -c %a "$1")
  [ "$m" = "$2" ] || fail "$1 has mode $m, want $2"
}
owner_is() { # path user:group
  o=$(stat -c %U:%G "$1")
  [ "$o" = "$2" ] || fail "$1 is owned by $o, want $2"
}
install_into() { # extra cmake -D arguments...
  DESTDIR=$stage "$cmake" "$@" -P "$build/cmake_install.cmake" >"$stage.log" 2>&1 ||
    { cat "$stage.log"; fail "install exited non-zero"; }
}

rm -rf "$stage" && mkdir -p "$stage" || exit 1
q=$stage$home
built_programs=$(echo "$programs" | tr , ' ')
programs=""
for b in $built_programs; do programs="$programs ${b##*/}"; done

# First install into an empty root.
install_into
for built in $built_programs; do
  p=${built##*/}
  mode_is "$q/bin/$p" 755
  # The production program, with the configured paths: identical to the build's.
  cmp -s "$built" "$q/bin/$p" || fail "$q/bin/$p differs from the built $built"
done
[ -e "$q/bin/quelmar-sandbox" ] && fail "the sandbox build was installed"
[ -d "$q/quelmar" ] || fail "$q/quelmar is not a directory"
mode_is "$q/quelmar" 750
mode_is "$q/control/qlattach" 644
cmp -s "$example" "$q/control/qlattach" || fail "a fresh install should get the example list"
for page in quelmar.8 quelmar-ctlbuild.8 quelmar-check.8; do
  mode_is "$stage$prefix/$mandir/man8/$page" 644
  # The synopsis names the program where this build installs it.
  grep -q "^\.B $home/bin/quelmar" "$stage$prefix/$mandir/man8/$page" ||
    fail "$page does not name the configured qmail home $home"
done
mode_is "$stage$prefix/$docdir/qlattach.example" 644
mode_is "$stage$prefix/$docdir/README.md" 644

# The administrator edits the list and loosens the work root; a second
# install keeps the list and restores the mode.
printf '.zip: our own policy\n' >"$q/control/qlattach"
chmod 0640 "$q/control/qlattach"
chmod 0777 "$q/quelmar"
touch "$q/quelmar/leftover"
install_into
[ "$(cat "$q/control/qlattach")" = ".zip: our own policy" ] || fail "second install replaced the list"
mode_is "$q/control/qlattach" 640
mode_is "$q/quelmar" 750
[ -e "$q/quelmar/leftover" ] || fail "install removed a file in the work root"
for p in $programs; do mode_is "$q/bin/$p" 755; done

# A list kept elsewhere behind a link, even a dangling one, is the
# administrator's too: nothing is written through it.
rm -f "$q/control/qlattach"
ln -s "$stage/elsewhere/qlattach" "$q/control/qlattach"
install_into
[ -L "$q/control/qlattach" ] || fail "install replaced a link to the list"
[ -e "$stage/elsewhere/qlattach" ] && fail "install wrote through a dangling link"

if [ "$(id -u)" = 0 ]; then
  # Ownership goes to the configured accounts when they exist...
  install_into -DQUELMAR_USER=daemon -DQUELMAR_GROUP=daemon
  owner_is "$q/quelmar" daemon:daemon
  mode_is "$q/quelmar" 750
  # ...and stays as it is for an account the system does not have.
  chown root:root "$q/quelmar"
  install_into -DQUELMAR_USER=no-such-user-ql -DQUELMAR_GROUP=no-such-group-ql
  owner_is "$q/quelmar" root:root
  grep -q "No user no-such-user-ql" "$stage.log" || fail "missing user not reported"
else
  echo "not root: ownership not checked"
fi

rm -rf "$stage" "$stage.log"
[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "install checks passed"
