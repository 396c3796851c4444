#!/usr/bin/env python3
"""Every real message of the shared corpus through the sandbox scanner.

The list holds every ending that the corpus's attachment and member names
use, so a message must be refused exactly when a name a reader shows for it
(names.jsonl: Python's email package, zipfile, tarfile, gzip) ends in one of
them, and queued otherwise. No message may be deferred: these are harmless
messages, and a 71 on one of them is a message held for days.

Differences that are the scanner's reading being the sounder one (a name a
client shows that Python does not) are listed in KNOWN_WIDER with the reason;
a message listed there must still be refused, so a stale entry fails too.

usage: corpus_test.py SCANNER STANDIN SANDBOX_ROOT CORPUS_DIR [-v]
Exits 77 (skipped) when the corpus is not there.
"""
import json
import os
import re
import shutil
import subprocess
import sys

# Messages the scanner refuses although names.jsonl gives no listed name for
# them, each with what a client shows there that Python's reading misses.
KNOWN_WIDER = {
    "enmime/bad-header-wrap.raw.eml":
        "a parameter line wrapped without its leading blank; ripmime and lenient clients read it",
    "mail-gem/attachment_emails__attachment_content_location.eml.txt":
        "the part is named only by Content-Location",
    "mail-gem/error_emails__missing_content_disposition.eml.txt":
        "the part is named only by Content-Location",
    "mail-gem/mime_emails__raw_email4.eml.txt":
        "the part is named only by Content-Location",
    "mailcore/jwz_73.eml": "the image part is named only by Content-Location",
    "mailcore/jwz_74.eml": "the image part is named only by Content-Location",
    "mailcore/jwz_79.eml": "the image part is named only by Content-Location",
    "mailcore/jwz_80.eml": "the image part is named only by Content-Location",
    "mailcore/jwz_81.eml": "the image part is named only by Content-Location",
    "mailcore/jwz_82.eml": "the image part is named only by Content-Location",
    "mailcore/jwz_24.eml":
        "a uuencode begin line in a part whose transfer encoding is x-uue, which clients decode",
    "mailcore/jwz_25.eml":
        "a uuencode begin line in a part whose transfer encoding is x-uue, which clients decode",
    "mimekit/00000020.ntx.eml": "a yEnc block (=ybegin ... name=), which yEnc-reading clients show as an attachment",
    "mimekit/00000021.ntx.eml": "a yEnc block (=ybegin ... name=), which yEnc-reading clients show as an attachment",
    "mimekit/simple.msg": "a yEnc block (=ybegin ... name=), which yEnc-reading clients show as an attachment",
    "mailcore/jwz_5.eml":
        "a forwarded message whose header block starts with a line that is no field; "
        "lenient clients read on past it",
    "php-mime-parser/issue126.eml":
        "a second Content-Type field (multipart) after a first (text/plain); ripmime takes the later",
    "stalwart/malformed_017.eml":
        "a multipart boundary after a missing ';', and a disposition without a type",
}

ENDING = re.compile(r"\.([a-z0-9]{1,12})$")


def saved(name):
    # As Windows saves a name: trailing dots and blanks are dropped.
    return name.lower().rstrip(". ")


def endings(entries):
    found = set()
    for e in entries:
        for n in e["declared"] + e["members"]:
            m = ENDING.search(saved(n.rsplit("/", 1)[-1]))
            if m:
                found.add("." + m.group(1))
    return sorted(found)


def expected_refused(entry, listed):
    for n in entry["declared"] + entry["members"]:
        s = saved(n)
        if any(s.endswith(x) for x in listed):
            return True
    return False


def reset(root, standin, expander):
    for top in ("var", "usr", "standin"):
        shutil.rmtree(os.path.join(root, top), ignore_errors=True)
    home = os.path.join(root, "var/qmail")
    for d in ("quelmar", "control", "bin"):
        os.makedirs(os.path.join(home, d), exist_ok=True)
    os.makedirs(os.path.join(root, "usr/bin"), exist_ok=True)
    os.makedirs(os.path.join(root, "standin"), exist_ok=True)
    shutil.copy(standin, os.path.join(home, "bin/qmail-queue"))
    os.chmod(os.path.join(home, "bin/qmail-queue"), 0o755)
    os.symlink(expander, os.path.join(home, "bin/quelmar-expand"))
    for prog in ("ripmime", "bsdtar", "tnef", "7zz", "pdfdetach"):
        real = shutil.which(prog, path="/usr/bin")
        if real:
            os.symlink(real, os.path.join(root, "usr/bin", prog))
    return home


def run(scanner, root, path):
    env = {"PATH": "/usr/bin:/bin", "STANDIN_DIR": os.path.join(root, "standin"),
           "QUELMAR_DEBUG": "1"}
    envelope = b"Fa@example.org\0Tb@example.net\0\0"
    r_env, w_env = os.pipe()
    os.write(w_env, envelope)
    os.close(w_env)
    with open(path, "rb") as msg:
        p = subprocess.run([scanner], stdin=msg, stdout=r_env, stderr=subprocess.PIPE,
                           env=env, timeout=300)
    os.close(r_env)
    return p.returncode, p.stderr.decode("utf-8", "replace")


def main():
    args = [a for a in sys.argv[1:] if a != "-v"]
    verbose = "-v" in sys.argv[1:]
    scanner, standin, expander, root, corpus = (os.path.abspath(a) for a in args)
    names = os.path.join(corpus, "names.jsonl")
    if not os.path.exists(names):
        print("corpus: %s not found, skipped" % names)
        return 77
    with open(names, encoding="utf-8") as f:
        entries = [json.loads(line) for line in f]
    listed = endings(entries)
    home = reset(root, standin, expander)
    with open(os.path.join(home, "control/qlattach"), "w") as f:
        f.write("".join(x + "\n" for x in listed))

    misses, false_refusals, deferred, stale = [], [], [], []
    refused_count = 0
    for e in entries:
        status, err = run(scanner, root, os.path.join(corpus, e["file"]))
        want = expected_refused(e, listed)
        wider = e["file"] in KNOWN_WIDER
        if status == 31:
            refused_count += 1
            if not want and not wider:
                record = [l for l in err.splitlines() if ":ATTACH:" in l]
                false_refusals.append("%s: %s" % (e["file"], record[-1] if record else err.strip()))
        elif status == 0:
            if want:
                misses.append("%s: %s" % (e["file"], e["declared"] + e["members"]))
            elif wider:
                stale.append(e["file"])
        else:
            deferred.append("%s: status %d: %s" % (e["file"], status, err.strip()[-300:]))
        if verbose:
            print("%s %d" % (e["file"], status))

    for title, rows in (("missed (a listed name passed)", misses),
                        ("refused without a listed name", false_refusals),
                        ("deferred", deferred),
                        ("listed as wider but queued", stale)):
        for r in rows:
            print("%s: %s" % (title, r))
    print("corpus: %d messages, %d endings listed, %d refused; %d missed, %d false refusals, "
          "%d deferred, %d stale" % (len(entries), len(listed), refused_count, len(misses),
                                      len(false_refusals), len(deferred), len(stale)))
    return 1 if misses or false_refusals or deferred or stale else 0


if __name__ == "__main__":
    sys.exit(main())
