/*
 * Tests the sysprep preparation against the fakes held by FakeUtil. Covered are the answer file
 * edit with its encodings and failures, the clean-up lists and retry timing, the wallpaper
 * take-down, the Sysprep command line, which preparation steps stop the run, the restore of the
 * lock-out settings and the gate on the running agent. Machine and WallpaperMachine build a ready
 * fake machine, and Texts and Observe read the results back from the fakes. Each table-driven case
 * builds a fresh machine, so no state carries over between cases.
 */
#include "Agent/sysprep/sysprep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "Agent/state/state.h"
#include "Common/config/paths.h"
#include "Common/fs/path_error.h"
#include "Common/process/env.h"
#include "Common/process/stop.h"
#include "Common/syserror/syserror.h"
#include "Common/text/ascii.h"
#include "Common/text/utf.h"
#include "Sys/svcmgr/svcmgr.h"
#include "Sys/wmi/provider.h"
#include "TestSupport/fake_util.h"

namespace morvath::agent::sysprep {
namespace {

namespace config = morvath::common::config;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::string_view_literals;
using testing::FakeUtil;
using testing::Hive;

// Orders 1, 2, 3 and 01 in the specialize pass; only 1 and 2 match exactly. Two locales are empty
// and two are set. The oobeSystem pass holds a Deployment command with Order 1 that the specialize
// path must not reach.
constexpr const char* kUnattend = R"(<?xml version="1.0" encoding="utf-8"?>
<unattend xmlns="urn:schemas-microsoft-com:unattend" xmlns:wcm="http://schemas.microsoft.com/WMIConfig/2002/State">
  <settings pass="specialize">
    <component name="Microsoft-Windows-Deployment" processorArchitecture="amd64">
      <RunSynchronous>
        <RunSynchronousCommand wcm:action="add">
          <Order>1</Order>
          <Path>placeholder one</Path>
        </RunSynchronousCommand>
        <RunSynchronousCommand wcm:action="add">
          <Order>2</Order>
          <Path>placeholder two</Path>
        </RunSynchronousCommand>
        <RunSynchronousCommand wcm:action="add">
          <Order>3</Order>
          <Path>keep three</Path>
        </RunSynchronousCommand>
        <RunSynchronousCommand wcm:action="add">
          <Order>01</Order>
          <Path>keep zero one</Path>
        </RunSynchronousCommand>
      </RunSynchronous>
    </component>
  </settings>
  <settings pass="oobeSystem">
    <component name="Microsoft-Windows-International-Core" processorArchitecture="amd64">
      <InputLocale></InputLocale>
      <SystemLocale>de-DE</SystemLocale>
      <UILanguage/>
      <UserLocale>fr-FR</UserLocale>
    </component>
    <component name="Microsoft-Windows-Deployment" processorArchitecture="amd64">
      <RunSynchronous>
        <RunSynchronousCommand wcm:action="add">
          <Order>1</Order>
          <Path>oobe pass is left alone</Path>
        </RunSynchronousCommand>
      </RunSynchronous>
    </component>
  </settings>
</unattend>
)";

// The texts of every element that a path selects, in document order.
std::vector<std::string> Texts(const std::string& xml, const std::string& xpath) {
  // Each call parses its own copy of the XML, so results are read as a later reader would read the
  // written file.
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(xml.c_str()));
  std::vector<std::string> out;
  // text().get() gives "" for an element without text, such as `<UILanguage/>`.
  for (const auto& n : doc.select_nodes(xpath.c_str())) out.push_back(n.node().text().get());
  return out;
}

// Every Path under the specialize commands, in document order.
const std::string kSpecializePaths = std::string(kRunSynchronousPath) + "/Path";
// The oobeSystem commands, which the edit must leave alone.
const std::string kOobePaths =
    "//settings[@pass='oobeSystem']/component[@name='Microsoft-Windows-Deployment']/RunSynchronous/"
    "RunSynchronousCommand/Path";
// All four children of International-Core, in file order: InputLocale, SystemLocale, UILanguage
// and UserLocale.
const std::string kLocales = "//settings[@pass='oobeSystem']/component[@name='Microsoft-Windows-International-Core']/*";

// A sharing violation: the one error that deleteFiles treats as "in use".
Error InUse() { return morvath::common::syserror::StandardError(morvath::common::syserror::kErrorSharingViolation); }


// A machine ready for the preparation: the answer file, the administrator,
// the default locale, the Sormid service, Sysprep and remote desktop allowed.
struct Machine {
  FakeUtil f;
  const config::PathValues& paths = config::Paths();

  Machine() {
    f.file->AddFile(paths.UnattendPath, kUnattend);
    // Of the two accounts, "Admin Talvern" with the -500 SID is the one that the edit expects as
    // administrator.
    f.wmi->Backend().SetRecords(std::vector<morvath::sys::wmi::Win32_UserAccount>{
        {"Guest", "S-1-5-21-1-2-3-501"}, {"Admin Talvern", "S-1-5-21-1-2-3-500"}});
    // The locale is stored in the users hive, where EditUnattend reads it.
    f.reg->SetString(std::string(kInternationalKey), std::string(kLocaleNameValue), "en-GB", Hive::kUsers);
    // Starts automatic, so that a restore can be seen as the start type coming back.
    f.svc->AddService(std::string(kSormidServiceName), morvath::sys::svcmgr::Running, morvath::sys::svcmgr::StartAutomatic);
    // Only existence matters, since the preparation only Stats Sysprep.exe.
    f.file->AddFile(paths.SysprepExePath, "MZ");
    // Remote desktop starts allowed (0), so that a refusal shows up as 1 and a restore as 0 again.
    f.reg->SetDword(std::string(kTerminalServerKey), std::string(kDenyTsConnectionsName), 0);
  }
  // "<missing>" keeps a deleted file distinguishable from an empty one.
  std::string Unattend() { return f.file->Contents(paths.UnattendPath).value_or("<missing>"); }
  // nullopt when the value cannot be read.
  std::optional<uint64_t> DenyTs() {
    auto v = f.reg->GetLocalMachineIntegerValue(std::string(kTerminalServerKey), std::string(kDenyTsConnectionsName));
    return v ? std::optional<uint64_t>(v->Number) : std::nullopt;
  }
  Status Edit() { return EditUnattend(*f.file, *f.permission, *f.wmi, *f.reg, paths.UnattendPath); }
};

