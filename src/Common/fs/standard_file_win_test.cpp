/*
 * Exercises StandardFile on Windows against real files in a fresh folder under the system temp
 * directory, covering open flags and handles, whole-file reads and writes, XML round trips,
 * folders, temporary names and zip archives. The fixture gives each test its own root and, for the
 * test's lifetime, points the configured local temp folder at a not-yet-created subfolder of it,
 * so TempDir and TempFile land inside the root. Several tests check that a rewrite replaces
 * content while keeping the access list and attributes, and that no extra entry is left in the
 * folder. Raw Win32 helpers read and set descriptors and attributes, so those checks do not go
 * through StandardFile.
 */
#include "Common/fs/standard_file.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <pugixml.hpp>

#include <filesystem>
#include <random>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Common/config/paths.h"
#include "Common/fs/zip_reader.h"
#include "Common/fs/zip_writer.h"
#include "Common/syserror/syserror_win.h"
#include "Common/win/unique_any_win.h"

namespace morvath::common::fs {
namespace {

using ::testing::HasSubstr;
using types::kAppend;
using types::kCreate;
using types::kExclusive;
using types::kReadOnly;
using types::kReadWrite;
using types::kWriteOnly;

// Fixture holding one StandardFile, the per-test root folder and the config override that
// redirects the local temp folder.
class StandardFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto base = std::filesystem::temp_directory_path().wstring();
    // A random number is appended so each test gets its own folder under the system temp
    // directory.
    root_ = morvath::common::win::Narrow(base) + "\\morvath-fs-" + std::to_string(std::random_device{}());
    ASSERT_TRUE(fs_.MkdirAll(root_, 0700));
    // The local temp folder is only named here, not created; FoldersAndTemporaryNames relies on it
    // being missing until TempDir makes it.
    paths_.emplace([&](morvath::common::config::PathValues& p) { p.LocalTempDir = At("local\\Temp"); });
  }
  void TearDown() override {
    // The override is dropped before the folder it points into is removed.
    paths_.reset();
    EXPECT_TRUE(fs_.RemoveAll(root_));
  }
  std::string At(std::string_view rel) { return morvath::common::config::JoinPath({root_, rel}); }
  // Returns the content, or the error message in angle brackets, so a failed read shows up as a
  // mismatch in EXPECT_EQ instead of aborting the test.
  std::string Read(const std::string& path) {
    auto r = fs_.ReadFile(path);
    return r ? *r : "<" + r.error().Message() + ">";
  }

  StandardFile fs_;
  std::string root_;
  // Optional so it can be built in SetUp once root_ is known and destroyed in TearDown.
  std::optional<morvath::common::config::ScopedPaths> paths_;
};

// Every call here must accept UTF-8 names with accents, spaces and CJK characters and hand them
// back unchanged.
TEST_F(StandardFileTest, NonAsciiNamesWorkEverywhere) {
  const std::string dir = At("Dossier données 日本");
  const std::string file = morvath::common::config::JoinPath({dir, "Prüfung ✓.txt"});
  ASSERT_TRUE(fs_.Mkdir(dir, 0700));
  ASSERT_TRUE(fs_.WriteFile(file, "inhalt", 0644));
  EXPECT_EQ(Read(file), "inhalt");
  auto names = fs_.ReadDir(dir);
  ASSERT_TRUE(names) << names.error().Message();
  EXPECT_EQ(*names, std::vector<std::string>{"Prüfung ✓.txt"}) << "no temporary file is left behind";
  auto info = fs_.Stat(file);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Name, "Prüfung ✓.txt");
  // Six is the byte count of "inhalt".
  EXPECT_EQ(info->Size, 6);
  EXPECT_FALSE(info->IsDir);
  // GetFilesInPath returns full paths; the root holds only this file because the local temp
  // subfolder has not been created.
  auto [files, err] = fs_.GetFilesInPath(root_);
  EXPECT_FALSE(err);
  EXPECT_EQ(files, std::vector<std::string>{file});
  auto present = fs_.IsPathPresent(file);
  ASSERT_TRUE(present);
  EXPECT_TRUE(*present);
}

