// Archive members, seen from outside: the sandbox scanner run on messages
// whose attachments are archives and TNEF containers made here with bsdtar
// itself (and a TNEF writer below), listed by Debian's bsdtar and tnef; and
// on stand-in listers for the ways listing goes wrong.
#include "tests/documents.h"
#include "tests/e2e/harness.h"
#include "tests/mime_encode.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using namespace harness;
using namespace std::string_literals;

namespace {

using test_doc::le;
using test_doc::winmail;

const std::string default_list = ".exe\n.scr\n.pif\n.bat\n.com\n.vbs\n";

std::string packed(const std::vector<std::string>& files, const std::string& options)
{
  return bsdtar_packed(files, options);
}

// A file made by a shell command run in a directory of its own, which
// writes it as "out": Python's zipfile and tarfile, genisoimage, the FAT and
// NTFS tools, bsdtar.
std::string made(const std::string& command)
{
  std::string dir = (fs::temp_directory_path() / "container_e2e.XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return "<mkdtemp failed>";
  const std::string said = sh("cd " + quote(dir) + " && { " + command + "; } 2>&1");
  std::string bytes = fs::exists(dir + "/out") && said.find("<exit") == std::string::npos ? read_file(dir + "/out")
                                                                                          : "<failed: " + said + ">";
  fs::remove_all(dir);
  return bytes;
}

std::string python(const std::string& script) { return made("/usr/bin/python3 -c " + quote(script)); }

// An ARJ archive of these files (each holding "MZ" and its name), as
// Debian's arj writes it.
std::string arj(const std::vector<std::string>& files)
{
  std::string command = "true";
  std::string names;
  for (const std::string& f : files) {
    command += " && echo MZ " + quote(f) + " > " + quote(f);
    names += " " + quote(f);
  }
  return made(command + " && /usr/bin/arj a -y x.arj" + names + " >/dev/null && mv x.arj out");
}

// A file of programs' bytes compressed by Debian's mscompress, which stores
// no last character.
std::string mscompressed()
{
  return made("printf 'MZ this program does nothing' > a && /usr/bin/mscompress a && mv a_ out");
}

// SZDD storing last, byte by byte: the data is two runs of eight literal
// bytes, each behind its flag byte.
std::string szdd(char last)
{
  return "SZDD\x88\xf0\x27\x33\x41"s + std::string(1, last) + le(16, 4) + "\xffMZ prog.\xffram only"s;
}

// KWAJ stored (method 0) with the name and extension fields.
std::string kwaj(const std::string& stem, const std::string& ext)
{
  const std::string fields = stem + '\0' + ext + '\0';
  return "KWAJ\x88\xf0\x27\xd1"s + le(0, 2) + le(static_cast<std::uint32_t>(14 + fields.size()), 2) + le(0x18, 2) +
         fields + "MZ";
}

// The name 7zz lists for these bytes saved under name.
std::string sevenzip_names(const std::string& bytes, const std::string& name)
{
  std::string dir = (fs::temp_directory_path() / "carriers_7zz.XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return "<mkdtemp failed>";
  write_file(dir + "/" + name, bytes);
  const std::string listed = sh("cd " + quote(dir) + " && /usr/bin/7zz l -ba -slt " + quote(name) + " | grep '^Path'");
  fs::remove_all(dir);
  return listed;
}

// A zip holding (name, bytes) stored, or deflated.
std::string zip_of(const std::string& name, const std::string& bytes, bool deflated)
{
  std::string dir = (fs::temp_directory_path() / "carriers_zip.XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return "<mkdtemp failed>";
  write_file(dir + "/member", bytes);
  const std::string bytes_out =
      made("/usr/bin/python3 -c " + quote("import zipfile\n"
                                          "with zipfile.ZipFile('out', 'w', zipfile.ZIP_" +
                                          std::string(deflated ? "DEFLATED" : "STORED") + ") as z: z.write('" + dir +
                                          "/member', '" + name + "')\n"));
  fs::remove_all(dir);
  return bytes_out;
}

// A WinRAR self-extractor's shape: a program's start of 64 KiB, then a
// rar 5 holding one stored file, built field by field (no Debian tool
// writes rar): each header its CRC-32, its size and its fields as vints.
std::string rar5_self_extractor(const std::string& member)
{
  return python("import zlib\n"
                "def v(n):\n"
                "  o = b''\n"
                "  while n > 127: o += bytes([n & 127 | 128]); n >>= 7\n"
                "  return o + bytes([n])\n"
                "def block(*fields):\n"
                "  body = b''.join(fields); size = v(len(body))\n"
                "  return zlib.crc32(size + body).to_bytes(4, 'little') + size + body\n"
                "data = b'MZ' + bytes(200); name = '" +
                member +
                "'.encode()\n"
                "file = block(v(2), v(2), v(len(data)), v(4), v(len(data)), v(0x20),\n"
                "             zlib.crc32(data).to_bytes(4, 'little'), v(0), v(0), v(len(name)), name)\n"
                "rar = b'Rar!\\x1a\\x07\\x01\\x00' + block(v(1), v(0), v(0)) + file + data + block(v(5), v(0), "
                "v(0))\n"
                "open('out', 'wb').write(b'MZ' + bytes(0x10000 - 2) + rar)\n");
}

// A 7-Zip self-extractor's shape: a program's start of 0x27000 bytes, the
// 7z that 7zz made behind it.
std::string self_extractor(const std::string& member)
{
  return made("echo MZ > " + quote(member) + " && /usr/bin/7zz a -bso0 -bsp0 x.7z " + quote(member) +
              " && /usr/bin/python3 -c " +
              quote("open('out', 'wb').write(b'MZ' + bytes(0x27000 - 2) + open('x.7z', 'rb').read())"));
}

// A zip of (name, content) pairs written by zipfile, then bytes replaced:
// each (from, to, count) replaces the first count occurrences.
std::string zip_patched(const std::string& names, const std::string& patches)
{
  return python("import zipfile\n"
                "z = zipfile.ZipFile('out', 'w')\n"
                "for n in " +
                names +
                ": z.writestr(n, 'x')\n"
                "z.close()\n"
                "b = open('out', 'rb').read()\n"
                "for f, t, c in " +
                patches +
                ": b = b.replace(f, t, c)\n"
                "open('out', 'wb').write(b)\n");
}

std::string iso(const std::string& files, const std::string& patches, const std::string& options = "-J -R")
{
  return made("mkdir t && for f in " + files + "; do echo x > t/$f; done && genisoimage -quiet " + options +
              " -o image t && /usr/bin/python3 -c " +
              quote("b = open('image', 'rb').read()\n"
                    "for f, t in " +
                    patches +
                    ": b = b.replace(f, t)\n"
                    "open('out', 'wb').write(b)\n"));
}

std::string fat_image(const std::string& name)
{
  return made("/usr/sbin/mkfs.vfat -C out 1440 >/dev/null && echo MZ > f && MTOOLS_SKIP_CHECK=1 mcopy -i out f ::" +
              name);
}

// Zips made by zipfile from a nested list, so that containers can hold
// containers: z([...]) stores its members as they are, zd([...]) deflates
// them; a member is (name, bytes), the bytes a str or another z(...).
std::string nested_zip(const std::string& expression)
{
  return python("import zipfile, io\n"
                "def zm(members, method):\n"
                "  b = io.BytesIO()\n"
                "  with zipfile.ZipFile(b, 'w', method) as f:\n"
                "    for n, d in members: f.writestr(n, d)\n"
                "  return b.getvalue()\n"
                "def z(members): return zm(members, zipfile.ZIP_STORED)\n"
                "def zd(members): return zm(members, zipfile.ZIP_DEFLATED)\n"
                "open('out', 'wb').write(" +
                expression + ")\n");
}

// Each case of a table starts from a fresh sandbox with the default list.
class ScannerArchive : public scanner_fixture {
protected:
  void SetUp() override { fresh(); }
  static void fresh()
  {
    reset_sandbox();
    write_attach_list(default_list);
  }
};

TEST_F(ScannerArchive, ForbiddenMembersRefuseWithArchiveSlashMember)
{
  struct Case {
    const char* name;
    std::string message;
    std::string shown;
  };
  const Case cases[] = {
      {"zip", message_with_file("Invoice.zip", packed({"notes.txt", "Invoice_2026.EXE"}, "--format zip")),
       "invoice.zip/invoice_2026.exe"},
      {"member in a subfolder", message_with_file("docs.zip", packed({"a/b/setup.scr"}, "--format zip")),
       "docs.zip/a/b/setup.scr"},
      {"zip named .pdf", message_with_file("Statement.pdf", packed({"statement.pdf.exe"}, "--format zip")),
       "statement.pdf/statement.pdf.exe"},
      {"zip behind a prefix", message_with_file("x.zip", "junk" + packed({"run.bat"}, "--format zip")),
       "x.zip/run.bat"},
      {"zip with encrypted contents, readable names",
       message_with_file("locked.zip", packed({"tool.com"}, "--format zip --options zip:encryption=zipcrypt "
                                                            "--passphrase secret")),
       "locked.zip/tool.com"},
      {"tar.gz", message_with_file("backup.tar.gz", packed({"readme.txt", "install.vbs"}, "-z --format ustar")),
       "backup.tar.gz/install.vbs"},
      {"7z", message_with_file("a.7z", packed({"b.pif"}, "--format 7zip")), "a.7z/b.pif"},
      {"7z with encrypted contents, readable names",
       message_with_file("locked.7z", made("echo MZ > Tool.COM && /usr/bin/7zz a -bso0 -bsp0 -psecret x.7z Tool.COM && "
                                           "mv x.7z out")),
       "locked.7z/tool.com"},
      {"ISO image", message_with_file("disk.img", packed({"autorun.inf", "setup.exe"}, "--format iso9660")),
       "disk.img/setup.exe"},
      {"winmail.dat holding a program",
       message_with_file("winmail.dat", winmail({"letter.doc", "tnef.exe"}), "application/ms-tnef"),
       "winmail.dat/tnef.exe"},
      {"7z behind a self-extractor's start", message_with_file("setup.7z", self_extractor("Invoice.exe")),
       "setup.7z/invoice.exe"},
      {"self-extractor named otherwise", message_with_file("Statement.pdf", self_extractor("run.bat")),
       "statement.pdf/run.bat"},
      {"rar behind a self-extractor's start", message_with_file("setup.rar", rar5_self_extractor("Invoice.exe")),
       "setup.rar/invoice.exe"},
      {"zip stored in a zip",
       message_with_file("outer.zip", nested_zip("z([('notes.txt', 'x'), ('inner.zip', z([('readme.txt', 'x'), "
                                                 "('Setup.EXE', 'MZ')]))])")),
       "outer.zip/inner.zip/setup.exe"},
      {"zip stored in a zip under another name",
       message_with_file("outer.zip", nested_zip("z([('invoice.dat', z([('a/run.bat', 'x')]))])")),
       "outer.zip/invoice.dat/a/run.bat"},
      {"ISO stored in a zip",
       message_with_file("outer.zip",
                         made("mkdir t && echo MZ > t/setup.exe && genisoimage -quiet -J -R -o disk.iso t && "
                              "/usr/bin/python3 -c " +
                              quote("import zipfile\n"
                                    "with zipfile.ZipFile('out', 'w') as z: z.write('disk.iso')\n"))),
       "outer.zip/disk.iso/setup.exe"},
      // Far enough from the tar's end that the zip is not also read as the
      // tar's own (a zip behind a prefix).
      {"zip stored in a tar",
       message_with_file("outer.tar",
                         python("import tarfile, zipfile, io\n"
                                "b = io.BytesIO()\n"
                                "with zipfile.ZipFile(b, 'w') as z: z.writestr('tool.pif', 'x')\n"
                                "i = tarfile.TarInfo('docs/inner.zip'); i.size = len(b.getvalue())\n"
                                "p = tarfile.TarInfo('pad.bin'); p.size = 70000\n"
                                "with tarfile.open('out', 'w') as t:\n"
                                "  t.addfile(i, io.BytesIO(b.getvalue())); t.addfile(p, io.BytesIO(bytes(70000)))\n")),
       "outer.tar/docs/inner.zip/tool.pif"},
      {"zip in a zip in a zip, a forbidden name in the middle one",
       message_with_file("outer.zip", nested_zip("z([('mid.zip', z([('deep.zip', z([('c.txt', 'x')])), "
                                                 "('run.vbs', 'x')]))])")),
       "outer.zip/mid.zip/run.vbs"},
      {"ARJ", message_with_file("files.arj", arj({"notes.txt", "invoice.exe"})), "files.arj/invoice.exe"},
      {"ARJ named as a document", message_with_file("Statement.pdf", arj({"invoice.exe"})),
       "statement.pdf/invoice.exe"},
      // 7zz lists the member it read, then fails.
      {"ARJ cut after its first member",
       message_with_file("files.arj", arj({"invoice.exe", "notes.txt"}).substr(0, 135)), "files.arj/invoice.exe"},
      {"SZDD by mscompress, no character stored", message_with_file("invoice.ex_", mscompressed()),
       "invoice.ex_/invoice.exe"},
      {"SZDD storing its last character", message_with_file("Invoice.EX_", szdd('e')), "invoice.ex_/invoice.exe"},
      {"SZDD named with a suffix", message_with_file("invoice.exe.szdd", szdd('x')), "invoice.exe.szdd/invoice.exe"},
      {"SZDD whose size field lies", message_with_file("invoice.ex_", szdd('e').replace(10, 4, le(0xffffffff, 4))),
       "invoice.ex_/invoice.exe"},
      {"KWAJ storing its name", message_with_file("setup.da_", kwaj("invoice", "exe")), "setup.da_/invoice.exe"},
      {"SZDD stored in a zip", message_with_file("files.zip", zip_of("invoice.ex_", szdd('e'), false)),
       "files.zip/invoice.ex_/invoice.exe"},
      // tnef prints an attachment once the next one starts, and fails on
      // bytes after the last attribute.
      {"winmail.dat with bytes after its last attribute",
       message_with_file("winmail.dat", winmail({"invoice.exe", "letter.doc"}) + "\x02", "application/ms-tnef"),
       "winmail.dat/invoice.exe"},
  };
  // A name that can be read refuses with its own record also where the
  // container is opaque for what else it holds and opaque ones are refused.
  for (const Case& c : cases) {
    ASSERT_EQ(c.message.find("<failed"), std::string::npos) << c.message.substr(c.message.find("<failed"), 400);
    for (const char* policy : {"pass", "refuse"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + policy);
      fresh();
      run_result r = run_scanner(basic_run(c.message, standard_envelope(), {{"QUELMAR_OPAQUE", policy}}));
      EXPECT_TRUE(refused_as(r, c.shown));
      EXPECT_TRUE(work_root_entries().empty());
    }
  }
}

TEST_F(ScannerArchive, HarmlessArchivesReachTheQueue)
{
  // Made the way an Office program stores a document: a zip of XML parts.
  const std::string docx =
      packed({"[Content_Types].xml", "_rels/.rels", "word/document.xml", "docProps/core.xml"}, "--format zip");
  std::string damaged = "PK\x03\x04";
  for (int i = 0; i < 200; ++i) damaged += static_cast<char>(i * 37 + 11);
  struct Case {
    const char* name;
    std::string message;
    std::string level1; // the line between "starting" and "done", if any
  };
  const Case cases[] = {
      {"Office document", message_with_file("Report.docx", docx),
       "Report.docx is a document (OOXML/XPS): only its embedded objects are compared"},
      {"zip of pictures", message_with_file("photos.zip", packed({"a.jpg", "b/c.png"}, "--format zip")), ""},
      {"self-extractor of a text", message_with_file("setup.7z", self_extractor("notes.txt")), ""},
      {"winmail.dat holding a document", message_with_file("winmail.dat", winmail({"report.pdf"})), ""},
      {"member named like an ending without its dot", message_with_file("x.zip", packed({"exe"}, "--format zip")), ""},
      {"damaged zip", message_with_file("broken.zip", damaged), "cannot list archive broken.zip: opaque, passed"},
      // Read whole by the expander, at every level: nothing opaque.
      {"member named as a zip that is none",
       message_with_file("outer.zip", packed({"notes.txt", "inner.ZIP"}, "--format zip")), ""},
      {"tar.gz holding a 7z", message_with_file("b.tgz", packed({"a/setup.7z"}, "-z --format ustar")), ""},
      {"zip in a zip in a zip",
       message_with_file("outer.zip", nested_zip("z([('a.txt', 'x'), ('mid.zip', z([('b.txt', 'x'), "
                                                 "('deep.zip', z([('c.txt', 'x')]))]))])")),
       ""},
      {"zip in a zip in a zip, the deepest named as no container",
       message_with_file("outer.zip", nested_zip("z([('mid.zip', z([('deep.dat', z([('c.txt', 'x')]))]))])")), ""},
      {"zip deflated in a zip",
       message_with_file("outer.zip", nested_zip("zd([('a.txt', 'x'), ('inner.zip', z([('b.txt', 'x')]))])")), ""},
      {"zip stored in a zip, harmless inside",
       message_with_file("outer.zip",
                         nested_zip("z([('a.txt', 'x'), ('inner.zip', z([('b.txt', 'x'), ('c/d.pdf', 'x')]))])")),
       ""},
      // Read once: reading it for each member would spend the byte budget
      // many times over and make the zip opaque.
      {"thousands of members at one stored zip of 100 KB",
       message_with_file("outer.zip",
                         python("import zipfile, io, struct\n"
                                "b = io.BytesIO()\n"
                                "with zipfile.ZipFile(b, 'w') as z:\n"
                                "  z.writestr('pad.bin', bytes(100000)); z.writestr('b.txt', 'x')\n"
                                "with zipfile.ZipFile('one', 'w') as z: z.writestr('inner.zip', b.getvalue())\n"
                                "o = open('one', 'rb').read()\n"
                                "end = o.rindex(b'PK\\x05\\x06'); cd = o.rindex(b'PK\\x01\\x02', 0, end)\n"
                                "n = 5000; central = o[cd:end] * n\n"
                                "tail = b'PK\\x05\\x06' + struct.pack('<HHHHIIH', 0, 0, n, n, len(central), cd, 0)\n"
                                "open('out', 'wb').write(o[:cd] + central + tail)\n")),
       ""},
      {"ARJ", message_with_file("files.arj", arj({"notes.txt", "invoice.txt"})), ""},
      {"SZDD by mscompress", message_with_file("invoice.tx_", mscompressed()), ""},
      {"SZDD storing its last character", message_with_file("invoice.tx_", szdd('t')), ""},
      {"KWAJ storing its name", message_with_file("setup.ex", kwaj("invoice", "txt")), ""},
      {"SZDD stored in a zip", message_with_file("files.zip", zip_of("invoice.tx_", szdd('t'), false)), ""},
      {"text starting with ARJ's id", message_with_file("notes.txt", "\x60\xea and then plain text\n"), ""},
      // 7-Zip cannot open it either: a file like any other.
      {"ARJ cut inside its main header", message_with_file("files.arj", arj({"invoice.exe"}).substr(0, 30)), ""},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.message.find("<failed"), std::string::npos) << c.message.substr(c.message.find("<failed"), 400);
    // Nothing opaque: the setting for opaque containers changes nothing.
    const bool opaque = c.level1.find(": opaque") != std::string::npos;
    for (const char* policy : {"pass", "refuse"}) {
      if (opaque && std::string(policy) == "refuse") continue;
      SCOPED_TRACE(std::string(c.name) + ", " + policy);
      fresh();
      run_result r =
          run_scanner(basic_run(c.message, standard_envelope(), {{"QUELMAR_DEBUG", "1"}, {"QUELMAR_OPAQUE", policy}}));
      std::vector<std::string> middle;
      if (!c.level1.empty()) middle.push_back(c.level1);
      EXPECT_TRUE(queued_unchanged(r, c.message,
                                   started_lines(started_work_dir(r.err), middle, {"done, execing qmail-queue"})));
    }
  }
}

TEST_F(ScannerArchive, SettingSwitchesTheCheckOffOnlyWhenExactlyZero)
{
  const std::string message = message_with_file("invoice.zip", packed({"invoice.exe"}, "--format zip"));
  const std::pair<std::string, int> cases[] = {{"0", 0}, {"00", 31}, {"", 31}, {"no", 31}};
  for (const auto& [value, status] : cases) {
    SCOPED_TRACE("QUELMAR_ARCHIVES=" + value);
    fresh();
    run_result r = run_scanner(basic_run(message, standard_envelope(), {{"QUELMAR_ARCHIVES", value}}));
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(load_record().ran, status == 0);
  }
}

TEST_F(ScannerArchive, MembersComparedAtLevelThree)
{
  write_attach_list(".scr\n.exe\n");
  const std::string message = message_with_file("a.zip", packed({"Read\x01me.txt", "b.EXE"}, "--format zip"));
  run_result r = run_scanner(basic_run(message, standard_envelope(), {{"QUELMAR_DEBUG", "3"}}));
  EXPECT_EQ(r.status, 31);
  for (const char* text :
       {"checking archive member a.zip/read?me.txt against .scr",
        "checking archive member a.zip/read?me.txt against .exe", "checking archive member a.zip/b.exe against .scr",
        "checking archive member a.zip/b.exe against .exe"})
    EXPECT_NE(r.err.find(line(text)), std::string::npos) << text;
  EXPECT_NE(r.err.find(":ATTACH:"), std::string::npos);
}

// A lister that cannot be run, is killed from outside or outlasts the
// message's limit is our own fault: the message is deferred, never passed
// unlisted.
TEST_F(ScannerArchive, ListerFaultsDefer)
{
  // Zip, tar and ISO 9660 are read in-process: a compressed tar goes to the expander.
  const std::string tgz = message_with_file("a.tgz", packed({"a.txt"}, "-z"));
  const std::string vhdx = message_with_file("disk.vhdx", "vhdxfile" + std::string(4096, '\0'));
  const std::string tnef = message_with_file("winmail.dat", winmail({"a.txt"}));
  struct Case {
    const char* name;
    std::string message;
    std::string lister; // the sandbox path replaced
    const char* body;   // a script in its place; nullptr: a file that cannot be run; "": nothing
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"expander missing", tgz, expand_path(), "", {"quelmar-expand error"}},
      {"expander not executable", tgz, expand_path(), nullptr, {"quelmar-expand error"}},
      {"tnef missing", tnef, tnef_path(), "", {"tnef error"}},
      {"7zz missing", vhdx, sevenzip_path(), "", {"7zz error"}},
      {"7zz killed", vhdx, sevenzip_path(), "kill -9 $$\n", {"7zz error"}},
      {"expander killed", tgz, expand_path(), "kill -9 $$\n", {"quelmar-expand error"}},
      {"expander terminated", tgz, expand_path(), "kill -TERM $$\n", {"quelmar-expand error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    if (c.body == nullptr) {
      fs::remove(c.lister);
      write_file(c.lister, "#!/bin/sh\n", 0644);
    } else if (*c.body == '\0') {
      fs::remove(c.lister);
    } else {
      install_script(c.lister, c.body);
    }
    run_options o = level1_run(c.message);
    o.env.emplace_back("QUELMAR_UNPACK_TIMEOUT", "1");
    run_result r = run_scanner(o);
    EXPECT_EQ(r.status, 71);
    std::vector<std::string> want = c.lines;
    want.push_back(exit_line(71));
    EXPECT_EQ(r.err, started_lines(started_work_dir(r.err), want));
    EXPECT_FALSE(load_record().ran);
    EXPECT_TRUE(work_root_entries().empty());
  }
}

// Nothing that is not an archive starts a lister: with all of them missing, a
// message with a pdf and one without attachment still pass.
TEST_F(ScannerArchive, NoListerForOtherFiles)
{
  fs::remove(expand_path());
  fs::remove(tnef_path());
  fs::remove(sevenzip_path());
  run_result r = run_scanner(basic_run(message_with_file("report.pdf", "%PDF-1.4\n" + std::string(3000, 'p'))));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(load_record().ran);
}

// Containers whose content the scanner cannot see, each with the real
// lister or a stand-in for the ways a lister goes wrong on its input: they
// pass with a line by default and are refused with QUELMAR_OPAQUE=refuse,
// never deferred.
TEST_F(ScannerArchive, OpaqueContainersPassOrAreRefused)
{
  // tnef asserts on a TNEF signature followed by other bytes.
  const std::string crafted_tnef = std::string("\x78\x9f\x3e\x22\x00\x00", 6) + "not TNEF at all, only text";
  // 7-Zip with its header encrypted: not even the names can be read.
  std::string dir = (fs::temp_directory_path() / "opaque_e2e.XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  write_file(dir + "/tool.exe", "MZ");
  EXPECT_EQ(sh("cd " + quote(dir) + " && /usr/bin/7zz a -bso0 -bsp0 -psecret -mhe=on names.7z tool.exe"), "");
  const std::string hidden_names = read_file(dir + "/names.7z");
  fs::remove_all(dir);
  // Zip directories are read in-process: the stand-in listers get a tgz.
  const std::string tgz = packed({"a.txt"}, "-z");
  const std::string two_arj = arj({"invoice.exe", "notes.txt"});
  struct Case {
    const char* name;
    std::string message;
    const char* lister_body; // a stand-in bsdtar; nullptr: the real one
    std::string line;        // before ": opaque, passed" or ": opaque, refused"
    std::string record;
  };
  const Case cases[] = {
      {"TNEF that makes tnef abort", message_with_file("winmail.dat", crafted_tnef, "application/ms-tnef"), nullptr,
       "cannot list archive winmail.dat", "winmail.dat unlistable"},
      {"7z with encrypted names", message_with_file("files.7z", hidden_names), nullptr, "cannot list archive files.7z",
       "files.7z unlistable"},
      {"tar.bz2 of 2 GiB of zeros, a program behind them", message_with_file("zeros.tar.bz2", fixture("zeros.tar.bz2")),
       nullptr, "expansion budget spent in archive zeros.tar.bz2", "zeros.tar.bz2 over-budget"},
      // One stored member of 200 KB that a hundred directory entries each
      // give another size: ranges of 15 MB in all, past eight times the zip.
      {"zip whose entries point at overlapping ranges",
       message_with_file("spread.zip",
                         python("import zipfile, struct\n"
                                "with zipfile.ZipFile('one', 'w') as z: z.writestr('a.bin', bytes(200000))\n"
                                "o = open('one', 'rb').read()\n"
                                "end = o.rindex(b'PK\\x05\\x06'); cd = o.rindex(b'PK\\x01\\x02', 0, end)\n"
                                "e = o[cd:end]; n = 100; central = b''\n"
                                "for k in range(n): central += e[:20] + struct.pack('<I', 100000 + k * 1000) + e[24:]\n"
                                "tail = b'PK\\x05\\x06' + struct.pack('<HHHHIIH', 0, 0, n, n, len(central), cd, 0)\n"
                                "open('out', 'wb').write(o[:cd] + central + tail)\n")),
       nullptr, "output budget spent listing archive spread.zip", "spread.zip over-budget"},
      {"zip with an encrypted member",
       message_with_file("locked.zip", packed({"notes.txt"}, "--format zip --options zip:encryption=zipcrypt "
                                                             "--passphrase secret")),
       nullptr, "encrypted members in archive locked.zip", "locked.zip encrypted"},
      {"7z with an encrypted member, its name readable",
       message_with_file(
           "locked.7z",
           made("echo hi > notes.txt && /usr/bin/7zz a -bso0 -bsp0 -psecret x.7z notes.txt && mv x.7z out")),
       nullptr, "encrypted members in archive locked.7z", "locked.7z encrypted"},
      {"zip with an AES-encrypted member",
       message_with_file("locked.zip", packed({"notes.txt"}, "--format zip --options zip:encryption=aes256 "
                                                             "--passphrase secret")),
       nullptr, "encrypted members in archive locked.zip", "locked.zip encrypted"},
      {"lister that never ends", message_with_file("a.tgz", tgz), "exec /bin/sleep 30\n",
       "time budget spent listing archive a.tgz", "a.tgz over-budget"},
      {"lister that closes its output and goes on", message_with_file("a.tgz", tgz), "exec >&-\nexec /bin/sleep 30\n",
       "time budget spent listing archive a.tgz", "a.tgz over-budget"},
      {"lister that leaves a child holding its output", message_with_file("a.tgz", tgz), "/bin/sleep 30 &\nexit 0\n",
       "time budget spent listing archive a.tgz", "a.tgz over-budget"},
      {"lister exits 1", message_with_file("a.tgz", tgz), "exit 1\n", "cannot list archive a.tgz", "a.tgz unlistable"},
      {"lister aborts", message_with_file("a.tgz", tgz), "kill -ABRT $$\n", "cannot list archive a.tgz",
       "a.tgz unlistable"},
      {"lister crashes", message_with_file("a.tgz", tgz), "kill -SEGV $$\n", "cannot list archive a.tgz",
       "a.tgz unlistable"},
      // What libarchive does not read is opaque inside what it does,
      // whatever its name.
      {"ARJ deflated in a zip", message_with_file("files.zip", zip_of("inner.arj", two_arj, true)), nullptr,
       "cannot list archive files.zip/inner.arj", "files.zip/inner.arj unlistable"},
      {"ARJ stored in a zip under another name", message_with_file("files.zip", zip_of("inner.dat", two_arj, false)),
       nullptr, "cannot list archive files.zip/inner.dat", "files.zip/inner.dat unlistable"},
      {"SZDD deflated in a zip", message_with_file("files.zip", zip_of("invoice.ex_", szdd('e'), true)), nullptr,
       "cannot list archive files.zip/invoice.ex_", "files.zip/invoice.ex_ unlistable"},
      {"ARJ cut after its main header", message_with_file("files.arj", two_arj.substr(0, 60)), nullptr,
       "cannot list archive files.arj", "files.arj unlistable"},
      // tnef never prints the last attachment of a file it fails on.
      {"winmail.dat with bytes after its last attribute, the program last",
       message_with_file("winmail.dat", winmail({"letter.doc", "invoice.exe"}) + "\x02", "application/ms-tnef"),
       nullptr, "cannot list archive winmail.dat", "winmail.dat unlistable"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.message.find("<failed"), std::string::npos) << c.message.substr(c.message.find("<failed"), 400);
    for (const char* policy : {"pass", "refuse"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + policy);
      fresh();
      if (c.lister_body != nullptr) install_script(expand_path(), c.lister_body);
      run_options o = level1_run(c.message);
      o.env.emplace_back("QUELMAR_OPAQUE", policy);
      run_result r = run_scanner(o);
      const bool refuse = std::string(policy) == "refuse";
      const std::string work_dir = started_work_dir(r.err);
      if (refuse) {
        EXPECT_TRUE(refused_as(r, started_lines(work_dir, {c.line + ": opaque, refused"}), c.record));
      } else {
        EXPECT_TRUE(queued_unchanged(
            r, c.message, started_lines(work_dir, {c.line + ": opaque, passed"}, {"done, execing qmail-queue"})));
      }
      EXPECT_TRUE(work_root_entries().empty());
    }
  }
}

// However many bombs a message carries, it is judged after a few seconds:
// the first ones spend the shared budget, the others are opaque unlisted.
TEST_F(ScannerArchive, ManyBombsEndWithAVerdict)
{
  const std::string bomb = test_mime::base64(fixture("zeros.tar.bz2"));
  std::string message = "From: a@b.example\nTo: c@d.example\nSubject: bombs\nMIME-Version: 1.0\n"
                        "Content-Type: multipart/mixed; boundary=\"XX\"\n\n--XX\nContent-Type: text/plain\n\nhi\n";
  constexpr int bombs = 12;
  for (int i = 0; i < bombs; ++i)
    message += "--XX\nContent-Type: application/x-bzip2\nContent-Transfer-Encoding: base64\n"
               "Content-Disposition: attachment; filename=\"z" +
               std::to_string(i) + ".tar.bz2\"\n\n" + bomb + "\n";
  message += "--XX--\n";
  run_result r = run_scanner(level1_run(message));
  EXPECT_EQ(r.status, 0);
  std::size_t opaque_lines = 0;
  for (std::size_t at = r.err.find(": opaque, passed\n"); at != std::string::npos;
       at = r.err.find(": opaque, passed\n", at + 1))
    ++opaque_lines;
  EXPECT_EQ(opaque_lines, static_cast<std::size_t>(bombs)) << r.err;
  EXPECT_NE(r.err.find("expansion budget spent in archive z"), std::string::npos);
  EXPECT_TRUE(load_record().ran);
}

// The setting's words are exact; anything else is the default, said once.
TEST_F(ScannerArchive, OpaqueSettingEdgeValues)
{
  const std::string message = message_with_file("winmail.dat", std::string("\x78\x9f\x3e\x22\x00\x00", 6) + "text");
  const std::string invalid = "QUELMAR_OPAQUE is neither pass nor refuse: opaque archives pass";
  struct Case {
    const char* name;
    const char* value; // nullptr: unset
    int status;
    bool said_invalid;
  };
  const Case cases[] = {
      {"unset", nullptr, 0, false}, {"pass", "pass", 0, false},        {"refuse", "refuse", 31, false},
      {"empty", "", 0, true},       {"upper case", "REFUSE", 0, true}, {"trailing blank", "refuse ", 0, true},
      {"a prefix", "ref", 0, true}, {"a number", "1", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    run_options o = level1_run(message);
    if (c.value != nullptr) o.env.emplace_back("QUELMAR_OPAQUE", c.value);
    run_result r = run_scanner(o);
    EXPECT_EQ(r.status, c.status);
    const std::string work_dir = started_work_dir(r.err);
    std::vector<std::string> first;
    if (c.said_invalid) first.push_back(invalid);
    first.push_back(std::string("cannot list archive winmail.dat: opaque, ") + (c.status == 31 ? "refused" : "passed"));
    EXPECT_EQ(r.err.substr(0, started_lines(work_dir, first).size()), started_lines(work_dir, first));
    EXPECT_EQ(load_record().ran, c.status == 0);
  }
}

// The message's own limit is still ours: a lister stopped by it defers.
TEST_F(ScannerArchive, MessageLimitDuringListingDefers)
{
  install_ripmime_script("/bin/sleep 1.7\nexec /usr/bin/ripmime \"$@\"\n");
  install_script(expand_path(), "exec /bin/sleep 30\n");
  run_options o = level1_run(message_with_file("a.tgz", packed({"a.txt"}, "-z")));
  o.env.emplace_back("QUELMAR_UNPACK_TIMEOUT", "2");
  o.env.emplace_back("QUELMAR_OPAQUE", "refuse");
  run_result r = run_scanner(o);
  EXPECT_EQ(r.status, 71);
  EXPECT_EQ(r.err,
            started_lines(started_work_dir(r.err), {"unpacking time limit of 2 seconds reached, quelmar-expand stopped",
                                                    "quelmar-expand error", exit_line(71)}));
  EXPECT_FALSE(load_record().ran);
}

// A lister that could not start (its libraries do not map under an
// address-space limit, as many run scripts set one) has not said anything
// about the archive: our own fault, never "cannot list archive".
TEST_F(ScannerArchive, ListerThatCannotStartDefers)
{
#ifdef QUELMAR_SANITIZED
  GTEST_SKIP() << "the sanitizer runtime cannot start under an address-space limit";
#endif
  // The expander is linked statically and starts under such a limit; bsdtar,
  // which lists a xar, maps libarchive, libxml2 and ICU, and cannot.
  const std::string message = message_with_file("Invoice.pkg", packed({"Invoice.exe"}, "--format xar"));
  run_options o = level1_run(message);
  o.as_limit = 30L << 20;
  run_result r = run_scanner(o);
  EXPECT_EQ(r.status, 71);
  EXPECT_EQ(r.err, started_lines(started_work_dir(r.err), {"bsdtar error", exit_line(71)}));
  EXPECT_FALSE(load_record().ran);
  EXPECT_TRUE(work_root_entries().empty());
}

// One flipped bit of an attachment's checksum makes tnef list nothing and
// fail; the names themselves are intact and are what a client shows.
TEST_F(ScannerArchive, TnefChecksumErrorStillListsTheNames)
{
  std::string dat = winmail({"letter.doc", "tnef.exe"});
  dat[dat.size() - 1] = static_cast<char>(dat[dat.size() - 1] ^ 1); // the last attribute's checksum
  run_result r = run_scanner(basic_run(message_with_file("winmail.dat", dat, "application/ms-tnef")));
  EXPECT_TRUE(refused_as(r, "winmail.dat/tnef.exe"));
}

// A lister whose output never runs dry is stopped at its budget all the
// same: the pipe always has data waiting, so only a look at the clock
// before each read ends it (or the bytes it printed, whichever comes
// first: both are the same reason in the record).
TEST_F(ScannerArchive, FloodingListerStoppedAtItsBudget)
{
  const std::string tgz = message_with_file("a.tgz", packed({"a.txt"}, "-z"));
  // A name per five bytes costs the reader most for each byte; the pipe
  // grown to 1 MB and three writers keep it from running dry even on a
  // busy machine, where a writer may wait long for its turn. Each write
  // fits PIPE_BUF, so that the writers' records never interleave.
  const std::string writer =
      "/usr/bin/perl -e 'fcntl(STDOUT, 1031, 1 << 20); my $b = \"n-\\x01n\\x00\" x 819; 1 while syswrite STDOUT, $b'";
  install_script(expand_path(), writer + " & " + writer + " & exec " + writer + "\n");
  run_options o = level1_run(tgz);
  o.env.emplace_back("QUELMAR_UNPACK_TIMEOUT", "1");
  o.env.emplace_back("QUELMAR_OPAQUE", "refuse");
  o.timeout_ms = 20000;
  run_result r = run_scanner(o);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 31);
  EXPECT_NE(r.err.find("budget spent listing archive a.tgz: opaque, refused\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(":ATTACH:"), std::string::npos);
  EXPECT_NE(r.err.find(":a.tgz over-budget:"), std::string::npos);
  EXPECT_FALSE(load_record().ran);
}

} // namespace

// Each program a recipient may open a container with shows its own view of
// the names; a forbidden name in any view refuses, recorded as that view
// shows it.
TEST_F(ScannerArchive, EveryViewOfAContainerIsCompared)
{
  const std::string damaged_first =
      "[(b'PK\\x03\\x04\\x14\\x00\\x00\\x00\\x00\\x00', b'PK\\x03\\x04\\x14\\x00\\x00\\x00\\x63\\x00', 1)]";
  const std::string vhd_footer =
      python("import struct\n"
             "f = bytearray(512); f[0:8] = b'conectix'; struct.pack_into('>II', f, 8, 2, 0x10000)\n"
             "struct.pack_into('>QQ', f, 40, 1474560, 1474560); struct.pack_into('>I', f, 60, 2)\n"
             "struct.pack_into('>I', f, 64, ~sum(f) & 0xffffffff)\n"
             "open('out', 'wb').write(bytes(f))\n");
  struct Case {
    const char* name;
    std::string message;
    std::string shown;
  };
  const Case cases[] = {
      {"local header patched to .txt: the directory's name",
       message_with_file("report.zip", zip_patched("['invoice.exe']", "[(b'invoice.exe', b'invoice.txt', 1)]")),
       "report.zip/invoice.exe"},
      {"directory patched to .txt: the local header's name",
       message_with_file("report.zip", zip_patched("['invoice.txt']", "[(b'invoice.txt', b'invoice.exe', 1)]")),
       "report.zip/invoice.exe"},
      {"a damaged entry before the forbidden one",
       message_with_file("report.zip", zip_patched("['a.txt', 'invoice.exe']", damaged_first)),
       "report.zip/invoice.exe"},
      {"behind a gzip-like prefix",
       message_with_file("report.zip", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) +
                                           zip_patched("['invoice.exe']", "[]")),
       "report.zip/invoice.exe"},
      {"behind an xz-like prefix",
       message_with_file("report.zip", std::string("\xfd"
                                                   "7zXZ\0\0\0",
                                                   8) +
                                           zip_patched("['invoice.exe']", "[]")),
       "report.zip/invoice.exe"},
      {"flagged UTF-8 but not UTF-8",
       message_with_file("report.zip",
                         zip_patched("['XXinvoice.exe']", "[(b'\\x14\\x00\\x00\\x00', b'\\x14\\x00\\x00\\x08', 2),"
                                                          " (b'XXinvoice', b'\\xff\\xfeinvoice', 2)]")),
       "report.zip/\xff\xfeinvoice.exe"},
      {"Unicode Path field",
       message_with_file(
           "report.zip",
           python("import zipfile, struct, zlib\n"
                  "z = zipfile.ZipFile('out', 'w')\n"
                  "i = zipfile.ZipInfo('invoice.txt')\n"
                  "u = b'invoice.exe'\n"
                  "i.extra = struct.pack('<HHBI', 0x7075, 5 + len(u), 1, zlib.crc32(b'invoice.txt')) + u\n"
                  "z.writestr(i, 'x'); z.close()\n")),
       "report.zip/invoice.exe"},
      {"V7 tar, known by its checksum", message_with_file("report.dat", packed({"invoice.exe"}, "--format v7tar")),
       "report.dat/invoice.exe"},
      {"pax path over the header's name",
       message_with_file("report.tar", python("import tarfile, io\n"
                                              "t = tarfile.open('out', 'w', format=tarfile.PAX_FORMAT)\n"
                                              "i = tarfile.TarInfo('invoice.txt'); i.size = 1\n"
                                              "i.pax_headers = {'path': 'invoice.exe'}\n"
                                              "t.addfile(i, io.BytesIO(b'x')); t.close()\n")),
       "report.tar/invoice.exe"},
      {"gzip's stored name",
       message_with_file("report.gz", python("import gzip\n"
                                             "f = gzip.GzipFile('invoice.exe', 'wb', fileobj=open('out', 'wb'))\n"
                                             "f.write(b'MZ'); f.close()\n")),
       "report.gz/invoice.exe"},
      {"ISO: Joliet name differs",
       message_with_file("image.iso", iso("setup.txt", "[('s\\0e\\0t\\0u\\0p\\0.\\0t\\0x\\0t'.encode(),"
                                                       " 's\\0e\\0t\\0u\\0p\\0.\\0e\\0x\\0e'.encode())]")),
       "image.iso/setup.exe"},
      {"ISO: Rock Ridge name differs",
       message_with_file("image.iso",
                         iso("setup.txt", "[(b'NM\\x0e\\x01\\x00setup.txt', b'NM\\x0e\\x01\\x00setup.exe')]")),
       "image.iso/setup.exe"},
      {"ISO: primary name differs",
       message_with_file("image.iso", iso("setup.txt", "[(b'SETUP.TXT;1', b'SETUP.EXE;1')]")), "image.iso/setup.exe"},
      {"ISO and UDF: only UDF names it",
       message_with_file("image.iso", iso("setup.exe",
                                          "[(b'SETUP.EXE;1', b'SETUP.TXT;1'),"
                                          " (b'NM\\x0e\\x01\\x00setup.exe', b'NM\\x0e\\x01\\x00setup.txt'),"
                                          " ('s\\0e\\0t\\0u\\0p\\0.\\0e\\0x\\0e'.encode(),"
                                          " 's\\0e\\0t\\0u\\0p\\0.\\0t\\0x\\0t'.encode())]",
                                          "-J -R -udf")),
       "image.iso/setup.exe"},
      {"FAT image", message_with_file("disk.img", fat_image("invoice.exe")), "disk.img/invoice.exe"},
      {"VHD of a FAT image", message_with_file("disk.vhd", fat_image("invoice.exe") + vhd_footer),
       "disk.vhd/invoice.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.message.find("<failed"), std::string::npos) << c.message.substr(c.message.find("<failed"), 400);
    fresh();
    run_result r = run_scanner(basic_run(c.message));
    EXPECT_TRUE(refused_as(r, c.shown));
  }
}

// The containers bsdtar and Windows' own tar list, known by their content
// whatever the attachment is called.
TEST_F(ScannerArchive, EveryFormatBsdtarListsIsKnown)
{
  const std::pair<const char*, const char*> formats[] = {
      {"ar", "--format ar"},
      {"cpio odc", "--format odc"},
      {"cpio newc", "--format newc"},
      {"cpio binary", "--format bin"},
      {"xar", "--format xar"},
      {"tar.Z", "-Z"},
      {"tar.lzma", "--lzma"},
      {"tar.lz", "--lzip"},
      {"tar.lz4", "--lz4"},
      {"tar.bz2", "-j"},
      {"tar.xz", "-J"},
      {"tar.zst", "--zstd"},
  };
  for (const auto& [name, options] : formats) {
    SCOPED_TRACE(name);
    for (const char* member : {"invoice.exe", "invoice.txt"}) {
      fresh();
      run_result r = run_scanner(basic_run(message_with_file("report.dat", packed({member}, options))));
      const bool forbidden = std::string(member) == "invoice.exe";
      EXPECT_EQ(r.status, forbidden ? 31 : 0) << member;
      if (forbidden) {
        EXPECT_EQ(refused_name(r.err), "report.dat/invoice.exe");
      }
      EXPECT_EQ(load_record().ran, !forbidden);
    }
  }
}

// Harmless containers of every kind read here pass byte for byte; a
// damaged one passes too, its names read so far compared.
TEST_F(ScannerArchive, HarmlessContainersOfEveryKindPass)
{
  const std::string messages[] = {
      message_with_file("report.zip", zip_patched("['invoice.txt', 'b/notes.pdf']", "[]")),
      message_with_file("report.zip", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) +
                                          zip_patched("['invoice.txt']", "[]")),
      message_with_file("report.zip",
                        zip_patched("['a.txt', 'invoice.txt']", "[(b'PK\\x03\\x04\\x14\\x00\\x00\\x00\\x00\\x00',"
                                                                " b'PK\\x03\\x04\\x14\\x00\\x00\\x00\\x63\\x00', 1)]")),
      message_with_file("report.zip",
                        zip_patched("['a.txt', 'invoice.txt']", "[(b'PK\\x01\\x02', b'XX\\x01\\x02', 1)]")),
      message_with_file("report.dat", packed({"invoice.txt"}, "--format v7tar")),
      message_with_file("report.tar", packed({"invoice.txt", "d/e.txt"}, "--format pax")),
      message_with_file("report.gz", python("import gzip\n"
                                            "f = gzip.GzipFile('invoice.txt', 'wb', fileobj=open('out', 'wb'))\n"
                                            "f.write(b'text'); f.close()\n")),
      message_with_file("image.iso", iso("setup.txt readme.txt", "[]")),
      message_with_file("image.iso", iso("setup.txt", "[]", "-J -R -udf")),
      message_with_file("disk.img", fat_image("invoice.txt")),
  };
  for (const std::string& message : messages) {
    SCOPED_TRACE(message.substr(message.find("filename="), 40));
    ASSERT_EQ(message.find("<failed"), std::string::npos) << message.substr(message.find("<failed"), 400);
    fresh();
    run_result r = run_scanner(basic_run(message));
    EXPECT_TRUE(queued_unchanged(r, message));
  }
}

namespace {

// Tars written byte by byte, for the extended headers no writer here makes:
// entry(type, records, name, data) is an extended header of that type with
// the pax records, then the member.
const std::string tar_writer =
    "def hdr(name, typ, size):\n"
    "  h = bytearray(512); h[0:len(name)] = name\n"
    "  h[100:108] = b'0000644\\0'; h[124:136] = b'%011o\\0' % size\n"
    "  h[156:157] = typ; h[257:265] = b'ustar\\x0000'; h[148:156] = b' ' * 8\n"
    "  h[148:156] = b'%06o\\0 ' % sum(h)\n"
    "  return bytes(h)\n"
    "def rec(k, v):\n"
    "  body = b' ' + k + b'=' + v + b'\\n'; n = len(body) + 1\n"
    "  while len(str(n)) + len(body) != n: n += 1\n"
    "  return str(n).encode() + body\n"
    "def blk(d): return d + b'\\0' * (-len(d) % 512)\n"
    "def entry(typ, recs, name=b'invoice.txt', data=b'x'):\n"
    "  r = b''.join(rec(k, v) for k, v in recs)\n"
    "  return hdr(b'PaxHeader/x', typ, len(r)) + blk(r) + hdr(name, b'0', len(data)) + blk(data)\n";

std::string tar_made(const std::string& expression)
{
  return python(tar_writer + "open('out', 'wb').write(" + expression + " + b'\\0' * 1024)\n");
}

// A GNU sparse 1.0 member as GNU tar writes it: its real name in the pax
// header, a stand-in in the tar header, the map ahead of the data.
std::string sparse10(const std::string& real_name)
{
  return tar_made("entry(b'x', [(b'GNU.sparse.major', b'1'), (b'GNU.sparse.minor', b'0'), (b'GNU.sparse.name', b'" +
                  real_name +
                  "'), (b'GNU.sparse.realsize', b'1')], b'GNUSparseFile.0/invoice.txt', blk(b'1\\n0\\n1\\n') + b'x')");
}

// What a reader run over the bytes (as the file "in") prints.
std::string listed_by(const std::string& bytes, const std::string& command)
{
  std::string dir = (fs::temp_directory_path() / "listed_by.XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return "<mkdtemp failed>";
  write_file(dir + "/in", bytes);
  std::string out = sh("cd " + quote(dir) + " && " + command + " 2>&1");
  fs::remove_all(dir);
  return out;
}

bool shows_line(const std::string& listing, const std::string& line)
{
  return ("\n" + listing).find("\n" + line + "\n") != std::string::npos;
}

} // namespace

// Names a recipient's program shows that no stored name spells whole: one
// cut at a NUL, and those of the extended headers bsdtar and Python's
// tarfile read besides 'x'. Each case is listed here by those readers, which
// show the forbidden name; its twin, the same container with a harmless
// name, passes byte for byte.
TEST_F(ScannerArchive, NamesOtherReadersShowAreCompared)
{
  const std::string bsdtar = "bsdtar -tf in";
  const std::string unzip = "unzip -Z1 in";
  const std::string zipfile =
      "/usr/bin/python3 -c \"import zipfile; print('\\n'.join(zipfile.ZipFile('in').namelist()))\"";
  const std::string tarfile =
      "/usr/bin/python3 -c \"import tarfile; print('\\n'.join(tarfile.open('in').getnames()))\"";
  auto unicode_zip = [](const std::string& path) {
    return python("import zipfile, struct, zlib\n"
                  "z = zipfile.ZipFile('out', 'w')\n"
                  "i = zipfile.ZipInfo('invoice.txt')\n"
                  "u = b'" +
                  path +
                  "'\n"
                  "i.extra = struct.pack('<HHBI', 0x7075, 5 + len(u), 1, zlib.crc32(b'invoice.txt')) + u\n"
                  "z.writestr(i, 'x'); z.close()\n");
  };
  auto joliet_nul = [](const std::string& name) {
    return iso("setup.exe.pdf", "[('setup.exe.pdf'.encode('utf-16-be'), '" + name + "'.encode('utf-16-be'))]", "-J");
  };
  struct Case {
    const char* name;
    std::string attachment;
    std::string forbidden, harmless;
    std::vector<std::string> readers; // each shows `member` for the forbidden one
    std::string member;
  };
  const Case cases[] = {
      {"zip: a NUL in the name",
       "report.zip",
       zip_patched("['invoice.exe_.pdf']", "[(b'invoice.exe_.pdf', b'invoice.exe\\x00.pdf', 2)]"),
       zip_patched("['invoice.exe_.pdf']", "[(b'invoice.exe_.pdf', b'invoice.txt\\x00.pdf', 2)]"),
       {bsdtar, unzip, zipfile},
       "invoice.exe"},
      {"zip: a NUL in the Unicode Path",
       "report.zip",
       unicode_zip("invoice.exe\\x00.pdf"),
       unicode_zip("invoice.txt\\x00.pdf"),
       {bsdtar, unzip},
       "invoice.exe"},
      // tarfile shows the NUL and all, and cannot write such a file.
      {"tar: a NUL in the pax path",
       "report.tar",
       tar_made("entry(b'x', [(b'path', b'invoice.exe\\x00.pdf')])"),
       tar_made("entry(b'x', [(b'path', b'invoice.txt\\x00.pdf')])"),
       {bsdtar},
       "invoice.exe"},
      {"tar: a Solaris X header",
       "report.tar",
       tar_made("entry(b'X', [(b'path', b'invoice.exe')])"),
       tar_made("entry(b'X', [(b'path', b'invoice.pdf')])"),
       {bsdtar, tarfile},
       "invoice.exe"},
      {"tar: GNU sparse 0.1",
       "report.tar",
       tar_made("entry(b'x', [(b'GNU.sparse.size', b'1'), (b'GNU.sparse.numblocks', b'1'),"
                " (b'GNU.sparse.name', b'invoice.exe'), (b'GNU.sparse.map', b'0,1')])"),
       tar_made("entry(b'x', [(b'GNU.sparse.size', b'1'), (b'GNU.sparse.numblocks', b'1'),"
                " (b'GNU.sparse.name', b'invoice.pdf'), (b'GNU.sparse.map', b'0,1')])"),
       {bsdtar, tarfile},
       "invoice.exe"},
      {"tar: GNU sparse 1.0",
       "report.tar",
       sparse10("invoice.exe"),
       sparse10("invoice.pdf"),
       {bsdtar, tarfile},
       "invoice.exe"},
      {"ISO: a NUL in a Joliet name",
       "image.iso",
       joliet_nul("setup.exe\\0pdf"),
       joliet_nul("setup.txt\\0pdf"),
       {bsdtar},
       "setup.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string* bytes : {&c.forbidden, &c.harmless})
      ASSERT_EQ(bytes->find("<failed"), std::string::npos) << bytes->substr(bytes->find("<failed"), 400);
    for (const std::string& reader : c.readers) {
      EXPECT_TRUE(shows_line(listed_by(c.forbidden, reader), c.member)) << reader;
      EXPECT_FALSE(shows_line(listed_by(c.harmless, reader), c.member)) << reader;
    }
    fresh();
    run_result r = run_scanner(basic_run(message_with_file(c.attachment, c.forbidden)));
    EXPECT_TRUE(refused_as(r, c.attachment + "/" + c.member));

    fresh();
    const std::string twin = message_with_file(c.attachment, c.harmless);
    r = run_scanner(basic_run(twin));
    EXPECT_TRUE(queued_unchanged(r, twin));
  }
}

// Containers inside containers, made by the tools senders use and read by
// quelmar-expand at any depth: each refused with its whole path whatever
// QUELMAR_OPAQUE says, its harmless twin (the same with setup.txt, or
// invoice.txt, in place of the program) queued byte for byte.
TEST_F(ScannerArchive, ContainersAtAnyDepth)
{
  // In a directory holding the program (or its harmless twin) as $f, the
  // commands that pack it; they leave the message's attachment as "out".
  // A zip stores what it cannot shrink: the inner zips are stored (-0)
  // over a padded program, so that the outer zip deflates them.
  const std::string pad = "head -c 20000 /dev/zero >> $f && ";
  const std::string inner_zip = pad + "zip -q -0 inner.zip $f && ";
  struct Case {
    const char* name;
    const char* attachment;
    std::string commands;
    const char* program; // the program's name: setup.exe or invoice.exe
    std::string shown;   // the record's name, the program's own ending
  };
  std::string five = pad + "zip -q -0 l5.zip $f";
  for (int level = 4; level >= 1; --level)
    five += " && zip -q l" + std::to_string(level) + ".zip l" + std::to_string(level + 1) + ".zip";
  const Case cases[] = {
      {"zip deflated in a zip", "files.zip", inner_zip + "zip -q -9 out inner.zip && mv out.zip out", "setup.exe",
       "files.zip/inner.zip/setup"},
      {"ISO image in a zip", "files.zip",
       pad + "mkdir d && mv $f d/ && genisoimage -quiet -J -R -o image.iso d && zip -q out image.iso && mv out.zip out",
       "setup.exe", "files.zip/image.iso/setup"},
      {"zip in a 7z", "files.7z", inner_zip + "7zz a -bso0 -bsp0 x.7z inner.zip && mv x.7z out", "setup.exe",
       "files.7z/inner.zip/setup"},
      {"zip in a tar.gz", "files.tar.gz", inner_zip + "tar czf out inner.zip", "setup.exe",
       "files.tar.gz/inner.zip/setup"},
      {"five levels of zips", "l1.zip", five + " && mv l1.zip out", "setup.exe",
       "l1.zip/l2.zip/l3.zip/l4.zip/l5.zip/setup"},
      {"a program compressed alone with xz", "invoice.exe.xz", "xz -c $f > out", "invoice.exe",
       "invoice.exe.xz/invoice"},
      {"gzip without a stored name", "invoice.exe.gz", "gzip -n -c $f > out", "invoice.exe", "invoice.exe.gz/invoice"},
      {"zip in a zip in a tar.zst", "files.tar.zst",
       inner_zip + "zip -q mid.zip inner.zip && tar cf - mid.zip | zstd -q > out", "setup.exe",
       "files.tar.zst/mid.zip/inner.zip/setup"},
  };
  for (const Case& c : cases) {
    for (const char* twin : {"exe", "txt"}) {
      std::string program = c.program;
      program.replace(program.size() - 3, 3, twin);
      // A file compressed alone is named after its attachment.
      std::string attachment = c.attachment;
      if (const std::size_t at = attachment.find(".exe"); at != std::string::npos) attachment.replace(at + 1, 3, twin);
      const std::string message =
          message_with_file(attachment, made("f=" + program + " && echo MZ > $f && " + c.commands));
      ASSERT_EQ(message.find("<failed"), std::string::npos) << message.substr(message.find("<failed"), 400);
      for (const char* policy : {"pass", "refuse"}) {
        SCOPED_TRACE(std::string(c.name) + ", " + twin + ", " + policy);
        fresh();
        run_result r = run_scanner(basic_run(message, standard_envelope(), {{"QUELMAR_OPAQUE", policy}}));
        if (std::string(twin) == "exe") {
          EXPECT_TRUE(refused_as(r, c.shown + ".exe"));
        } else {
          EXPECT_TRUE(queued_unchanged(r, message));
        }
        EXPECT_TRUE(work_root_entries().empty());
      }
    }
  }
}

// What the expander cannot see makes the part opaque with its path: it
// passes with a line by default and is refused with QUELMAR_OPAQUE=refuse.
// A DMARC report, a gzipped XML file, is no such part.
TEST_F(ScannerArchive, OpaquePartsNamedByTheirPath)
{
  std::string seventeen = "echo x > a.txt && zip -q -0 l17.zip a.txt";
  for (int level = 16; level >= 1; --level)
    seventeen += " && zip -q -0 l" + std::to_string(level) + ".zip l" + std::to_string(level + 1) + ".zip";
  std::string deep_path = "l1.zip";
  for (int level = 2; level <= 17; ++level) deep_path += "/l" + std::to_string(level) + ".zip";
  struct Case {
    const char* name;
    std::string message;
    std::string line;   // before ": opaque, passed" or ": opaque, refused"; empty: none
    std::string record; // when refused
  };
  const Case cases[] = {
      {"DMARC report",
       message_with_file("report.xml.gz", made("echo '<feedback/>' > report.xml && gzip -c report.xml > out"),
                         "application/gzip"),
       "", ""},
      {"encrypted zip in a zip",
       message_with_file("files.zip",
                         made("echo MZ > a.txt && zip -q -P secret inner.zip a.txt "
                              "&& echo hi > notes.txt && zip -q out inner.zip notes.txt && mv out.zip out")),
       "encrypted members in archive files.zip/inner.zip", "files.zip/inner.zip encrypted"},
      {"seventeen levels of zips", message_with_file("l1.zip", made(seventeen + " && mv l1.zip out")),
       "archive inside archive " + deep_path, deep_path + " too-deep"},
      // A tar of 1 GiB of zeros, a program after them, as zstd in a zip:
      // reaching the program means decompressing past the message's budget.
      {"nested bomb",
       message_with_file("files.zip", made("truncate -s 1G zeros && echo MZ > a.exe && "
                                           "tar cf - zeros a.exe | zstd -q -19 > bomb.tar.zst && "
                                           "zip -q -0 out bomb.tar.zst && mv out.zip out")),
       "expansion budget spent in archive files.zip/bomb.tar.zst", "files.zip/bomb.tar.zst over-budget"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.message.find("<failed"), std::string::npos) << c.message.substr(c.message.find("<failed"), 400);
    for (const char* policy : {"pass", "refuse"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + policy);
      fresh();
      run_options o = level1_run(c.message);
      o.env.emplace_back("QUELMAR_OPAQUE", policy);
      run_result r = run_scanner(o);
      const std::string work_dir = started_work_dir(r.err);
      if (std::string(policy) == "refuse" && !c.line.empty()) {
        EXPECT_TRUE(refused_as(r, started_lines(work_dir, {c.line + ": opaque, refused"}), c.record));
      } else {
        const std::vector<std::string> first =
            c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line + ": opaque, passed"};
        EXPECT_TRUE(queued_unchanged(r, c.message, started_lines(work_dir, first, {"done, execing qmail-queue"})));
      }
      EXPECT_TRUE(work_root_entries().empty());
    }
  }
}

namespace {

// Documents built on zip, made with Info-ZIP's zip as their programs lay
// them out: an EPUB 3 book (mimetype first and stored), a .docx, an .xlsx
// and an .odt, each with a script part. None is a folder to a recipient.
const std::string with_scripts = default_list + ".js\n";

std::string epub_commands()
{
  return "mkdir -p META-INF OEBPS/scripts && printf application/epub+zip > mimetype && "
         "echo '<container/>' > META-INF/container.xml && echo '<html/>' > OEBPS/quiz.xhtml && "
         "echo 'quiz();' > OEBPS/scripts/quiz.js && zip -q -X -0 out.zip mimetype && "
         "zip -q -X -r out.zip META-INF OEBPS && mv out.zip out";
}

// An Office Open XML package with its parts under top (word, xl); extra
// adds parts before it is packed with zip's options.
std::string ooxml_commands(const std::string& top, const std::string& extra = "", const std::string& options = "")
{
  return "mkdir -p " + top + "/webextensions && echo '<Types/>' > '[Content_Types].xml' && echo '<doc/>' > " + top +
         "/document.xml && echo 'Office.onReady();' > " + top + "/webextensions/taskpane.js && " + extra +
         "zip -q -X -nw -r " + options + " out.zip '[Content_Types].xml' " + top + " && mv out.zip out";
}

std::string odt_commands()
{
  return "mkdir -p Scripts/javascript/Library && printf application/vnd.oasis.opendocument.text > mimetype && "
         "echo '<office:document-content/>' > content.xml && echo 'quiz();' > Scripts/javascript/Library/quiz.js && "
         "zip -q -X -0 out.zip mimetype && zip -q -X -r out.zip content.xml Scripts && mv out.zip out";
}

const std::string embedded_program = "mkdir -p word/embeddings && echo MZ > word/embeddings/invoice.exe && ";

// Each passes byte for byte with .js listed, the level-1 line telling that
// it was taken as a document.
TEST_F(ScannerArchive, DocumentsBuiltOnZipAreNotFolders)
{
  const struct {
    const char* attachment;
    std::string bytes;
    const char* format;
  } cases[] = {
      {"quiz-book.epub", made(epub_commands()), "EPUB"},
      {"Report.docx", made(ooxml_commands("word")), "OOXML/XPS"},
      {"Sheet.xlsx", made(ooxml_commands("xl")), "OOXML/XPS"},
      {"Notes.odt", made(odt_commands()), "OpenDocument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attachment);
    ASSERT_EQ(c.bytes.find("<failed"), std::string::npos) << c.bytes;
    reset_sandbox();
    write_attach_list(with_scripts);
    const std::string message = message_with_file(c.attachment, c.bytes);
    const run_result r = run_scanner(level1_run(message));
    EXPECT_TRUE(queued_unchanged(r, message,
                                 started_lines(started_work_dir(r.err),
                                               {std::string(c.attachment) + " is a document (" + c.format +
                                                "): only its embedded objects are compared"},
                                               {"done, execing qmail-queue"})));
    EXPECT_TRUE(work_root_entries().empty());
  }
}

// The same bytes under a name that is no document's, or with markers that
// do not make one, or that contradict the name, open as a folder: every
// member counts. What a document's program shows, it shows: embedded files
// and Package objects are compared.
TEST_F(ScannerArchive, ContainersAndEmbeddedObjectsStillCount)
{
  const std::string epub = made(epub_commands());
  const std::string docx = made(ooxml_commands("word"));
  const std::string package = (fs::temp_directory_path() / "docfolders_package.bin").string();
  write_file(package,
             test_doc::doc_with_package("Invoice.pdf", "C:\\Users\\a\\invoice.exe", "C:\\Temp\\invoice.exe", "MZ"));
  const struct {
    const char* what;
    const char* attachment;
    std::string bytes;
    const char* shown;
  } cases[] = {
      {"an EPUB named .zip", "quiz-book.zip", epub, "quiz-book.zip/oebps/scripts/quiz.js"},
      {"an EPUB named without an extension", "quiz-book", epub, "quiz-book/oebps/scripts/quiz.js"},
      {"a .docx named .epub", "quiz-book.epub", docx, "quiz-book.epub/word/webextensions/taskpane.js"},
      {"an EPUB whose mimetype is deflated", "quiz-book.epub",
       python("import zipfile\nwith zipfile.ZipFile('out', 'w', zipfile.ZIP_DEFLATED) as z:\n"
              "  z.writestr('mimetype', 'application/epub+zip')\n"
              "  z.writestr('OEBPS/scripts/quiz.js', 'quiz();')\n"),
       "quiz-book.epub/oebps/scripts/quiz.js"},
      {"a zip without markers named .docx", "Report.docx",
       made("mkdir -p word && echo 'x();' > word/taskpane.js && zip -q -r out.zip word && mv out.zip out"),
       "report.docx/word/taskpane.js"},
      {"a file under embeddings", "Report.docx", made(ooxml_commands("word", embedded_program)),
       "report.docx/word/embeddings/invoice.exe"},
      {"a Package object", "Report.docx",
       made(ooxml_commands("word",
                           "mkdir -p word/embeddings && cp " + quote(package) + " word/embeddings/oleObject1.bin && ")),
       "report.docx/invoice.exe"},
  };
  fs::remove(package);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.bytes.find("<failed"), std::string::npos) << c.bytes;
    reset_sandbox();
    write_attach_list(with_scripts);
    const run_result r = run_scanner(basic_run(message_with_file(c.attachment, c.bytes)));
    EXPECT_TRUE(refused_as(r, c.shown));
    EXPECT_TRUE(work_root_entries().empty());
  }
}

// Runs the message with .js listed: passed byte for byte when shown is
// empty, else refused with shown as the record's name.
void expect_verdict(const std::string& message, const char* shown)
{
  reset_sandbox();
  write_attach_list(with_scripts);
  const run_result r = run_scanner(basic_run(message));
  if (std::string(shown).empty()) {
    EXPECT_TRUE(queued_unchanged(r, message));
  } else {
    EXPECT_TRUE(refused_as(r, shown));
  }
  EXPECT_TRUE(work_root_entries().empty());
}

// A document inside a zip: stored (read in process, one level down) or
// deflated (read by the expander, which meets it as a stream): its script
// part passes, a program under its embeddings does not. A document whose
// embedded zip is deflated is read by the expander from the top.
TEST_F(ScannerArchive, DocumentsInsideZipsAndTheExpander)
{
  // Stored parts over padding: the outer zip then deflates the document.
  const std::string pad = "mkdir -p word/media && head -c 20000 /dev/zero > word/media/pad.bin && ";
  const std::string outer_deflated = " && mv out Report.docx && zip -q -9 out.zip Report.docx && mv out.zip out";
  const std::string outer_stored = " && mv out Report.docx && zip -q -0 out.zip Report.docx && mv out.zip out";
  auto embedded_zip = [](const std::string& program) {
    return "mkdir -p word/embeddings && echo MZ > " + program + " && head -c 20000 /dev/zero >> " + program +
           " && zip -q -0 word/embeddings/pack.zip " + program + " && rm " + program + " && ";
  };
  const struct {
    const char* what;
    const char* attachment;
    std::string commands;
    const char* shown; // empty: passes
  } cases[] = {
      {"deflated, a script part", "files.zip", ooxml_commands("word", pad, "-0") + outer_deflated, ""},
      {"deflated, a program under embeddings", "files.zip",
       ooxml_commands("word", pad + embedded_program, "-0") + outer_deflated,
       "files.zip/report.docx/word/embeddings/invoice.exe"},
      {"stored, a script part", "files.zip", ooxml_commands("word", pad, "-0") + outer_stored, ""},
      {"stored, a program under embeddings", "files.zip",
       ooxml_commands("word", pad + embedded_program, "-0") + outer_stored,
       "files.zip/report.docx/word/embeddings/invoice.exe"},
      {"stored, its parts deflated", "files.zip", ooxml_commands("word", embedded_program) + outer_stored,
       "files.zip/report.docx/word/embeddings/invoice.exe"},
      {"a deflated zip under embeddings holding notes", "Report.docx",
       embedded_zip("notes.txt") + ooxml_commands("word", "", "-9"), ""},
      {"a deflated zip under embeddings holding a program", "Report.docx",
       embedded_zip("invoice.exe") + ooxml_commands("word", "", "-9"),
       "report.docx/word/embeddings/pack.zip/invoice.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = made(c.commands);
    ASSERT_EQ(bytes.find("<failed"), std::string::npos) << bytes;
    expect_verdict(message_with_file(c.attachment, bytes), c.shown);
  }
}

// A message whose one attachment gives its names in the Content-Type and
// Content-Disposition lines as written here.
std::string message_naming(const std::string& type, const std::string& disposition, const std::string& bytes)
{
  return "From: a@b.example\nTo: c@d.example\nSubject: book\nMIME-Version: 1.0\n"
         "Content-Type: multipart/mixed; boundary=\"XX\"\n\n--XX\nContent-Type: text/plain\n\nsee attached\n"
         "--XX\nContent-Type: " +
         type + "\nContent-Transfer-Encoding: base64\nContent-Disposition: " + disposition + "\n\n" +
         test_mime::base64(bytes) + "\n--XX--\n";
}

// ripmime saves a part under its Content-Type name, Thunderbird and Outlook
// under its Content-Disposition filename: a book is a document only when
// every name the message gives it, in any spelling the clients decode, is
// a book's. Otherwise some recipient saves a .zip and opens it as a folder.
TEST_F(ScannerArchive, ADocumentIsOneUnderEveryDeclaredName)
{
  const std::string epub = made(epub_commands());
  ASSERT_EQ(epub.find("<failed"), std::string::npos) << epub;
  const std::string book = "application/epub+zip; name=\"quiz-book.epub\"";
  const struct {
    const char* what;
    std::string type;
    const char* disposition;
    const char* shown; // empty: passes
  } cases[] = {
      {"both names a book's", book, "attachment; filename=\"quiz-book.epub\"", ""},
      {"both a book's, in other cases", "application/epub+zip; name=\"Quiz-Book.EPUB\"",
       "attachment; filename=\"quiz-book.epub\"", ""},
      {"the only name a book's", book, "attachment", ""},
      {"the only name an RFC 2231 book's", "application/epub+zip", "attachment; filename*=utf-8''quiz-book.epub", ""},
      {"RFC 2231 filename in UTF-8", "application/epub+zip", "attachment; filename*=utf-8''%C3%A9l%C3%A8ve.epub", ""},
      {"filename .zip", book, "attachment; filename=\"quiz-book.zip\"", "quiz-book.epub/oebps/scripts/quiz.js"},
      {"name .zip, filename .epub", "application/epub+zip; name=\"quiz-book.zip\"",
       "attachment; filename=\"quiz-book.epub\"", "quiz-book.zip/oebps/scripts/quiz.js"},
      {"filename without an extension", book, "attachment; filename=\"quiz-book\"",
       "quiz-book.epub/oebps/scripts/quiz.js"},
      {"filename another format's", book, "attachment; filename=\"quiz-book.docx\"",
       "quiz-book.epub/oebps/scripts/quiz.js"},
      {"RFC 2231 filename .zip", book, "attachment; filename*=utf-8''quiz-book.zip",
       "quiz-book.epub/oebps/scripts/quiz.js"},
      {"RFC 2231 continuations ending .zip", book, "attachment; filename*0=\"quiz-book\"; filename*1=\".zip\"",
       "quiz-book.epub/oebps/scripts/quiz.js"},
      {"RFC 2047 filename .zip", book, "attachment; filename=\"=?utf-8?B?cXVpei1ib29rLnppcA==?=\"",
       "quiz-book.epub/oebps/scripts/quiz.js"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_verdict(message_naming(c.type, c.disposition, epub), c.shown);
  }
  // Two parts, the book's names each its own: a part after the book, named
  // otherwise, takes nothing from it; and when both are declared
  // quiz-book.epub and the second also quiz-book.zip, the file of that name
  // may be either's, so it is no document.
  const std::string head = "From: a@b.example\nTo: c@d.example\nMIME-Version: 1.0\n"
                           "Content-Type: multipart/mixed; boundary=\"XX\"\n\n";
  const std::string part =
      "--XX\nContent-Type: " + book + "\nContent-Transfer-Encoding: base64\nContent-Disposition: attachment; filename=";
  const std::string body = "\n\n" + test_mime::base64(epub) + "\n";
  const struct {
    const char* what;
    std::string second;
    const char* shown;
  } pairs[] = {
      {"a photo after the book",
       "--XX\nContent-Type: image/jpeg; name=\"photo.jpg\"\nContent-Disposition: attachment; "
       "filename=\"photo.jpg\"\n\nnot a picture\n",
       ""},
      {"two parts of one name, one also named .zip", part + "\"quiz-book.zip\"" + body,
       "quiz-book.epub/oebps/scripts/quiz.js"},
  };
  for (const auto& c : pairs) {
    SCOPED_TRACE(c.what);
    expect_verdict(head + part + "\"quiz-book.epub\"" + body + c.second + "--XX--\n", c.shown);
  }
}

// The expander takes its top container as a document only when the scanner
// says so, whatever its name: a part named as a document in one field only
// is a container there too. Its embedded files it names either way.
TEST_F(ScannerArchive, TheExpanderTakesTheScannersWordForTheTop)
{
  const std::string docx = made(ooxml_commands("word", embedded_program, "-9"));
  ASSERT_EQ(docx.find("<failed"), std::string::npos) << docx;
  const std::string file = (fs::temp_directory_path() / "docfolders_top.docx").string();
  write_file(file, docx);
  const struct {
    const char* document;
    bool script_named;
  } cases[] = {{"0", true}, {"1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    const std::string out =
        sh(quote(EXPAND_BIN) + " Report.docx 1000000 100 " + c.document + " < " + quote(file) + " | tr '\\0' '\\n'");
    EXPECT_EQ(out.find("word/webextensions/taskpane.js") != std::string::npos, c.script_named) << out;
    EXPECT_NE(out.find("word/embeddings/invoice.exe"), std::string::npos) << out;
  }
  // Without the scanner's word it does not start.
  EXPECT_EQ(sh(quote(EXPAND_BIN) + " Report.docx 1000000 100 < " + quote(file) + " >/dev/null 2>&1; echo $?"), "2\n");
  fs::remove(file);
}

// A folder named like a program is one to macOS, which shows an .app or
// .pkg bundle as the program: a folder's name is compared as a file's is,
// whether the container holds an entry for it or only paths through it,
// in every container kind, shown as the path to it. Its harmless twin, a
// folder of another name, is queued byte for byte under either
// QUELMAR_OPAQUE.
TEST_F(ScannerArchive, FoldersAreComparedByTheirOwnNames)
{
  const auto zip = [](bool entry) {
    return [entry](const std::string& folder) {
      return python("import zipfile\n"
                    "with zipfile.ZipFile('out', 'w') as z:\n" +
                    std::string(entry ? "  z.writestr('" + folder + "/', '')\n" : "") + "  z.writestr('" + folder +
                    "/Contents/MacOS/Viewer', 'MZ')\n");
    };
  };
  const auto tree = [](const std::string& folder) {
    return "mkdir -p " + folder + "/Contents/MacOS && echo MZ > " + folder + "/Contents/MacOS/Viewer";
  };
  struct Case {
    const char* name;
    const char* file;
    std::function<std::string(const std::string&)> make;
    const char* shown;
  };
  const Case cases[] = {
      {"zip with the folder's entry", "tools.zip", zip(true), "tools.zip/viewer.app"},
      {"zip with paths through the folder only", "tools.zip", zip(false), "tools.zip/viewer.app"},
      {"tar read in process", "tools.tar",
       [&](const std::string& f) { return made(tree(f) + " && bsdtar -cf out " + f); }, "tools.tar/viewer.app"},
      {"tar.gz expanded", "tools.tgz",
       [&](const std::string& f) { return made(tree(f) + " && bsdtar -czf out " + f); }, "tools.tgz/viewer.app"},
      {"7z expanded", "tools.7z",
       [&](const std::string& f) { return made(tree(f) + " && /usr/bin/7zz a -bso0 -bsp0 x.7z " + f + " && mv x.7z out"); },
       "tools.7z/viewer.app"},
      {"ISO image", "disc.iso",
       [&](const std::string& f) {
         return made("mkdir t && cd t && " + tree(f) + " && cd .. && genisoimage -quiet -J -R -o out t");
       },
       "disc.iso/viewer.app"},
  };
  for (const Case& c : cases) {
    for (const bool forbidden : {true, false}) {
      const std::string bytes = c.make(forbidden ? "Viewer.app" : "Viewer");
      ASSERT_EQ(bytes.find("<failed"), std::string::npos) << c.name << ": " << bytes.substr(0, 400);
      const std::string message = message_with_file(c.file, bytes);
      for (const char* policy : {"pass", "refuse"}) {
        SCOPED_TRACE(std::string(c.name) + (forbidden ? ", forbidden, " : ", harmless, ") + policy);
        fresh();
        write_attach_list(".exe\n.app\n.pkg\n");
        run_result r = run_scanner(basic_run(message, standard_envelope(), {{"QUELMAR_OPAQUE", policy}}));
        if (forbidden) {
          EXPECT_TRUE(refused_as(r, c.shown));
        } else {
          EXPECT_TRUE(queued_unchanged(r, message));
        }
        EXPECT_TRUE(work_root_entries().empty());
      }
    }
  }
}

} // namespace

// The fixtures of the ARJ and COMPRESS.EXE rows hold what 7-Zip shows of
// them; the hand-built ones too.
TEST_F(ScannerArchive, SevenZipShowsTheNamesTheRowsExpect)
{
  EXPECT_EQ(sevenzip_names(arj({"invoice.exe"}), "files.arj"), "Path = invoice.exe\n");
  EXPECT_EQ(sevenzip_names(mscompressed(), "invoice.ex_"), "Path = invoice.exe\n");
  EXPECT_EQ(sevenzip_names(szdd('e'), "invoice.ex_"), "Path = invoice.exe\n");
  EXPECT_EQ(sevenzip_names(szdd('x'), "invoice.exe.szdd"), "Path = invoice.exe\n");
  EXPECT_EQ(sevenzip_names(szdd('t'), "invoice.tx_"), "Path = invoice.txt\n");
}

// A name on a line the lister ended counts however it ends; a last line
// it never ended may be a name cut short, and counts only when it ends well.
TEST_F(ScannerArchive, ALastLineTheListerNeverEndedCountsOnlyWhenItEndsWell)
{
  const std::string message = message_with_file("files.arj", arj({"notes.txt"}));
  struct Case {
    const char* name;
    const char* lister_body;
    int status;
    std::string record; // when refused
  };
  const Case cases[] = {
      {"ended line, then a failure", "printf 'Path = invoice.exe\\n'\nexit 2\n", 31, "files.arj/invoice.exe"},
      {"line never ended, then success", "printf 'Path = invoice.exe'\nexit 0\n", 31, "files.arj/invoice.exe"},
      {"line never ended, then a failure", "printf 'Path = invoice.exe'\nexit 2\n", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    install_script(sevenzip_path(), c.lister_body);
    run_options o = level1_run(message);
    o.env.emplace_back("QUELMAR_OPAQUE", "pass");
    run_result r = run_scanner(o);
    EXPECT_EQ(r.status, c.status);
    const std::string work_dir = started_work_dir(r.err);
    if (c.status == 31) {
      const std::string tail = line(exit_line(31));
      ASSERT_TRUE(r.err.ends_with(tail)) << r.err;
      const std::string head = started_lines(work_dir, {});
      EXPECT_EQ(refused_name(r.err.substr(head.size(), r.err.size() - head.size() - tail.size())), c.record);
      EXPECT_FALSE(load_record().ran);
    } else {
      EXPECT_EQ(r.err, started_lines(work_dir, {"cannot list archive files.arj: opaque, passed"},
                                     {"done, execing qmail-queue"}));
      EXPECT_EQ(load_record().msg, message);
    }
  }
}