// Orders 1 and 2 get the two commands, 3 and 01 stay, and the oobe command is untouched.
// InputLocale and UILanguage, being empty, become en-GB, while de-DE and fr-FR stay.
TEST(EditUnattendTest, SetsBothSpecializeCommandsAndOnlyTheEmptyLocales) {
  Machine m;
  ASSERT_TRUE(m.Edit());
  const std::string xml = m.Unattend();
  EXPECT_THAT(Texts(xml, kSpecializePaths),
              ElementsAre("net user \"Admin Talvern\" /ACTIVE:YES /LOGONPASSWORDCHG:NO /EXPIRES:NEVER /PASSWORDREQ:YES",
                          "\"" + m.paths.AgentExePath + "\" internal randomize-password --username \"Admin Talvern\"",
                          "keep three", "keep zero one"));
  EXPECT_THAT(Texts(xml, kOobePaths), ElementsAre("oobe pass is left alone"));
  EXPECT_THAT(Texts(xml, kLocales), ElementsAre("en-GB", "de-DE", "en-GB", "fr-FR"));
  // The Order numbers and the rest of the file stay.
  EXPECT_THAT(Texts(xml, std::string(kRunSynchronousPath) + "/Order"), ElementsAre("1", "2", "3", "01"));
  // A prefixed attribute survives the round trip through pugixml.
  EXPECT_THAT(xml, HasSubstr("wcm:action=\"add\""));
}

// A name with &, < and > goes into the file escaped and reads back inside the quotes as it was.
TEST(EditUnattendTest, AnAdministratorNameCannotBendTheCommands) {
  Machine m;
  m.f.wmi->Backend().SetRecords(std::vector<morvath::sys::wmi::Win32_UserAccount>{{"R&D <ops>", "S-1-5-21-9-500"}});
  ASSERT_TRUE(m.Edit());
  const std::string xml = m.Unattend();
  // The raw bytes hold the XML escapes, not the bare characters.
  EXPECT_THAT(xml, HasSubstr("R&amp;D &lt;ops&gt;"));
  auto paths = Texts(xml, kSpecializePaths);
  // Both edited Paths must exist before they are indexed.
  ASSERT_GE(paths.size(), 2u);
  EXPECT_EQ(paths[0], "net user \"R&D <ops>\" /ACTIVE:YES /LOGONPASSWORDCHG:NO /EXPIRES:NEVER /PASSWORDREQ:YES");
  EXPECT_THAT(paths[1], ::testing::EndsWith("internal randomize-password --username \"R&D <ops>\""));
}

// A command without an Order keeps its Path. An Order 2 without a Path gets one appended. For a
// Path holding a comment, the new text is put in front of the comment, so Texts reads "net user
// ..." first. A UILanguage that holds only a comment counts as empty.
TEST(EditUnattendTest, MissingElementsNeitherStopNorBreakTheFile) {
  Machine m;
  m.f.file->AddFile(m.paths.UnattendPath, R"(<unattend>
  <settings pass="specialize">
    <component name="Microsoft-Windows-Deployment">
      <RunSynchronous>
        <RunSynchronousCommand><Path>no order</Path></RunSynchronousCommand>
        <RunSynchronousCommand><Order>2</Order></RunSynchronousCommand>
        <RunSynchronousCommand><Order>1</Order><Path><!-- note -->old</Path></RunSynchronousCommand>
      </RunSynchronous>
    </component>
  </settings>
  <settings pass="oobeSystem">
    <component name="Microsoft-Windows-International-Core"><UILanguage><!-- empty --></UILanguage></component>
  </settings>
</unattend>)");
  ASSERT_TRUE(m.Edit());
  const std::string xml = m.Unattend();
  auto paths = Texts(xml, kSpecializePaths);
  // Three Paths, because the one that was added counts as well.
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[0], "no order");
  EXPECT_THAT(paths[1], HasSubstr("randomize-password"));  // the missing Path was added
  EXPECT_THAT(paths[2], ::testing::StartsWith("net user "));
  EXPECT_THAT(Texts(xml, kLocales), ElementsAre("en-GB"));

  // A file without any of the elements is written back unchanged in meaning.
  m.f.file->AddFile(m.paths.UnattendPath, "<unattend><settings pass=\"windowsPE\"/></unattend>");
  ASSERT_TRUE(m.Edit());
  EXPECT_THAT(m.Unattend(), HasSubstr("<settings pass=\"windowsPE\""));
}

// UTF-8 text as UTF-16 bytes of one order, after their byte-order mark.
std::string Utf16Bytes(std::string_view utf8, bool bigEndian) {
  // FF FE marks little-endian and FE FF big-endian UTF-16.
  std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (char16_t unit : morvath::common::text::Utf8ToUtf16Lossy(utf8)) {
    // Each 16-bit unit is split into its high and low bytes.
    const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
    out += bigEndian ? high : low;
    out += bigEndian ? low : high;
  }
  return out;
}