TEST_F(StandardFileTest, MissingFilesAndFolders) {
  // A missing file and a file in a missing folder must both be reported as not existing, so
  // callers need only one check.
  for (const std::string& path : {At("none.txt"), At("no-folder\\none.txt")}) {
    auto opened = fs_.OpenFile(path, kReadOnly, 0);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(fs_.IsNotExist(opened.error())) << opened.error().Message();
    // Open errors carry the form "open <path>: " followed by the system text.
    EXPECT_THAT(opened.error().Message(), HasSubstr("open " + path + ": "));
    auto present = fs_.IsPathPresent(path);
    // IsPathPresent answers false for a missing path instead of failing.
    ASSERT_TRUE(present) << present.error().Message();
    EXPECT_FALSE(*present);
    auto read = fs_.ReadFile(path);
    ASSERT_FALSE(read);
    EXPECT_TRUE(fs_.IsNotExist(read.error()));
    EXPECT_FALSE(fs_.Size(path));
    EXPECT_FALSE(fs_.Delete(path));
  }
  // Creating in a missing folder fails and creates nothing.
  auto created = fs_.OpenFile(At("no-folder\\new.txt"), kWriteOnly | kCreate, 0666);
  ASSERT_FALSE(created);
  EXPECT_TRUE(fs_.IsNotExist(created.error()));
  EXPECT_FALSE(fs_.WriteFile(At("no-folder\\new.txt"), "x", 0644));
  // The failed creations must not have made the folder as a side effect.
  EXPECT_FALSE(*fs_.IsPathPresent(At("no-folder")));
  EXPECT_TRUE(fs_.RemoveAll(At("no-folder"))) << "a missing path is no error";
  auto list = fs_.ReadDir(At("no-folder"));
  ASSERT_FALSE(list);
  // GetFilesInPath returns a pair of the list and an optional error; on failure the list is empty.
  auto [files, err] = fs_.GetFilesInPath(At("no-folder"));
  EXPECT_TRUE(files.empty());
  ASSERT_TRUE(err);
  EXPECT_TRUE(fs_.IsNotExist(*err));
}

TEST_F(StandardFileTest, OpenFlagsAndHandles) {
  const std::string log = At("agent.log");
  // Two append handles on one file: each write lands at the end, so output follows call order
  // across handles.
  auto a = fs_.OpenFile(log, kWriteOnly | kCreate | kAppend, 0644);
  ASSERT_TRUE(a) << a.error().Message();
  auto b = fs_.OpenFile(log, kWriteOnly | kAppend, 0644);
  ASSERT_TRUE(b);
  ASSERT_TRUE(fs_.WriteString(*a, "one\n"));
  ASSERT_TRUE(fs_.WriteString(*b, "two\n"));
  ASSERT_TRUE(fs_.WriteString(*a, "three\n"));
  ASSERT_TRUE(fs_.Sync(*a));
  // Readable while the writers hold it open.
  EXPECT_EQ(Read(log), "one\ntwo\nthree\n");
  EXPECT_EQ(fs_.Name(*a), log);
  // An append handle refuses positioned writes with this exact message.
  EXPECT_EQ(fs_.WriteAt(*a, "x", 0).error().Message(), "os: invalid use of WriteAt on file opened with O_APPEND");

  // Held open by another handle: neither deleted nor replaced, and the
  // failed replacement leaves the content whole.
  EXPECT_FALSE(fs_.Delete(log));
  auto replaced = fs_.WriteFile(log, "new", 0644);
  EXPECT_FALSE(replaced);
  EXPECT_EQ(Read(log), "one\ntwo\nthree\n");
  // The failed WriteFile must also leave no temporary file beside the log.
  auto leftovers = fs_.ReadDir(root_);
  ASSERT_TRUE(leftovers);
  EXPECT_EQ(*leftovers, std::vector<std::string>{"agent.log"});

  ASSERT_TRUE(fs_.Close(*a));
  ASSERT_TRUE(fs_.Close(*b));
  // A second Close on the same handle fails and names the path; later writes through it fail too.
  EXPECT_EQ(fs_.Close(*b).error().Message(), "close " + log + ": file already closed");
  EXPECT_FALSE(fs_.WriteString(*b, "late"));
  EXPECT_EQ(fs_.Close(nullptr).error().Message(), "invalid argument");

  // Exclusive creation fails because the file already exists.
  EXPECT_FALSE(fs_.OpenFile(log, kReadWrite | kCreate | kExclusive, 0600));
  auto c = fs_.Create(log);
  ASSERT_TRUE(c);
  EXPECT_EQ(Read(log), "") << "Create empties the file";
  ASSERT_TRUE(fs_.WriteString(*c, "abcdef"));
  // Trace: "abcdef" then "XY" at offset 1 gives "aXYdef"; WriteAt does not move the handle's
  // position, so "!" lands at offset 6, giving "aXYdef!".
  ASSERT_TRUE(fs_.WriteAt(*c, "XY", 1));
  ASSERT_TRUE(fs_.WriteString(*c, "!")) << "goes on where WriteString left off";
  ASSERT_TRUE(fs_.Close(*c));
  EXPECT_EQ(Read(log), "aXYdef!");
  // Truncating to 3 bytes keeps "aXY".
  ASSERT_TRUE(fs_.Truncate(log, 3));
  EXPECT_EQ(Read(log), "aXY");
  ASSERT_TRUE(fs_.Delete(log));
}

