#!/bin/sh
# The quelmar demo: five sample messages through the scanner, as the SMTP
# receiver would hand them over, with what became of each.
#
#   sh demo/run.sh <build dir>      (make demo builds first, then calls this)
#
# It uses the sandbox build of the scanner, quelmar-sandbox, whose qmail
# paths all lie below <build dir>/sandbox, so nothing under /var/qmail is
# touched. The sandbox is set up afresh on every run.
set -u

build=${1:?usage: sh demo/run.sh <build dir>}
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -d "$build" ]; then
  echo "demo: no build directory $build (run: make demo)" >&2
  exit 1
fi
build=$(cd "$build" && pwd)

# The sandbox root was compiled in from the build directory's own path.
root=$(sed -n 's/^quelmar_BINARY_DIR:STATIC=//p' "$build/CMakeCache.txt" 2>/dev/null)
root=${root:-$build}/sandbox
scanner=$build/scanner/quelmar-sandbox
checker=$build/check/quelmar-check-sandbox
ripmime=/usr/bin/ripmime
bsdtar=/usr/bin/bsdtar
tnef=/usr/bin/tnef

for program in "$scanner" "$checker"; do
  if [ ! -x "$program" ]; then
    echo "demo: $program is missing (run: make demo)" >&2
    exit 1
  fi
done
for program in "$ripmime:ripmime" "$bsdtar:libarchive-tools" "$tnef:tnef"; do
  if [ ! -x "${program%%:*}" ]; then
    echo "demo: ${program%%:*} is missing: install Debian's ${program#*:} package (make demo does, as root)" >&2
    exit 1
  fi
done

home=$root/var/qmail
queue=$root/demo-queue
work=$home/quelmar
list=".exe .scr .pif .bat .com .vbs"

rm -rf "${root:?}/var" "${root:?}/usr" "$queue"
mkdir -p "$work" "$home/control" "$home/bin" "$root/usr/bin" "$queue" || exit 1
for program in "$ripmime" "$bsdtar" "$tnef"; do
  ln -s "$program" "$root/usr/bin/${program##*/}" || exit 1
done
for e in $list; do echo "$e"; done >"$home/control/qlattach"

# The stand-in for qmail-queue reads the message (descriptor 0) and the
# envelope (descriptor 1) to their ends, as the real one does, and files
# them in a folder of their own under demo-queue/.
cat >"$home/bin/qmail-queue" <<EOF
#!/bin/sh
n=\$(( \$(ls "$queue" | wc -l) + 1 ))
while ! mkdir "$queue/\$n" 2>/dev/null; do n=\$((n + 1)); done
cat >"$queue/\$n/message" || exit 53
cat <&1 >"$queue/\$n/envelope" || exit 54
exit 0
EOF
chmod 755 "$home/bin/qmail-queue"

rule() { echo "------------------------------------------------------------------------"; }

echo "quelmar demo: an attachment filter in front of qmail-queue"
rule
echo "Scanner        $scanner"
echo "               (the test build: /var/qmail is $home)"
echo "Forbidden      $list   (from control/qlattach)"
echo "Unpacker       $ripmime, Debian's ripmime"
echo "Archives       members listed by $bsdtar (winmail.dat: $tnef)"
echo "qmail-queue    a stand-in that files every message it gets under"
echo "               $queue/<n>/"
echo
echo "Each message arrives as the SMTP receiver hands it over: the message on"
echo "descriptor 0, the envelope on descriptor 1, the client's address in"
echo "TCPREMOTEIP. The work directory is kept (QUELMAR_DEBUG_FILES=2) only so"
echo "that the demo can show what ripmime unpacked (textfile0, textfile1 ... are"
echo "the message's text parts); the demo removes it after."

summary=""
count=0