// The answer file is read back by Windows Setup: whatever encoding it came
// in, the bytes written are in the encoding that its declaration names, and
// an XML reader gets every text, the new ones included, as it was meant.
TEST(EditUnattendTest, TheAnswerFileStaysInAnEncodingItsDeclarationNames) {
  // kUnattend without its first line, the declaration.
  const std::string body = std::string(kUnattend).substr(std::string_view(kUnattend).find('\n') + 1);
  // The same body declared as utf-16.
  const std::string utf16 = R"(<?xml version="1.0" encoding="utf-16"?>)" "\n" + body;
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"UTF-8", kUnattend},
      {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF" + std::string(kUnattend)},
      {"UTF-16 little-endian", Utf16Bytes(utf16, false)},
      {"UTF-16 big-endian", Utf16Bytes(utf16, true)},
      {"UTF-16 without a declaration", Utf16Bytes(body, false)},
      {"Latin-1", R"(<?xml version="1.0" encoding="ISO-8859-1"?>)" "\n<!-- R\xE9sum\xE9 -->\n" + body},
  };
  // A non-ASCII name, so that the new text also has to survive each encoding.
  const std::string admin = "T\xC3\xA4lvern \xCE\xA9 Admin";  // ä and a Greek capital omega
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.f.wmi->Backend().SetRecords(std::vector<morvath::sys::wmi::Win32_UserAccount>{{admin, "S-1-5-21-1-2-3-500"}});
    m.f.file->AddFile(m.paths.UnattendPath, c.bytes);
    ASSERT_TRUE(m.Edit());

    const std::string written = m.Unattend();
    pugi::xml_document doc;
    const pugi::xml_parse_result read =
        doc.load_buffer(written.data(), written.size(), pugi::parse_default | pugi::parse_declaration);
    ASSERT_TRUE(read) << read.description();
    // The encoding the reader finds in the bytes is the one declared (none
    // declared means UTF-8).
    const std::string declared = morvath::common::text::ToLowerAscii(
        doc.first_child().type() == pugi::node_declaration ? doc.first_child().attribute("encoding").value() : "");
    // pugixml reports the encoding that it detected in the bytes.
    const bool utf16 = read.encoding == pugi::encoding_utf16_le || read.encoding == pugi::encoding_utf16_be;
    if (utf16) {
      EXPECT_EQ(declared, "utf-16");
      // Written UTF-16 must begin with a byte-order mark.
      EXPECT_TRUE(written.starts_with("\xFF\xFE") || written.starts_with("\xFE\xFF")) << "UTF-16 starts with its mark";
    } else {
      // Anything that is not UTF-16 must be UTF-8, either undeclared or declared utf-8.
      EXPECT_EQ(read.encoding, pugi::encoding_utf8);
      EXPECT_THAT(declared, ::testing::AnyOf("", "utf-8"));
    }
    std::vector<std::string> paths;
    for (const auto& n : doc.select_nodes(kSpecializePaths.c_str())) paths.push_back(n.node().text().get());
    // All four specialize Paths must survive, whatever the encoding.
    ASSERT_EQ(paths.size(), 4u);
    EXPECT_EQ(paths[0], "net user \"" + admin + "\" /ACTIVE:YES /LOGONPASSWORDCHG:NO /EXPIRES:NEVER /PASSWORDREQ:YES");
    EXPECT_EQ(paths[2], "keep three");
  }
  // A file that came in UTF-16 goes back in UTF-16.
  Machine m;
  m.f.file->AddFile(m.paths.UnattendPath, Utf16Bytes(utf16, false));
  ASSERT_TRUE(m.Edit());
  // Little-endian input comes back little-endian: FF FE, then "<?xml" with a zero high byte after
  // each character. The sv literal keeps the embedded NULs in the comparison.
  EXPECT_TRUE(m.Unattend().starts_with("\xFF\xFE<\0?\0x\0m\0l\0"sv));
}