TEST_F(StandardFileTest, WholeFileWritersAndReaders) {
  const std::string script = At("diskpart.txt");
  // WriteToFile does not create a missing file: it fails and leaves nothing behind.
  EXPECT_FALSE(fs_.WriteToFile(script, {"x"}));
  EXPECT_FALSE(*fs_.IsPathPresent(script));
  ASSERT_TRUE(fs_.WriteFile(script, "", 0644));
  // Lines are joined with "\n" and get no trailing newline.
  ASSERT_TRUE(fs_.WriteToFile(script, {"select disk 0", "extend"}));
  EXPECT_EQ(Read(script), "select disk 0\nextend");

  const std::string utf16 = At("out.txt");
  // The explicit length keeps the embedded NUL bytes, which a plain C-string constructor would
  // stop at; the first string starts with a mark, the second does not, and both must decode to the
  // same text.
  ASSERT_TRUE(fs_.WriteFile(utf16, std::string("\xFF\xFEh\0i\0", 6), 0644));
  EXPECT_EQ(fs_.ReadFileToUTF8(utf16).value_or("?"), "hi");
  ASSERT_TRUE(fs_.WriteFile(utf16, std::string("o\0k\0", 4), 0644));
  EXPECT_EQ(fs_.ReadFileToUTF8(utf16).value_or("?"), "ok") << "UTF-16 without a mark, as Windows writes it";

  pugi::xml_document doc;
  doc.append_child("unattend").append_child("settings").text().set("ü & <b>");
  ASSERT_TRUE(fs_.WriteXmlToFile(doc, At("unattend.xml")));
  pugi::xml_document back;
  ASSERT_TRUE(fs_.ReadXmlFromFile(back, At("unattend.xml")));
  // The special characters must survive escaping on write and unescaping on read.
  EXPECT_EQ(fs_.FindXmlElementText(back.child("unattend").child("settings")), "ü & <b>");
  // FindXmlElementText yields an empty string when the element's first child is an element rather
  // than text.
  EXPECT_EQ(fs_.FindXmlElementText(back.child("unattend")), "") << "first child is an element";
  // The tags are mismatched, so parsing fails and the error must name the file.
  ASSERT_TRUE(fs_.WriteFile(At("broken.xml"), "<a><b></a>", 0644));
  auto broken = fs_.ReadXmlFromFile(back, At("broken.xml"));
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Message(), HasSubstr("broken.xml"));
}

// The security descriptor of a file in the text form Windows shows; "<...>"
// when it cannot be read.
std::string DescriptorText(const std::string& path) {
  // Owner, group and access list together, so the comparison catches a change in any of them.
  constexpr SECURITY_INFORMATION kWhat =
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = ::GetNamedSecurityInfoW(morvath::common::win::Wide(path).c_str(), SE_FILE_OBJECT, kWhat, nullptr, nullptr, nullptr,
                                           nullptr, &sd);
  // Taken before the status check so the allocated descriptor is freed on every return path.
  morvath::common::win::UniqueLocal sdOwner(sd);
  if (rc != ERROR_SUCCESS) return "<error " + std::to_string(rc) + ">";
  wchar_t* text = nullptr;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, kWhat, &text, nullptr))
    return "<error " + std::to_string(::GetLastError()) + ">";
  morvath::common::win::UniqueLocal textOwner(text);
  return morvath::common::win::Narrow(text);
}

// The account the test runs as, in the text form of a security identifier.
std::string CurrentUserSid() {
  // Returns an empty string on any failure; callers assert it is not empty.
  morvath::common::win::UniqueHandle token;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put())) return "";
  // Fixed 256-byte buffer; if the user entry with its SID does not fit, the call fails and the
  // result is empty.
  unsigned char buffer[256] = {};
  DWORD size = 0;
  if (!::GetTokenInformation(token.get(), TokenUser, buffer, sizeof buffer, &size)) return "";
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) return "";
  morvath::common::win::UniqueLocal owner(text);
  return morvath::common::win::Narrow(text);
}