# run_sample <file> <what it holds> <client ip> <sender> <recipient>...
run_sample() {
  file=$1 holds=$2 client=$3 from=$4
  shift 4
  count=$((count + 1))
  envelope=$root/envelope.$count
  err=$root/stderr.$count
  printf 'F%s\0' "$from" >"$envelope"
  for to in "$@"; do printf 'T%s\0' "$to" >>"$envelope"; done
  printf '\0' >>"$envelope"

  echo
  rule
  subject=$(sed -n 's/^Subject: //p' "$here/$file" | head -n 1)
  echo "$count. $file   \"$subject\""
  echo "   $holds"
  to=$(printf '%s, ' "$@")
  echo "   from $from to ${to%, }, client $client"

  before=$(find "$queue" -mindepth 1 -maxdepth 1 | wc -l)
  TCPREMOTEIP=$client QUELMAR_DEBUG_FILES=2 "$scanner" <"$here/$file" 1<"$envelope" 2>"$err"
  status=$?

  unpacked=""
  for dir in "$work"/*; do
    [ -d "$dir" ] || continue
    for f in "$dir"/*; do
      name=${f##*/}
      case $name in msg.*|addr.*) continue ;; esac
      [ -e "$f" ] || [ -L "$f" ] || continue
      unpacked="$unpacked${unpacked:+, }$name"
    done
    rm -rf "$dir"
  done
  echo "   ripmime unpacked: ${unpacked:-nothing}"

  case $status in
    0)
      n=$(find "$queue" -mindepth 1 -maxdepth 1 | wc -l)
      if [ "$n" -gt "$before" ]; then
        filed=$queue/$n
        size=$(wc -c <"$filed/message")
        if cmp -s "$here/$file" "$filed/message"; then same="byte for byte as sent"; else same="BUT CHANGED"; fi
        echo "   QUEUED: no forbidden attachment; handed on to qmail-queue, exit status 0"
        echo "   filed as $filed/message ($size bytes, $same)"
        echo "   with its envelope: $(tr '\0' '\n' <"$filed/envelope" |
          sed -n 's/^F\(.*\)/sender \1/p; s/^T\(.*\)/recipient \1/p' | paste -s -d ' ' | sed 's/ recipient/, recipient/g')"
      else
        echo "   exit status 0, but nothing reached the queue folder"
      fi
      outcome="queued"
      ;;
    31)
      echo "   REFUSED: forbidden attachment; exit status 31, a permanent refusal:"
      echo "   the sending server is told no and does not try again."
      echo "   Nothing reached qmail-queue. The one line the scanner logged:"
      sed 's/^/     /' "$err"
      echo "   read as quelmar:[caller's pid]:kind:elapsed:attachment:client:sender:recipients"
      outcome="refused"
      ;;
    71)
      echo "   DEFERRED: exit status 71, a temporary refusal; the sender retries later."
      sed 's/^/     /' "$err"
      outcome="deferred"
      ;;
    *)
      echo "   exit status $status"
      sed 's/^/     /' "$err"
      outcome="other"
      ;;
  esac
  shown=""
  [ "$status" = 31 ] && shown=$(sed -n 's/^quelmar:\[[0-9]*\]:ATTACH:[0-9.]*s:\(.*\):[^:]*:[^:]*:[^:]*$/\1/p' "$err")
  summary="$summary$(printf '  %-20s %-9s exit %-4s %s' "$file" "$outcome" "$status" "$shown")
"
  rm -f "$envelope" "$err"
}

run_sample lunch.eml "plain text, no attachment" \
  203.0.113.10 alice@example.net bob@example.org
run_sample invoice-exe.eml "a text part and a program attached as Invoice.EXE" \
  198.51.100.66 billing@example.net accounts@example.org
run_sample invoice-zip.eml "the same kind of program, packed in Invoice.zip, which ripmime does not open" \
  198.51.100.66 billing@example.net accounts@example.org
run_sample report-pdf.eml "a text part and a harmless Q4-Report.pdf" \
  203.0.113.20 finance@example.net board@example.org cfo@example.org
run_sample greetings-scr.eml "a screen saver whose name is encoded (RFC 2047) to hide its .SCR ending" \
  192.0.2.77 anna.berger@example.net office@example.org

echo
rule
echo "Summary"
printf '%s' "$summary" | sed 's/ *$//'
echo
echo "Queued messages are in $queue/."
left=$(find "$work" -mindepth 1 -maxdepth 1 | wc -l)
echo "Work directories left in $work: $left."

echo
rule
echo "quelmar-check: the same examination over mail that is already stored"
echo "(nothing reaches qmail-queue, nothing is logged; work directories in a"
echo "private directory under TMPDIR, removed at the end)"
echo
mkdir -p "$root/tmp" "$root/demo-mail"
# The five samples once more, two of them also as an mbox file, the way a
# mail client keeps a folder.
for f in lunch.eml invoice-exe.eml; do
  printf 'From sender@example.net Mon Dec  7 09:15:00 2026\n'
  cat "$here/$f"
  echo
done >"$root/demo-mail/folder.mbox"
cd "$here" || exit 1
echo "\$ quelmar-check -j 1 *.eml $root/demo-mail/folder.mbox"
TMPDIR=$root/tmp "$checker" -j 1 ./*.eml "$root/demo-mail/folder.mbox" 2>&1 | sed 's/^/  /'
echo
echo "Trying a change before it goes live: the same samples against a list that"
echo "also forbids .pdf (--list), one JSON object per message:"
printf '.exe\n.scr\n.pdf\n' >"$root/demo-mail/qlattach.new"
echo "\$ quelmar-check -j 1 --json --list qlattach.new report-pdf.eml lunch.eml"
TMPDIR=$root/tmp "$checker" -j 1 --json --list "$root/demo-mail/qlattach.new" report-pdf.eml lunch.eml 2>&1 |
  sed 's/^/  /'
rm -rf "$root/demo-mail"
echo
echo "Private work directories left in $root/tmp: $(find "$root/tmp" -mindepth 1 -maxdepth 1 | wc -l)."