// An answer file in a character set of one byte a character is read into
// Unicode and written as UTF-8, declared so: an XML reader that believes the
// declaration reads every old text as it was and every new one as it is.
// One in an encoding that cannot be read is refused and left as it is.
TEST(EditUnattendTest, AnAnswerFileOfOneByteACharacterIsWrittenAsUtf8) {
  // The declaration is removed so that `file` can add one with any encoding name.
  const std::string body = std::string(kUnattend).substr(std::string_view(kUnattend).find('\n') + 1);
  // The text stands in the third command, which the edit leaves alone.
  // A byte-order mark of UTF-8 may stand before the declaration.
  auto file = [&body](std::string_view encoding, std::string_view text, std::string_view mark = "") {
    std::string bytes =
        std::string(mark) + "<?xml version=\"1.0\" encoding=\"" + std::string(encoding) + "\"?>\n" + body;
    // 10 is the length of "keep three", the text of the third command, so the bytes under test
    // land in a Path that the edit leaves as it is.
    return bytes.replace(bytes.find("keep three"), 10, text);
  };
  // The three bytes of the UTF-8 byte-order mark.
  constexpr std::string_view kMark = "\xEF\xBB\xBF";
  const struct {
    const char* Encoding;
    std::string Text;  // in the encoding
    std::string Utf8;  // the same text
    // Empty means no mark.
    std::string_view Mark = "";
  } cases[] = {
      {"windows-1252", "Caf\xE9 \x80 5", "Caf\xC3\xA9 \xE2\x82\xAC 5"},
      {"ISO-8859-1", "R\xE9sum\xE9", "R\xC3\xA9sum\xC3\xA9"},
      {"iso-8859-15", "\xA4 \xBD", "\xE2\x82\xAC \xC5\x93"},
      {"iso-8859-5", "\xB0\xD4\xDC\xD8\xDD", "\xD0\x90\xD0\xB4\xD0\xBC\xD0\xB8\xD0\xBD"},
      {"US-ASCII", "plain", "plain"},
      // Other names of the same sets.
      {"latin-1", "R\xE9sum\xE9", "R\xC3\xA9sum\xC3\xA9"},
      {"L1", "\x85", "\xC2\x85"},
      {"cp819", "\xE9", "\xC3\xA9"},
      {"x-cp1252", "\x80", "\xE2\x82\xAC"},
      {"latin2", "\xA1", "\xC4\x84"},
      // After a byte-order mark that its bytes belie, the declaration is
      // what other readers go by.
      {"windows-1252", "Soci\xE9t\xE9", "Soci\xC3\xA9t\xC3\xA9", kMark},
      {"ISO-8859-1", "R\xE9sum\xE9", "R\xC3\xA9sum\xC3\xA9", kMark},
      // Bytes of ASCII read alike in both.
      {"windows-1252", "plain", "plain", kMark},
  };
  const std::string admin = "T\xC3\xA4lvern \xCE\xA9 Admin";  // ä and a Greek capital omega
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Encoding) + (c.Mark.empty() ? "" : " after a byte-order mark"));
    Machine m;
    m.f.wmi->Backend().SetRecords(std::vector<morvath::sys::wmi::Win32_UserAccount>{{admin, "S-1-5-21-1-2-3-500"}});
    m.f.file->AddFile(m.paths.UnattendPath, file(c.Encoding, c.Text, c.Mark));
    ASSERT_TRUE(m.Edit());

    const std::string written = m.Unattend();
    // The whole output, including the old texts, must be valid UTF-8.
    EXPECT_TRUE(morvath::common::text::IsValidUtf8(written));
    // The written file starts with the utf-8 declaration and nothing before it, so a mark that was
    // read in is not written back.
    EXPECT_TRUE(written.starts_with("<?xml version=\"1.0\" encoding=\"utf-8\"?>")) << written.substr(0, 60);
    pugi::xml_document doc;
    // Parsed as UTF-8 on purpose, so that any wrong conversion would show in the texts.
    ASSERT_TRUE(doc.load_buffer(written.data(), written.size(), pugi::parse_default, pugi::encoding_utf8));
    std::vector<std::string> paths;
    for (const auto& n : doc.select_nodes(kSpecializePaths.c_str())) paths.push_back(n.node().text().get());
    ASSERT_EQ(paths.size(), 4u);
    EXPECT_EQ(paths[0], "net user \"" + admin + "\" /ACTIVE:YES /LOGONPASSWORDCHG:NO /EXPIRES:NEVER /PASSWORDREQ:YES");
    // paths[2] is the replaced third command, which must read as the expected UTF-8 text.
    EXPECT_EQ(paths[2], c.Utf8);
  }

  // The offsets follow from the lengths. With a windows-1252 declaration, the declaration line is
  // 46 bytes, so the replaced text starts at 686, and at 689 after the 3-byte mark. The "utf-8"
  // name is 7 bytes shorter, so the text starts at 679, and its bad byte after "Soci" is at 683,
  // or 686 with the mark. Without a declaration, the text starts at 640 of the body, plus 3 for
  // the mark, giving 643.
  const std::pair<std::string, std::string> refused[] = {
      {file("shift_jis", "\x83\x65"),
       "its declaration names the encoding \"shift_jis\", which cannot be read (save it as UTF-8, UTF-16, "
       "windows-1252 or ISO-8859)"},
      {file("windows-1252", "\x81"), "the byte 0x81 at offset 686 is not a character in windows-1252"},
      {file("windows-1252", "\x81", kMark), "the byte 0x81 at offset 689 is not a character in windows-1252"},
      // A set that cannot be read is refused after a byte-order mark too,
      // whether or not the bytes would pass for UTF-8.
      {file("windows-1250", "Soci\xE9t\xE9", kMark),
       "its declaration names the encoding \"windows-1250\", which cannot be read (save it as UTF-8, UTF-16, "
       "windows-1252 or ISO-8859)"},
      {file("windows-1250", "Soci\xC3\xA9t\xC3\xA9", kMark),
       "its declaration names the encoding \"windows-1250\", which cannot be read (save it as UTF-8, UTF-16, "
       "windows-1252 or ISO-8859)"},
      // UTF-8 beyond ASCII after the mark, and another set declared: which
      // of the two texts was meant cannot be told.
      {file("windows-1252", "Soci\xC3\xA9t\xC3\xA9", kMark),
       "it starts with a UTF-8 byte-order mark, its declaration names the encoding \"windows-1252\", and its text "
       "reads differently in the two (save it in one encoding, declared as such)"},
      // Read as UTF-8 (declared so, or by its mark) and not UTF-8.
      {file("utf-8", "Soci\xE9t\xE9"),
       "it is read as UTF-8, but the byte 0xE9 at offset 683 is not valid UTF-8 (save it as UTF-8, or declare the "
       "encoding it is in)"},
      {file("utf-8", "Soci\xE9t\xE9", kMark),
       "it is read as UTF-8, but the byte 0xE9 at offset 686 is not valid UTF-8 (save it as UTF-8, or declare the "
       "encoding it is in)"},
      {std::string(kMark) + body.substr(0, body.find("keep three")) + "\xFF" + body.substr(body.find("keep three")),
       "it is read as UTF-8, but the byte 0xFF at offset 643 is not valid UTF-8 (save it as UTF-8, or declare the "
       "encoding it is in)"},
  };
  // Each refused file gives the exact message and is left byte for byte as it was.
  for (const auto& [bytes, why] : refused) {
    Machine m;
    m.f.file->AddFile(m.paths.UnattendPath, bytes);
    auto st = m.Edit();
    ASSERT_FALSE(st) << why;
    // The edit's prefix is followed by the file system's parse error, which names the path and the
    // reason.
    EXPECT_EQ(st.error().Message(), "Failed to read unattend.xml: failed to parse XML file " + m.paths.UnattendPath +
                                        ": " + why);
    EXPECT_EQ(m.Unattend(), bytes);
  }
}

TEST(EditUnattendTest, FailuresLeaveTheFileAsItWas) {
  // An access-denied error, used both for the failing Stat and for the failing write.
  const Error denied = morvath::common::syserror::StandardError(morvath::common::syserror::kErrorAccessDenied);
  struct Case {
    const char* name;
    std::function<void(Machine&)> arrange;
    std::string message;  // the start of the error
  };
  const std::string path = config::Paths().UnattendPath;
  const std::vector<Case> cases = {
      {"missing file", [](Machine& m) { (void)m.f.file->Delete(m.paths.UnattendPath); },
       "Unattend.xml file not found at path '" + path + "'"},
      {"stat fails", [&](Machine& m) { m.f.file->FailOperationOn("Stat", m.paths.UnattendPath, denied); },
       "Error checking Unattend.xml file at path '" + path + "': "},
      {"owned by a user",
       [](Machine& m) {
         // The file is owned by a user SID, which the permission check refuses even though the
         // file's access list is given.
         m.f.permission->SetFileSecurity(m.paths.UnattendPath,
                                         {"S-1-5-21-1-2-3-1001", true, {{true, 0, 0x1F01FF, "S-1-5-21-1-2-3-1001"}}});
       },
       "unattend.xml has unsafe permissions: '" + path + "' is owned by S-1-5-21-1-2-3-1001"},
      {"folder writable by users",
       [](Machine& m) {
         // A copy of the administrators-only security, plus one allow entry for the S-1-5-32-545
         // group set on the folder.
         auto open = testing::FakeAclManager::AdministratorsOnly();
         open.Entries.push_back({true, 0, 0x0002, "S-1-5-32-545"});
         m.f.permission->SetFileSecurity(config::ParentPath(m.paths.UnattendPath), open);
       },
       "unattend.xml has unsafe permissions: S-1-5-32-545 may change '" + config::ParentPath(path) + "'"},
      {"security unreadable", [](Machine& m) { m.f.permission->FailOperation("ReadFileSecurity", Error("no access")); },
       "unattend.xml has unsafe permissions: the owner and access list of '" + path + "' cannot be read: no access"},
      {"not XML", [](Machine& m) { m.f.file->AddFile(m.paths.UnattendPath, "<unattend><open>"); },
       "Failed to read unattend.xml: "},
      {"no administrator",
       [](Machine& m) {
         // Only a Guest account is present, so no administrator is found.
         m.f.wmi->Backend().SetRecords(std::vector<morvath::sys::wmi::Win32_UserAccount>{{"Guest", "S-1-5-21-1-501"}});
       },
       "Failed to get administrator account: error administrator account not found"},
      {"no locale",
       [](Machine& m) { m.f.reg->RemoveKey(std::string(kInternationalKey), Hive::kUsers); },
       "Failed to get locale: "},
      {"write fails", [&](Machine& m) { m.f.file->FailNext("WriteXmlToFile", denied); }, "Failed to write unattend.xml: "},
  };
  // Each case compares the file's contents before and after; a missing file stays missing (nullopt
  // on both sides).
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    c.arrange(m);
    const auto before = m.f.file->Contents(m.paths.UnattendPath);
    auto st = m.Edit();
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), ::testing::StartsWith(c.message));
    EXPECT_EQ(m.f.file->Contents(m.paths.UnattendPath), before);
  }
}