// A protected list of an administrator's own, as the descriptor's text form
// gives it.
void SetAccessList(const std::string& path, const std::string& sddl) {
  // Only the access list is applied; owner and group stay as they were.
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(morvath::common::win::Wide(sddl).c_str(), SDDL_REVISION_1, &sd,
                                                                     nullptr));
  morvath::common::win::UniqueLocal sdOwner(sd);
  ASSERT_TRUE(::SetFileSecurityW(morvath::common::win::Wide(path).c_str(), DACL_SECURITY_INFORMATION, sd)) << ::GetLastError();
}

// Wine keeps of a list only what its file modes can hold (here: nobody but
// SYSTEM and the owner may read), which is enough to see it kept or lost.
TEST_F(StandardFileTest, ARewriteKeepsTheAccessListOfTheFileItReplaces) {
  const std::string me = CurrentUserSid();
  ASSERT_FALSE(me.empty());
  // The restricted list includes the current account so the test can still read and rewrite the
  // file.
  const std::string restricted = "D:P(A;;FA;;;SY)(A;;FA;;;" + me + ")";
  ASSERT_TRUE(fs_.WriteFile(At("fresh.txt"), "x", 0644));
  // A new file's descriptor is the baseline that a lost list would fall back to.
  const std::string fresh = DescriptorText(At("fresh.txt"));

  const std::string config = At("agent-config.yml");
  ASSERT_TRUE(fs_.WriteFile(config, "version: 1.0\n", 0644));
  SetAccessList(config, restricted);
  const std::string before = DescriptorText(config);
  ASSERT_NE(before, fresh) << "the list set cannot be told from the one a new file gets";

  // The rewrite must change content while the descriptor compares equal to the one set by hand.
  ASSERT_TRUE(fs_.WriteFile(config, "version: 1.0\ntasks: []\n", 0644));
  EXPECT_EQ(Read(config), "version: 1.0\ntasks: []\n");
  EXPECT_EQ(DescriptorText(config), before);

  pugi::xml_document doc;
  doc.append_child("unattend");
  const std::string unattend = At("unattend.xml");
  ASSERT_TRUE(fs_.WriteXmlToFile(doc, unattend));
  SetAccessList(unattend, restricted);
  const std::string xmlBefore = DescriptorText(unattend);
  // WriteXmlToFile keeps the list the same way WriteFile does.
  ASSERT_TRUE(fs_.WriteXmlToFile(doc, unattend));
  EXPECT_EQ(DescriptorText(unattend), xmlBefore);

  // Nothing is left beside the files.
  auto names = fs_.ReadDir(root_);
  ASSERT_TRUE(names);
  // Three entries: fresh.txt, agent-config.yml and unattend.xml, with no temporary file left.
  EXPECT_EQ(names->size(), 3u);
}

// Returns INVALID_FILE_ATTRIBUTES when the path cannot be queried, which never equals the expected
// values.
DWORD AttributesOf(const std::string& path) { return ::GetFileAttributesW(morvath::common::win::Wide(path).c_str()); }

// A rewrite changes the content and nothing else that the file carries: a
// hidden system file stays one (with the archive bit that any change sets),
// and a read-only file is refused, as Windows refuses to write it, and kept.
// Wine keeps of the attributes only these bits, and neither the creation
// time nor alternate streams, so those are left to a real Windows.
TEST_F(StandardFileTest, ARewriteKeepsTheAttributesOfTheFileItReplaces) {
  const DWORD hiddenSystem = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  const std::string desktop = At("desktop.ini");
  ASSERT_TRUE(fs_.WriteFile(desktop, "[.ShellClassInfo]\r\n", 0644));
  ASSERT_TRUE(::SetFileAttributesW(morvath::common::win::Wide(desktop).c_str(), hiddenSystem));
  ASSERT_TRUE(fs_.WriteFile(desktop, "[.ShellClassInfo]\r\nIconResource=x.ico,0\r\n", 0644));
  EXPECT_EQ(Read(desktop), "[.ShellClassInfo]\r\nIconResource=x.ico,0\r\n");
  // The archive bit appears because the content changed; hidden and system are carried over.
  EXPECT_EQ(AttributesOf(desktop), hiddenSystem | FILE_ATTRIBUTE_ARCHIVE);

  pugi::xml_document doc;
  doc.append_child("unattend");
  const std::string unattend = At("unattend.xml");
  ASSERT_TRUE(fs_.WriteXmlToFile(doc, unattend));
  ASSERT_TRUE(::SetFileAttributesW(morvath::common::win::Wide(unattend).c_str(), FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(fs_.WriteXmlToFile(doc, unattend));
  EXPECT_EQ(AttributesOf(unattend), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);

  const std::string locked = At("locked.txt");
  ASSERT_TRUE(fs_.WriteFile(locked, "kept", 0644));
  ASSERT_TRUE(::SetFileAttributesW(morvath::common::win::Wide(locked).c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  // The read-only attribute makes the rewrite fail with access denied in the usual open-error
  // form, and the old content stays.
  auto refused = fs_.WriteFile(locked, "new", 0644);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "open " + locked + ": " + morvath::common::syserror::SystemText(ERROR_ACCESS_DENIED));
  EXPECT_EQ(Read(locked), "kept");
  EXPECT_EQ(AttributesOf(locked), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);

  auto names = fs_.ReadDir(root_);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"desktop.ini", "locked.txt", "unattend.xml"})) << "nothing is left beside the files";
}