// In both passes the state files go and the config file stays. The agent logs and the setup logs
// go only with clean, and CloseFiles is called once only then.
TEST(CleanFilesTest, DeletesTheStateFilesAndWithCleanTheLogs) {
  const auto& paths = config::Paths();
  const auto stateFiles = morvath::agent::state::CurrentStateFile().ResetFilePaths();
  const std::vector<std::string> logs = {paths.AgentLogPath, paths.ErrLogPath, paths.ConsoleLogPath,
                                         paths.BenchLogPath, paths.TelemetryLogPath};
  // Built with separate components; the test relies on JoinPath giving the same paths as the slash
  // form that cleanUpList joins.
  const std::vector<std::string> setupLogs = {
      config::JoinPath({paths.SysprepDir, "Panther", "setupact.log"}),
      config::JoinPath({paths.SysprepDir, "Panther", "setuperr.log"}),
      config::JoinPath({paths.PantherDir, "setupact.log"}),
      config::JoinPath({paths.PantherDir, "setuperr.log"}),
      config::JoinPath({paths.PantherDir, "UnattendGC", "setupact.log"}),
      config::JoinPath({paths.PantherDir, "UnattendGC", "setuperr.log"})};
  for (bool clean : {false, true}) {
    SCOPED_TRACE(clean);
    FakeUtil f;
    for (const auto& p : stateFiles) f.file->AddFile(p, "x");
    for (const auto& p : logs) f.file->AddFile(p, "x");
    for (const auto& p : setupLogs) f.file->AddFile(p, "x");
    f.file->AddFile(paths.AgentConfigPath, "tasks");
    ASSERT_TRUE(CleanFiles(clean, *f.file, f.logger.get(), *f.clock));
    for (const auto& p : stateFiles) EXPECT_FALSE(f.file->Exists(p)) << p;
    for (const auto& p : logs) EXPECT_EQ(f.file->Exists(p), !clean) << p;
    for (const auto& p : setupLogs) EXPECT_EQ(f.file->Exists(p), !clean) << p;
    EXPECT_TRUE(f.file->Exists(paths.AgentConfigPath));
    EXPECT_EQ(f.logger->CloseFilesCalls(), clean ? 1 : 0);
  }
  // Nothing there is no error, and without a logger nothing is closed.
  FakeUtil f;
  ASSERT_TRUE(CleanFiles(true, *f.file, nullptr, *f.clock));
  EXPECT_EQ(f.logger->CloseFilesCalls(), 0);
}

// The second state file stays in use, giving 20 sleeps of 250 ms, 5 s in all. Delete runs once on
// the first file and then 21 times on the second (one first try and 20 retries). The third file is
// never reached, so it remains.
TEST(CleanFilesTest, AStateFileInUseIsRetriedForFiveSecondsAndThenReported) {
  FakeUtil f;
  const auto stateFiles = morvath::agent::state::CurrentStateFile().ResetFilePaths();
  for (const auto& p : stateFiles) f.file->AddFile(p, "x");
  // The in-use error arrives wrapped in a PathError and is still recognised as a sharing
  // violation, since it is retried.
  f.file->FailOperationOn("Delete", stateFiles[1], morvath::common::fs::PathError("remove", stateFiles[1], InUse()));
  const TimePoint start = f.clock->Now();
  auto st = CleanFiles(false, *f.file, nullptr, *f.clock);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Failed to delete '" + stateFiles[1] + "' because it is in use.");
  EXPECT_FALSE(f.file->Exists(stateFiles[0]));
  EXPECT_TRUE(f.file->Exists(stateFiles[1]));
  EXPECT_TRUE(f.file->Exists(stateFiles[2]));
  const auto sleeps = f.clock->Sleeps();
  EXPECT_EQ(sleeps.size(), 20u);
  for (auto s : sleeps) EXPECT_EQ(s, kCleanInterval);
  EXPECT_LE(f.clock->Now() - start, kCleanTimeout);
  // Each attempt starts at the file that failed: the first is deleted once.
  EXPECT_EQ(f.file->CallCount("Delete"), 1 + 21);
}

// Only the first Delete fails, so one sleep follows; the retry then deletes that file and the
// rest.
TEST(CleanFilesTest, AFileFreedDuringTheRetriesIsDeletedAndTheRestFollows) {
  FakeUtil f;
  const auto stateFiles = morvath::agent::state::CurrentStateFile().ResetFilePaths();
  for (const auto& p : stateFiles) f.file->AddFile(p, "x");
  f.file->FailNext("Delete", InUse());
  ASSERT_TRUE(CleanFiles(false, *f.file, nullptr, *f.clock));
  for (const auto& p : stateFiles) EXPECT_FALSE(f.file->Exists(p));
  EXPECT_EQ(f.clock->Sleeps().size(), 1u);
}

// The Panther setup log in use is skipped with its stdout line, and the next log is still deleted,
// with no sleep. An error other than a sharing violation on an agent log ends the clean-up at
// once, also with no sleep.
TEST(CleanFilesTest, ASetupLogInUseIsSkippedWithItsLineAndOtherFailuresEndAtOnce) {
  const auto& paths = config::Paths();
  const std::string setupLog = config::JoinPath({paths.PantherDir, "setupact.log"});
  const std::string nextLog = config::JoinPath({paths.PantherDir, "setuperr.log"});
  {
    FakeUtil f;
    f.file->AddFile(setupLog, "x");
    f.file->AddFile(nextLog, "x");
    f.file->FailOperationOn("Delete", setupLog, InUse());
    ::testing::internal::CaptureStdout();
    auto st = CleanFiles(true, *f.file, nullptr, *f.clock);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "File is in use, can't delete: '" + setupLog + "'\n");
    ASSERT_TRUE(st);
    EXPECT_TRUE(f.file->Exists(setupLog));
    EXPECT_FALSE(f.file->Exists(nextLog));
    EXPECT_TRUE(f.clock->Sleeps().empty());
  }
  {
    FakeUtil f;
    const std::string agentLog = paths.AgentLogPath;
    f.file->AddFile(agentLog, "x");
    f.file->FailOperationOn("Delete", agentLog, Error("broken disk"));
    auto st = CleanFiles(true, *f.file, nullptr, *f.clock);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "Failed to delete '" + agentLog + "': broken disk");
    EXPECT_TRUE(f.clock->Sleeps().empty());
  }
}

// A user with both pictures under AppData\Local and a wallpaper shortcut in the Startup folders of
// three profiles. A Public profile without a Startup folder has to be passed over.
struct WallpaperMachine {
  FakeUtil f;
  std::string home = "C:\\Users\\Talvern";
  std::string base = home + "\\AppData\\Local\\QarnWallpaper.jpg";
  std::string rendered = home + "\\AppData\\Local\\QarnWallpaper_Info.jpg";
  std::string shortcutA, shortcutDefault, shortcutDefaultUser;

  WallpaperMachine() {
    // The last field is the home directory, which clearWallpaper joins with AppData\Local.
    f.user->SetCurrentUser({"S-1-5-21-1-1001", "S-1-5-21-1-513", "HOST\\Talvern", "Talvern", home});
    f.file->AddFile(base, "base");
    f.file->AddFile(rendered, "rendered");
    const std::string& users = config::Paths().UsersDir;
    // The Startup folder of a profile under UsersDir.
    auto startup = [&](const std::string& name) {
      return config::JoinPath({users, name, "AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Startup"});
    };
    shortcutA = config::JoinPath({startup("Talvern"), "setwallpaper.lnk"});
    shortcutDefault = config::JoinPath({startup("Default"), "setwallpaper.lnk"});
    shortcutDefaultUser = config::JoinPath({startup("Default User"), "setwallpaper.lnk"});
    for (const auto& s : {shortcutA, shortcutDefault, shortcutDefaultUser}) f.file->AddFile(s, "lnk");
    f.file->AddDir(config::JoinPath({users, "Public"}));  // no Startup folder: passed over
  }
};

// Both a lower-case, forward-slash spelling with "./" in it and the exact path count as showing
// the rendered picture. The base picture is set back and kept, the rendered one is deleted, and
// the shortcuts of Talvern and Default are removed, while the one under Default User stays, as the
// test expects.
TEST(ClearWallpaperTest, TheRenderedPictureIsReplacedByTheUsersOwnWhateverTheSpelling) {
  for (const std::string& shown : {std::string("c:/users/TALVERN/AppData/Local/./QarnWallpaper_Info.jpg"),
                                  std::string("C:\\Users\\Talvern\\AppData\\Local\\QarnWallpaper_Info.jpg")}) {
    SCOPED_TRACE(shown);
    WallpaperMachine m;
    m.f.user->SetWallpaperPath(shown);
    ASSERT_TRUE(clearWallpaper(*m.f.file, *m.f.user, *m.f.logger));
    ASSERT_EQ(m.f.user->Calls("SetWallpaperFromFile").size(), 1u);
    EXPECT_THAT(m.f.user->Calls("SetWallpaperFromFile")[0].args, ElementsAre(m.base));
    EXPECT_FALSE(m.f.file->Exists(m.rendered));
    EXPECT_TRUE(m.f.file->Exists(m.base));
    EXPECT_FALSE(m.f.file->Exists(m.shortcutA));
    EXPECT_FALSE(m.f.file->Exists(m.shortcutDefault));
    EXPECT_TRUE(m.f.file->Exists(m.shortcutDefaultUser));
  }
}

// With another picture shown, SetWallpaperFromFile is not called, but the rendered file and the
// shortcuts are still removed.
TEST(ClearWallpaperTest, AnotherPictureStaysButTheRenderedOneAndTheShortcutsGo) {
  WallpaperMachine m;
  m.f.user->SetWallpaperPath("C:\\Windows\\Web\\Wallpaper\\img0.jpg");
  ASSERT_TRUE(clearWallpaper(*m.f.file, *m.f.user, *m.f.logger));
  EXPECT_TRUE(m.f.user->Calls("SetWallpaperFromFile").empty());
  EXPECT_FALSE(m.f.file->Exists(m.rendered));
  EXPECT_FALSE(m.f.file->Exists(m.shortcutA));
}

// The shortcut in a Startup folder marked as a link stays, a warning names the profile and the
// folder, and the other profiles are still cleared.
TEST(ClearWallpaperTest, NoShortcutIsDeletedThroughALinkedStartupFolder) {
  WallpaperMachine m;
  m.f.user->SetWallpaperPath(m.rendered);
  const std::string linked = config::ParentPath(m.shortcutA);
  m.f.file->MarkLink(linked);
  ASSERT_TRUE(clearWallpaper(*m.f.file, *m.f.user, *m.f.logger));
  EXPECT_TRUE(m.f.file->Exists(m.shortcutA));
  EXPECT_FALSE(m.f.file->Exists(m.shortcutDefault));
  EXPECT_THAT(m.f.logger->Messages(types::LogKind::kWarn),
              ElementsAre("Skipping the Startup folder of profile 'Talvern': '" + linked +
                          "' is a symbolic link or junction."));
}