// A file of the agent's own is replaced the same way, but the new one gets
// what a new file in the folder gets, not what a hand gave the old one.
TEST_F(StandardFileTest, AnOwnFileIsReplacedByANewFile) {
  const std::string me = CurrentUserSid();
  ASSERT_FALSE(me.empty());
  ASSERT_TRUE(fs_.WriteFile(At("fresh.txt"), "x", 0644));
  const std::string fresh = DescriptorText(At("fresh.txt"));

  const std::string state = At("state.json");
  // WriteOwnFile on a new path yields the same descriptor as any new file in the folder.
  ASSERT_TRUE(fs_.WriteOwnFile(state, "{}"));
  EXPECT_EQ(Read(state), "{}");
  EXPECT_EQ(DescriptorText(state), fresh);
  SetAccessList(state, "D:P(A;;FA;;;SY)(A;;FA;;;" + me + ")");
  ASSERT_TRUE(::SetFileAttributesW(morvath::common::win::Wide(state).c_str(), FILE_ATTRIBUTE_HIDDEN));
  ASSERT_NE(DescriptorText(state), fresh);

  // After a hand-set list and hidden attribute, the rewrite must drop both rather than carry them
  // over.
  ASSERT_TRUE(fs_.WriteOwnFile(state, "{\"state\": []}"));
  EXPECT_EQ(Read(state), "{\"state\": []}");
  EXPECT_EQ(DescriptorText(state), fresh);
  EXPECT_EQ(AttributesOf(state) & FILE_ATTRIBUTE_HIDDEN, 0u);

  auto names = fs_.ReadDir(root_);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"fresh.txt", "state.json"})) << "nothing is left beside the files";
}

// The file written beside the destination has a short name of its own, so a
// file whose name is as long as a name may be is written and rewritten.
TEST_F(StandardFileTest, AFileWithTheLongestNameIsWrittenAndRewritten) {
  // 251 letters plus ".txt" make 255 characters.
  const std::string name = std::string(251, 'n') + ".txt";
  ASSERT_EQ(name.size(), 255u);
  const std::string path = At(name);
  auto created = fs_.WriteFile(path, "first", 0644);
  ASSERT_TRUE(created) << created.error().Message();
  auto rewritten = fs_.WriteFile(path, "second", 0644);
  ASSERT_TRUE(rewritten) << rewritten.error().Message();
  EXPECT_EQ(Read(path), "second");
  auto names = fs_.ReadDir(root_);
  ASSERT_TRUE(names);
  // Only the destination remains, so the file written beside it was renamed or removed in both
  // rounds.
  EXPECT_EQ(*names, std::vector<std::string>{name});
}