// A refused SetWallpaperFromFile is returned before the rendered picture is deleted. Two failed
// shortcut deletions are both in the one error, each ending in a newline. A failing wallpaper
// query returns before anything is deleted.
TEST(ClearWallpaperTest, FailuresAreReturned) {
  {
    WallpaperMachine m;
    m.f.user->SetWallpaperPath(m.rendered);
    m.f.user->FailOperation("SetWallpaperFromFile", Error("refused"));
    auto st = clearWallpaper(*m.f.file, *m.f.user, *m.f.logger);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "refused");
    EXPECT_TRUE(m.f.file->Exists(m.rendered));
  }
  {
    WallpaperMachine m;
    m.f.file->FailOperationOn("Delete", m.shortcutA, Error("locked"));
    m.f.file->FailOperationOn("Delete", m.shortcutDefault, Error("gone wrong"));
    auto st = clearWallpaper(*m.f.file, *m.f.user, *m.f.logger);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr("locked\n"));
    EXPECT_THAT(st.error().Message(), HasSubstr("gone wrong\n"));
  }
  {
    WallpaperMachine m;
    m.f.user->FailOperation("GetCurrentWallpaperPath", Error("no desktop"));
    EXPECT_FALSE(clearWallpaper(*m.f.file, *m.f.user, *m.f.logger));
    EXPECT_TRUE(m.f.file->Exists(m.rendered));
  }
}

// Only the second flag depends on `shutdown`; Path and Args[0] are both the executable.
TEST(GetSysprepCommandTest, ShutdownOrQuit) {
  auto quit = GetSysprepCommand(false, "C:\\S\\Sysprep.exe", "C:\\D\\unattend.xml");
  EXPECT_EQ(quit.Path, "C:\\S\\Sysprep.exe");
  EXPECT_THAT(quit.Args, ElementsAre("C:\\S\\Sysprep.exe", "/oobe", "/quit", "/generalize", "/unattend:C:\\D\\unattend.xml"));
  auto down = GetSysprepCommand(true, "C:\\S\\Sysprep.exe", "C:\\D\\unattend.xml");
  EXPECT_THAT(down.Args, ElementsAre("C:\\S\\Sysprep.exe", "/oobe", "/shutdown", "/generalize", "/unattend:C:\\D\\unattend.xml"));
}

// Which steps of the preparation ran, read from the fakes.
struct Steps {
  // One flag per preparation step, each read from the state of a fake.
  bool sormidDisabled, hibernationOff, rdpRefused, stateCleaned, unattendEdited;
};

Steps Observe(Machine& m) {
  const std::string sormid(kSormidServiceName);
  // hibernationOff is read as any runner Output call, since the hibernation step runs a command.
  // stateCleaned is read from the first reset state file, and unattendEdited from the password
  // command text in the answer file.
  return {m.f.svc->HasService(sormid) && m.f.svc->StartTypeOf(sormid) == morvath::sys::svcmgr::StartDisabled,
          !m.f.runner->CallsOf("Output").empty(), m.DenyTs() == std::optional<uint64_t>(1),
          !m.f.file->Exists(morvath::agent::state::CurrentStateFile().ResetFilePaths()[0]),
          m.Unattend().find("randomize-password") != std::string::npos};
}

// A missing answer file stops everything. A missing Sysprep.exe or a denied remote desktop write
// stops after Sormid and hibernation, before the clean-up. The other failures are only logged, and
// the run succeeds.
TEST(SetupSystemForSysprepTest, OnlyTheAnswerFileSysprepAndRemoteDesktopStepsStop) {
  struct Case {
    const char* name;
    std::function<void(Machine&)> arrange;
    bool ok;
    Steps steps;
    std::vector<std::string> errors;
  };
  const auto& paths = config::Paths();
  const std::vector<Case> cases = {
      {"all steps", [](Machine&) {}, true, {true, true, true, true, true}, {}},
      {"answer file missing", [](Machine& m) { (void)m.f.file->Delete(m.paths.UnattendPath); }, false,
       {false, false, false, false, false}, {}},
      {"no Sormid service", [](Machine& m) { m.f.svc->RemoveService(std::string(kSormidServiceName)); }, true,
       {false, true, true, true, true},
       {"Cannot disable Sormid service: " + Sprintf("%v", testing::FakeServiceProvider::NotInstalledError())}},
      {"hibernation stays", [](Machine& m) { m.f.power->FailOperation("UnBindHibernateToSleepButton", Error("no schemes")); },
       true, {true, false, true, true, true},
       {"Failed to unbind hibernation to sleep button: no schemes", "Cannot disable hibernation with err: no schemes"}},
      {"no Sysprep", [](Machine& m) { (void)m.f.file->Delete(m.paths.SysprepExePath); }, false,
       {true, true, false, false, true},
       {"Sysprep.exe not found: CreateFile " + paths.SysprepExePath + ": The system cannot find the file specified."}},
      {"remote desktop value not writable",
       [](Machine& m) { m.f.reg->DenyWrite(std::string(kTerminalServerKey)); }, false, {true, true, false, false, true},
       {}},
      {"clean-up fails",
       [](Machine& m) {
         m.f.file->FailOperationOn("Delete", morvath::agent::state::CurrentStateFile().ResetFilePaths()[0], Error("broken"));
       },
       true, {true, true, true, false, true},
       {"Error cleaning files: Failed to delete '" + morvath::agent::state::CurrentStateFile().ResetFilePaths()[0] + "': broken"}},
      {"wallpaper fails", [](Machine& m) { m.f.user->FailOperation("GetCurrentWallpaperPath", Error("no desktop")); }, true,
       {true, true, true, true, true}, {"Error clearing wallpaper: no desktop"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    // A state file is added so that stateCleaned shows whether the clean-up ran.
    m.f.file->AddFile(morvath::agent::state::CurrentStateFile().ResetFilePaths()[0], "{}");
    // The users folder is added so that the wallpaper step can walk the profiles.
    m.f.file->AddDir(paths.UsersDir);
    c.arrange(m);
    LockoutSettings changed;
    // clean is false, so only the state files are in the clean-up list.
    auto st = SetupSystemForSysprep(m.f.util, false, changed);
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().Message());
    const Steps s = Observe(m);
    EXPECT_EQ(s.unattendEdited, c.steps.unattendEdited);
    EXPECT_EQ(s.sormidDisabled, c.steps.sormidDisabled);
    EXPECT_EQ(s.hibernationOff, c.steps.hibernationOff);
    EXPECT_EQ(s.rdpRefused, c.steps.rdpRefused);
    EXPECT_EQ(s.stateCleaned, c.steps.stateCleaned);
    // The logged errors are compared only in cases that list them.
    if (!c.errors.empty()) {
      EXPECT_EQ(m.f.logger->Messages(types::LogKind::kError), c.errors);
    }
  }
}

// On success, Sysprep runs after the powercfg call with /shutdown, and the refused remote desktop
// and the disabled Sormid service stay as the preparation left them.
TEST(SysprepCmdTest, RunsSysprepAfterThePreparation) {
  Machine m;
  m.f.file->AddDir(config::Paths().UsersDir);
  ::testing::internal::CaptureStdout();
  auto st = SysprepCmd(m.f.util, true, false);
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("Sysprep sub-command: shutdown: true clean: false\n"));
  ASSERT_TRUE(st);
  auto runs = m.f.runner->CallsOf("Output");
  ASSERT_EQ(runs.size(), 2u);  // powercfg, then Sysprep
  EXPECT_THAT(runs[1].Args, ElementsAre(m.paths.SysprepExePath, "/oobe", "/shutdown", "/generalize",
                                        "/unattend:" + m.paths.UnattendPath));
  EXPECT_THAT(m.f.logger->Messages(types::LogKind::kInfo),
              ::testing::IsSupersetOf(std::vector<std::string>{
                  "Run sysprep", "Sysprep command: " + m.paths.SysprepExePath +
                                     " /oobe /shutdown /generalize /unattend:" + m.paths.UnattendPath}));
  EXPECT_EQ(m.DenyTs(), std::optional<uint64_t>(1));
  EXPECT_EQ(m.f.svc->StartTypeOf(std::string(kSormidServiceName)), morvath::sys::svcmgr::StartDisabled);
}