TEST_F(StandardFileTest, FoldersAndTemporaryNames) {
  // Mkdir does not create missing parents, unlike MkdirAll.
  ASSERT_FALSE(fs_.Mkdir(At("a\\b"), 0700)) << "parent missing";
  ASSERT_TRUE(fs_.MkdirAll(At("a\\b\\c"), 0700));
  // MkdirAll succeeds when the whole path already exists.
  ASSERT_TRUE(fs_.MkdirAll(At("a\\b\\c"), 0700));
  // Mode 0444 makes a read-only file that RemoveAll below must still delete.
  ASSERT_TRUE(fs_.WriteFile(At("a\\b\\c\\f.txt"), "1", 0444));
  ASSERT_TRUE(fs_.WriteFile(At("a\\z.txt"), "2", 0644));
  ASSERT_TRUE(fs_.WriteFile(At("a\\b\\y.txt"), "3", 0644));
  // MkdirAll fails when a path component is a file.
  EXPECT_FALSE(fs_.MkdirAll(At("a\\z.txt\\q"), 0700));
  auto [files, err] = fs_.GetFilesInPath(At("a"));
  EXPECT_FALSE(err);
  // The listing recurses into subfolders and returns full paths in this order.
  EXPECT_EQ(files, (std::vector<std::string>{At("a\\b\\c\\f.txt"), At("a\\b\\y.txt"), At("a\\z.txt")}));
  auto single = fs_.GetFilesInPath(At("a\\z.txt"));
  // A file path lists just that file.
  EXPECT_EQ(single.first, std::vector<std::string>{At("a\\z.txt")});
  EXPECT_FALSE(fs_.Delete(At("a\\b"))) << "not empty";
  ASSERT_TRUE(fs_.RemoveAll(At("a"))) << "read-only files included";
  EXPECT_FALSE(*fs_.IsPathPresent(At("a")));

  // Temporary names under the local temp folder, created when missing.
  auto blank = fs_.TempDir("", " \t");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "prefix for temp directory can't be empty");
  EXPECT_FALSE(*fs_.IsPathPresent(morvath::common::config::Paths().LocalTempDir));
  // An empty folder argument means the configured local temp folder, which the first call creates;
  // two calls give distinct names.
  auto d1 = fs_.TempDir("", "Morvath");
  auto d2 = fs_.TempDir("", "Morvath");
  ASSERT_TRUE(d1 && d2);
  EXPECT_NE(*d1, *d2);
  EXPECT_EQ(morvath::common::config::ParentPath(*d1), morvath::common::config::Paths().LocalTempDir);
  EXPECT_TRUE(morvath::common::config::BaseName(*d1).starts_with("Morvath"));
  // The text before '*' must start the base name and the text after it must end it.
  auto f = fs_.TempFile("run-*.ps1");
  ASSERT_TRUE(f) << f.error().Message();
  std::string name = morvath::common::config::BaseName(fs_.Name(*f));
  EXPECT_TRUE(name.starts_with("run-") && name.ends_with(".ps1")) << name;
  ASSERT_TRUE(fs_.WriteString(*f, "x"));
  ASSERT_TRUE(fs_.Close(*f));
  // A pattern containing a path separator is refused.
  EXPECT_FALSE(fs_.TempFile("a\\b*"));
}

TEST_F(StandardFileTest, ZipFilesOfRealFiles) {
  ASSERT_TRUE(fs_.MkdirAll(At("logs"), 0700));
  ASSERT_TRUE(fs_.WriteFile(At("logs\\agent.log"), "agent\n", 0644));
  ASSERT_TRUE(fs_.WriteFile(At("logs\\Fehler ü.log"), std::string(50000, 'e'), 0644));
  // A log still being written is zipped too.
  auto writer = fs_.OpenFile(At("logs\\agent.log"), kWriteOnly | kAppend, 0644);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(fs_.ZipFiles(At("logs.zip"), {At("logs\\agent.log"), At("logs\\Fehler ü.log")}));
  ASSERT_TRUE(fs_.Close(*writer));
  auto entries = morvath::common::fs::zip::ReadArchive(Read(At("logs.zip")));
  ASSERT_TRUE(entries) << entries.error().Message();
  ASSERT_EQ(entries->size(), 2u);
  // Entry names come from the folder path with forward slashes only; the entries follow the order
  // the files were given in.
  std::string prefix = morvath::common::fs::zip::EntryName(At("logs"));
  EXPECT_EQ(prefix.find('\\'), std::string::npos);
  EXPECT_EQ((*entries)[0].Name, prefix + "/agent.log");
  EXPECT_EQ((*entries)[0].Content, "agent\n");
  EXPECT_EQ((*entries)[1].Name, prefix + "/Fehler ü.log");
  EXPECT_EQ((*entries)[1].Content.size(), 50000u);

  // A missing file makes ZipFiles fail with a not-exist error, yet the archive keeps the entry
  // already written for the file before it.
  auto partial = fs_.ZipFiles(At("partial.zip"), {At("logs\\agent.log"), At("logs\\missing.log")});
  ASSERT_FALSE(partial);
  EXPECT_TRUE(fs_.IsNotExist(partial.error()));
  auto kept = morvath::common::fs::zip::ReadArchive(Read(At("partial.zip")));
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_EQ(kept->size(), 1u);
}

}  // namespace
}  // namespace morvath::common::fs