// Sysprep exiting with 5 fails the command. Remote desktop goes back to 0 and Sormid back to
// automatic, logged as start type 2.
TEST(SysprepCmdTest, WhenSysprepFailsRemoteDesktopAndSormidComeBack) {
  Machine m;
  m.f.file->AddDir(config::Paths().UsersDir);
  testing::FakeRunner::Response failed;
  failed.ExitCode = 5;
  m.f.runner->OnProgram(m.paths.SysprepExePath, failed);
  ::testing::internal::CaptureStdout();
  auto st = SysprepCmd(m.f.util, false, false);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Error executing sysprep command: exit status 5");
  EXPECT_EQ(m.DenyTs(), std::optional<uint64_t>(0));
  EXPECT_EQ(m.f.svc->StartTypeOf(std::string(kSormidServiceName)), morvath::sys::svcmgr::StartAutomatic);
  EXPECT_THAT(m.f.logger->Messages(types::LogKind::kError),
              ElementsAre("Error running sysprep command '[" + m.paths.SysprepExePath + " /oobe /quit /generalize /unattend:" +
                          m.paths.UnattendPath + "]': exit status 5"));
  EXPECT_THAT(m.f.logger->Messages(types::LogKind::kInfo),
              ::testing::IsSupersetOf(std::vector<std::string>{"Restored fDenyTSConnections to 0",
                                                               "Restored the start type of the Sormid service to 2"}));
}

// The setup stops on the missing Sysprep.exe after Sormid was disabled, and Sormid is restored.
// Remote desktop was never written, so it stays 0.
TEST(SysprepCmdTest, AStopAfterTheServiceChangeRestoresItToo) {
  Machine m;
  (void)m.f.file->Delete(m.paths.SysprepExePath);
  ::testing::internal::CaptureStdout();
  auto st = SysprepCmd(m.f.util, false, false);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), ::testing::StartsWith("Error setting up system for sysprep: CreateFile "));
  EXPECT_EQ(m.f.svc->StartTypeOf(std::string(kSormidServiceName)), morvath::sys::svcmgr::StartAutomatic);
  EXPECT_EQ(m.DenyTs(), std::optional<uint64_t>(0));  // never changed
}

// With the mode unset or "detached", the check is asked once per code with block set to true.
// Codes 0, 1 and 5 go on; the others throw ProcessStopped with code 1 through the throwing stop
// hooks and print the error line. In attached mode the check is never called, even though it would
// return 4.
TEST(AssertAgentNotRunningTest, ProceedsAfterZeroOneAndFiveAndNeverAsksWhenAttached) {
  morvath::common::process::ScopedThrowingStopHooks hooks;
  for (std::optional<std::string> mode : {std::optional<std::string>(), std::optional<std::string>("detached")}) {
    morvath::common::process::ScopedEnvVar env(std::string(config::ExecutionModeEnvVar), mode);
    for (int code = 0; code <= 5; ++code) {
      SCOPED_TRACE(code);
      std::vector<std::pair<std::string, bool>> asked;
      auto check = [&](const std::string& name, bool block) {
        asked.emplace_back(name, block);
        return code;
      };
      // The codes that let the command go on.
      const bool proceeds = code == 0 || code == 1 || code == 5;
      ::testing::internal::CaptureStderr();
      try {
        assertAgentNotRunning("reset", check);
        EXPECT_TRUE(proceeds);
      } catch (const morvath::common::process::ProcessStopped& stop) {
        EXPECT_FALSE(proceeds);
        EXPECT_EQ(stop.code, 1);
      }
      const std::string err = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(err, proceeds ? "" : "Error: Cannot run the 'reset' command unless the service is stopped.\n\n");
      EXPECT_THAT(asked, ElementsAre(std::pair<std::string, bool>("reset", true)));
    }
  }
  morvath::common::process::ScopedEnvVar env(std::string(config::ExecutionModeEnvVar), "attached");
  bool asked = false;
  assertAgentNotRunning("sysprep", [&](const std::string&, bool) {
    asked = true;
    return 4;
  });
  EXPECT_FALSE(asked);
}

}  // namespace
}  // namespace morvath::agent::sysprep
