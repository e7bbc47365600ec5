/*
 * Tests the wallpaper command against a fake util. Fixture fills the fake metadata service,
 * registry, user, file system and desktop with one consistent instance, and most tests break a
 * single source to see the line it yields and the message it logs. Attribute and tag tests call
 * getAttributesToDisplay and getInstanceTagsToDisplay directly, with a one-entry instance-type
 * table. setWallpaper tests read back the base copy, the rendered JPEG and the recorded
 * SetWallpaperFromFile call. RunCommand drives the whole command through Execute with stop hooks
 * that turn a process exit into a ProcessStopped exception, so exit codes can be asserted without
 * ending the test binary.
 */
#include "Agent/cli/wallpaper/wallpaper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "Agent/cli/wallpaper/image.h"
#include "Common/config/paths.h"
#include "Common/process/stop.h"
#include "Sys/encryption/base64.h"
#include "TestSupport/fake_util.h"
#include "TestSupport/test_font.h"

namespace morvath::agent::cli::wallpaper {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using types::LogKind;

// The fixture stores PROCESSOR_ARCHITECTURE under this key and ProductName under the next; the
// architecture case removes this whole key rather than the value.
constexpr const char* kEnvironmentKey = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
constexpr const char* kCurrentVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr const char* kHome = "C:\\Users\\ann";
// These two paths are kHome plus "AppData\Local" plus kBaseCopyName and kRenderedName from the
// header, so they must change together with those constants.
constexpr const char* kBaseCopy = "C:\\Users\\ann\\AppData\\Local\\QarnWallpaper.jpg";
constexpr const char* kRendered = "C:\\Users\\ann\\AppData\\Local\\QarnWallpaper_Info.jpg";
// The picture the user passes with --path; AddPicture writes a JPEG here, and without it the
// command fails with "Wallpaper path isn't valid".
constexpr const char* kChosen = "C:\\Windows\\Web\\Wallpaper\\Windows\\img0.jpg";

// Only "m.large" is known. The memory and network cases use "m.huge" and "M.LARGE" to show that
// any other string, including a different case, finds no entry.
const InstanceTypeTable kTestTable = {{"m.large", {"8192 MB", "Up to 10 Gigabit"}}};

// The primary adapter as a test sets it.
class AdapterWmi : public testing::FakeWmiProvider {
 public:
  // Starts as a failure, so a private address comes from the metadata path "/local-ipv4" unless a
  // test sets an adapter.
  Result<morvath::sys::wmi::AdapterConfiguration> config = Fail(Error("no adapter"));
  Result<morvath::sys::wmi::AdapterConfiguration> GetPrimaryAdapterConfiguration() override { return config; }
};

// A healthy instance: every attribute and the picture's surroundings answer. Members are built in
// declaration order (f, then wmi) before the constructor body runs, so the body can hand wmi to
// f.util.
struct Fixture {
  Fixture() {
    f.util.Wmi = wmi;
    types::InstanceIdentityDocument doc;
    doc.AvailabilityZone = "zone-1a";
    doc.InstanceID = "i-0123456789";
    doc.InstanceType = "m.large";
    f.imds->IdentityDocument = doc;
    f.imds->MetaData["/public-ipv4"] = "203.0.113.7";
    f.imds->MetaData["/local-ipv4"] = "192.0.2.10";
    f.reg->SetString(kEnvironmentKey, "PROCESSOR_ARCHITECTURE", "AMD64");
    f.reg->SetString(kCurrentVersionKey, "ProductName", "Windows Server 2022 Datacenter");
    f.user->SetCurrentUser({"S-1-5-21-1-2-3-1001", "S-1-5-21-1-2-3-513", "TALVERN\\ann", "ann", kHome});
    f.user->SetHostName("TALVERN-1");
    f.file->AddDir("C:\\Users\\ann\\AppData\\Local");
    // Places the font bytes at the configured wallpaper font path, where drawing the text loads
    // them; the render tests rely on it.
    f.file->AddFile(morvath::common::config::Paths().WallpaperFontPath, testing::TestFontBytes());
    // The rendered picture takes this size: a 64x40 picture comes back 800x600.
    f.desktop->resolution = {800, 600};
  }

  // Writes a solid-colour JPEG at quality 90. An ASSERT inside this void helper only returns from
  // the helper, so the calling test goes on and fails later on the missing file.
  void AddPicture(const std::string& path, int w = 64, int h = 40) {
    auto jpeg = EncodeJpeg(*NewImage(w, h, 0x336699FF), 90);
    ASSERT_TRUE(jpeg);
    f.file->AddFile(path, *jpeg);
  }

  // Uses kTestTable, not the shipped table, so memory and network have a value for "m.large".
  std::vector<std::string> Attributes(const std::vector<std::string>& names) {
    return getAttributesToDisplay(f.util, names, kTestTable);
  }

  testing::FakeUtil f;
  std::shared_ptr<AdapterWmi> wmi = std::make_shared<AdapterWmi>();
};

// Runs the command as the tree would; the exit code when it ended the process.
std::optional<int> RunCommand(testing::FakeUtil& f, const std::vector<std::string>& args) {
  // While these hooks live, Exit throws ProcessStopped carrying the code instead of ending the
  // process. The catch returns that code; std::nullopt means Execute returned without exiting, and
  // only then is its status checked.
  morvath::common::process::ScopedThrowingStopHooks hooks;
  auto cmd = ConstructCommand(f.util);
  std::ostringstream out, err;
  try {
    auto s = cmd->Execute(args, out, err);
    EXPECT_TRUE(s) << err.str();
  } catch (const morvath::common::process::ProcessStopped& stop) {
    return stop.code;
  }
  return std::nullopt;
}

TEST(WallpaperCommand, Definition) {
  testing::FakeUtil f;
  auto cmd = ConstructCommand(f.util);
  EXPECT_EQ(cmd->Name(), "wallpaper");
  EXPECT_EQ(cmd->Short, "Set wallpaper command for Morvath");
  EXPECT_EQ(cmd->Long,
            "Set command sets new wallpaper to the wallpaper path provided (JPEG) and includes the instance details "
            "selected. E.g \n\tmorvath wallpaper --path=\"C:\\Windows\\Web\\Wallpaper\\Windows\\img0.jpg\" ^\n\t"
            "--attributes=hostName,instanceId,privateIpAddress,publicIpAddress,instanceSize,availabilityZone,"
            "architecture,memory,network,osProductName");
  const std::string help = cmd->HelpText();
  // Each fragment only has to appear somewhere in the help text; their order is not checked.
  for (const char* text : {"-p, --path string", "Wallpaper file path",
                           "--attributes strings", "A list of instance attributes to display on the wallpaper.",
                           "--all-tags", "Display all instance tags on the wallpaper.", "--allowed-tags string",
                           "List of instance tag names to display on the wallpaper, provided as a Base64 encoded JSON "
                           "array."})
    EXPECT_THAT(help, HasSubstr(text));
}

// One name per source: the user's host name, the identity document, the metadata paths, the
// registry and the type table.
TEST(WallpaperCommand, EveryAttributeFromItsSource) {
  Fixture x;
  auto lines = x.Attributes({"hostName", "instanceId", "privateIpAddress", "publicIpAddress", "instanceSize",
                             "availabilityZone", "architecture", "memory", "network", "osProductName"});
  EXPECT_THAT(lines, ElementsAre("Hostname: TALVERN-1", "Instance ID: i-0123456789",
                                 "Private IPv4 address: 192.0.2.10", "Public IPv4 address: 203.0.113.7",
                                 "Instance size: m.large", "Availability Zone: zone-1a", "Architecture: AMD64",
                                 "Total memory: 8192 MB", "Network: Up to 10 Gigabit",
                                 "OS: Windows Server 2022 Datacenter"));
  // With every source answering, nothing at all is logged.
  EXPECT_TRUE(x.f.logger->Lines().empty()) << x.f.logger->Dump();
  // The document is asked for once, whatever the number of its attributes.
  EXPECT_EQ(std::count(x.f.imds->Calls.begin(), x.f.imds->Calls.end(), "GetInstanceIdentityDocument"), 1);
}

// Names are matched exactly: "HostName" is unknown and only warned about, while each repeat of
// "hostName" gives its own line and its own GetHostName call, hence the count of 2.
TEST(WallpaperCommand, OrderNamesAndRepeatsAreTheCallersExceptUnknownNames) {
  Fixture x;
  EXPECT_THAT(x.Attributes({"osProductName", "HostName", "hostName", "hostName", "bogus"}),
              ElementsAre("OS: Windows Server 2022 Datacenter", "Hostname: TALVERN-1", "Hostname: TALVERN-1"));
  EXPECT_EQ(x.f.logger->Messages(LogKind::kWarn),
            (std::vector<std::string>{"Wallpaper attribute not found: HostName",
                                      "Wallpaper attribute not found: bogus"}));
  EXPECT_EQ(x.f.user->Count("GetHostName"), 2u);

  // No names: nothing is asked at all.
  Fixture none;
  // An empty name list returns no lines and makes no metadata request.
  EXPECT_TRUE(none.Attributes({}).empty());
  EXPECT_TRUE(none.f.imds->Calls.empty());
}

TEST(WallpaperCommand, EachUnavailableAttribute) {
  // Each row breaks one source on a fresh Fixture and expects the lines, the kind of the last
  // message logged and a prefix of it.
  const struct {
    const char* name;
    std::function<void(Fixture&)> breakIt;
    std::vector<std::string> lines;
    LogKind kind;
    std::string logged;  // a prefix of the one line logged
  } cases[] = {
      {"hostName", [](Fixture& x) { x.f.user->FailOperation("GetHostName", Error("no name")); }, {"Hostname: "},
       LogKind::kWarn, "Failed to get hostname: no name"},
      {"instanceId", [](Fixture& x) { x.f.imds->IdentityDocument->InstanceID.clear(); }, {"Instance ID: "},
       LogKind::kWarn, "Failed to get the instance ID from metadata."},
      {"instanceSize", [](Fixture& x) { x.f.imds->IdentityDocument->InstanceType.clear(); }, {"Instance size: "},
       LogKind::kWarn, "Failed to get the instance type from metadata."},
      {"availabilityZone", [](Fixture& x) { x.f.imds->IdentityDocument->AvailabilityZone.clear(); },
       {"Availability Zone: "}, LogKind::kWarn, "Failed to get the Availability Zone from metadata."},
      {"architecture", [](Fixture& x) { x.f.reg->RemoveKey(kEnvironmentKey); }, {"Architecture: "}, LogKind::kWarn,
       "Failed to get architecture: "},
      {"osProductName", [](Fixture& x) { x.f.reg->FailOperation("GetLocalMachineStringValue", Error("denied")); },
       {"OS: "}, LogKind::kWarn, "Failed to get current OS product name from registry: denied"},
      {"publicIpAddress", [](Fixture& x) { x.f.imds->MetaData.erase("/public-ipv4"); }, {"Public IPv4 address: "},
       LogKind::kInfo,
       "Displaying a blank public IPv4 address to the wallpaper because the instance doesn't have a public IPv4 "
       "address."},
      {"publicIpAddress", [](Fixture& x) { x.f.imds->MetaDataErrors["/public-ipv4"] = Error("connection refused"); },
       {"Public IPv4 address: "}, LogKind::kError,
       "Failed to get the public IPv4 address from metadata: connection refused"},
      {"privateIpAddress",
       [](Fixture& x) {
         // With "/local-ipv4" absent, the private address falls back to the primary adapter, and
         // here that lookup fails too, so an error is logged.
         x.f.imds->MetaData.erase("/local-ipv4");
         x.wmi->config = Fail(Error("no adapter"));
       },
       {"Private IPv4 address: "}, LogKind::kError,
       "Failed to get the private IPv4 address. Failed to get the primary network adapter configuration: no adapter"},
      {"privateIpAddress",
       [](Fixture& x) {
         // The adapter answers but lists two private addresses; the test expects a client error
         // and an empty value, not the first address.
         x.f.imds->MetaData.erase("/local-ipv4");
         morvath::sys::wmi::AdapterConfiguration c;
         c.PrivateIps = {*morvath::common::conversions::ParseIP("192.0.2.10"), *morvath::common::conversions::ParseIP("192.0.2.11")};
         c.PrimaryIp = c.PrivateIps.front();
         x.wmi->config = c;
       },
       {"Private IPv4 address: "}, LogKind::kClientError,
       "Unable to get the private IPv4 address. Primary IP address cannot be determined because primary network "
       "interface has more than one private address."},
      // The type is not in the table: no line at all.
      {"memory", [](Fixture& x) { x.f.imds->IdentityDocument->InstanceType = "m.huge"; }, {}, LogKind::kWarn, ""},
      {"network", [](Fixture& x) { x.f.imds->IdentityDocument->InstanceType = "M.LARGE"; }, {}, LogKind::kWarn, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture x;
    c.breakIt(x);
    EXPECT_EQ(x.Attributes({c.name}), c.lines);
    const auto messages = x.f.logger->Messages(c.kind);
    // An empty expected message means no line of any kind may be logged; the row's kind is then
    // not checked.
    if (c.logged.empty()) {
      EXPECT_TRUE(x.f.logger->Lines().empty()) << x.f.logger->Dump();
    } else {
      ASSERT_FALSE(messages.empty()) << x.f.logger->Dump();
      // StartsWith because some messages end with the underlying error, as with architecture.
      EXPECT_THAT(messages.back(), ::testing::StartsWith(c.logged));
    }
  }
}

// When the identity document fails, that one error is logged, and each attribute drawn from it
// still gets its label with an empty value, unlike a type missing from the table, which gives no
// line. The host name comes from the user and is unaffected; exactly three warnings are expected
// besides the error.
TEST(WallpaperCommand, WithoutTheIdentityDocument) {
  Fixture x;
  x.f.imds->IdentityDocumentError = Error("timeout");
  EXPECT_THAT(x.Attributes({"memory", "network", "instanceId", "instanceSize", "availabilityZone", "hostName"}),
              ElementsAre("Total memory: ", "Network: ", "Instance ID: ", "Instance size: ", "Availability Zone: ",
                          "Hostname: TALVERN-1"));
  EXPECT_EQ(x.f.logger->Messages(LogKind::kError),
            std::vector<std::string>{"Failed to get the instance identity document: timeout"});
  EXPECT_EQ(x.f.logger->Count(LogKind::kWarn), 3u);
  // With the shipped (empty) table a known document still gives no memory line.
  Fixture shipped;
  EXPECT_TRUE(getAttributesToDisplay(shipped.f.util, {"memory", "network"}).empty());
}

TEST(WallpaperCommand, TagLines) {
  // Each block gets its own fresh fixture whose four tags include names with a space and a plus.
  auto withTags = [] {
    auto x = std::make_unique<Fixture>();
    x->f.imds->Tags = {{"Name", "web-1"}, {"env", "prod"}, {"my tag", "spaced"}, {"a+b", "plus"}};
    return x;
  };
  {
    auto x = withTags();
    // Neither flag: an empty result and no metadata request at all, not even for the names.
    auto none = getInstanceTagsToDisplay(x->f.util, false, {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(x->f.imds->Calls.empty());
  }
  {
    auto x = withTags();
    auto all = getInstanceTagsToDisplay(x->f.util, true, {});
    ASSERT_TRUE(all);
    EXPECT_THAT(*all, ElementsAre("Name: web-1", "env: prod", "my tag: spaced", "a+b: plus"));
    // Raw names: the client escapes each as one path segment.
    EXPECT_THAT(x->f.imds->Calls, ElementsAre("GetInstanceTagNames", "GetInstanceTag Name", "GetInstanceTag env",
                                             "GetInstanceTag my tag", "GetInstanceTag a+b"));
  }
  {
    auto x = withTags();
    // The output follows the filter's order (env before Name), not the metadata's, and "env"
    // appears once although it is listed twice. The missing names are gathered once each, in
    // order, into a single warning: [Missing Other].
    auto some = getInstanceTagsToDisplay(x->f.util, false, {"env", "Missing", "Name", "env", "Other", "Missing"});
    ASSERT_TRUE(some);
    EXPECT_THAT(*some, ElementsAre("env: prod", "Name: web-1"));
    EXPECT_EQ(x->f.logger->Messages(LogKind::kWarn),
              std::vector<std::string>{"The following tags don't exist for this instance: [Missing Other]"});
  }
  {
    auto x = withTags();
    // With one missing name the warning uses the singular wording.
    auto one = getInstanceTagsToDisplay(x->f.util, false, {"Gone", "Name"});
    ASSERT_TRUE(one);
    EXPECT_THAT(*one, ElementsAre("Name: web-1"));
    EXPECT_EQ(x->f.logger->Messages(LogKind::kWarn),
              std::vector<std::string>{"The following tag doesn't exist for this instance: [Gone]"});
  }
  {
    auto x = withTags();
    // A single failing tag is logged as an error and keeps its line with an empty value; the call
    // as a whole still succeeds.
    x->f.imds->TagErrors["env"] = Error("boom");
    auto failed = getInstanceTagsToDisplay(x->f.util, true, {});
    ASSERT_TRUE(failed);
    EXPECT_THAT(*failed, ElementsAre("Name: web-1", "env: ", "my tag: spaced", "a+b: plus"));
    EXPECT_EQ(x->f.logger->Messages(LogKind::kError),
              std::vector<std::string>{"Failed to get the value for instance tag 'env' from metadata: boom"});
  }
  {
    // CR LF line ends and a trailing line end name no extra tag.
    auto x = withTags();
    x->f.imds->TagNamesText = "Name\r\nenv\r\n";
    auto all = getInstanceTagsToDisplay(x->f.util, true, {});
    ASSERT_TRUE(all);
    EXPECT_THAT(*all, ElementsAre("Name: web-1", "env: prod"));
  }
  {
    // The fixture sets no tags, so reading the names gives the not-found case: an info message and
    // an empty success, not an error.
    Fixture x;  // no tags: a 404
    auto none = getInstanceTagsToDisplay(x.f.util, true, {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(x.f.logger->Messages(LogKind::kInfo),
              std::vector<std::string>{"No instance tags detected in metadata. This instance doesn't have instance "
                                       "tags or doesn't have instance tags enabled in metadata."});
  }
  {
    Fixture x;
    // A failure to read the names is the only failure returned, with this prefix in front of the
    // cause.
    x.f.imds->TagNamesError = Error("refused");
    auto failed = getInstanceTagsToDisplay(x.f.util, false, {"Name"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message(), "Failed to get instance tag keys from metadata: refused");
  }
}

// The base copy is byte-for-byte the chosen picture, while the rendered copy is decoded at the
// desktop's 800x600 and set as the wallpaper exactly once. The details message lists the attribute
// lines, then the tag lines, one per line inside braces.
TEST(WallpaperCommand, SetsTheRenderedCopyAsTheWallpaper) {
  Fixture x;
  x.AddPicture(kChosen);
  x.f.imds->Tags = {{"Name", "web-1"}};
  ASSERT_TRUE(setWallpaper(x.f.util, kChosen, {"hostName", "instanceSize"}, false, {"Name"}));
  EXPECT_EQ(x.f.file->Contents(kBaseCopy), x.f.file->Contents(kChosen));
  auto rendered = DecodeJpeg(*x.f.file->Contents(kRendered));
  ASSERT_TRUE(rendered);
  EXPECT_EQ(rendered->Width, 800);
  EXPECT_EQ(rendered->Height, 600);
  const std::vector<testing::RecordedCall> set = {{"SetWallpaperFromFile", {kRendered}}};
  EXPECT_EQ(x.f.user->Calls("SetWallpaperFromFile"), set);
  EXPECT_EQ(x.f.logger->Messages(LogKind::kInfo),
            (std::vector<std::string>{
                "Configure wallpaper. Path: " + std::string(kChosen) +
                    "; Attributes: hostName,instanceSize; Instance Tags: Display allowed tags: [Name]",
                "Details to display on wallpaper: {\nHostname: TALVERN-1\nInstance size: m.large\nName: web-1\n}",
                "Success: Completed wallpaper configuration."}));
}

// A tag failure is logged as an error but the attributes are still drawn and setWallpaper still
// succeeds.
TEST(WallpaperCommand, TagFailuresLeaveTheAttributes) {
  Fixture x;
  x.AddPicture(kChosen);
  x.f.imds->TagNamesError = Error("refused");
  ASSERT_TRUE(setWallpaper(x.f.util, kChosen, {"hostName"}, true, {}));
  EXPECT_TRUE(x.f.logger->Contains(LogKind::kError, "Failed to load tags for display on wallpaper: Failed to get "
                                                    "instance tag keys from metadata: refused"));
  EXPECT_TRUE(x.f.logger->Contains(LogKind::kInfo, "Details to display on wallpaper: {\nHostname: TALVERN-1\n}"));
  EXPECT_TRUE(x.f.logger->Contains(LogKind::kInfo, "Instance Tags: Display all tags"));
  // Nothing chosen: no text, and the tag text says so.
  Fixture y;
  y.AddPicture(kChosen);
  // With no attributes and no tag flags, the details are "{\n\n}" and metadata is never asked.
  ASSERT_TRUE(setWallpaper(y.f.util, kChosen, {}, false, {}));
  EXPECT_TRUE(y.f.logger->Contains(LogKind::kInfo, "Attributes: ; Instance Tags: Display none"));
  EXPECT_TRUE(y.f.logger->Contains(LogKind::kInfo, "Details to display on wallpaper: {\n\n}"));
  EXPECT_TRUE(y.f.imds->Calls.empty());
}

// Each row fails one step; the message shows how SetWallpaper's own errors are wrapped by "Failed
// to set wallpaper: " while the earlier steps carry their own text. The success line must never be
// logged.
TEST(WallpaperCommand, FailuresOfTheSteps) {
  const struct {
    const char* name;
    std::function<void(Fixture&)> breakIt;
    std::string message;
  } cases[] = {
      {"missing picture", [](Fixture& x) { (void)x.f.file->Delete(kChosen); },  // gone either way
       "Wallpaper path isn't valid. Unable to set wallpaper: " + std::string(kChosen)},
      {"no account", [](Fixture& x) { x.f.user->FailOperation("GetCurrentUser", Error("lookup failed")); },
       "Failed to retrieve user's home folder: lookup failed"},
      {"no profile folder", [](Fixture& x) { x.f.user->SetCurrentUser({"S-1-5-18", "S-1-5-18", "A\\b", "b", ""}); },
       "Failed to retrieve user's home folder: the account has no profile folder"},
      {"base copy", [](Fixture& x) { x.f.file->FailOperationOn("WriteFile", kBaseCopy, Error("disk full")); },
       "Failed to copy over original wallpaper: disk full"},
      {"rendered copy", [](Fixture& x) { x.f.file->FailOperationOn("WriteFile", kRendered, Error("write error")); },
       "Failed to set wallpaper: Failed to copy the wallpaper file: write error"},
      {"render",
       [](Fixture& x) { x.f.desktop->FailOperation("GetDesktopResolution", Error("The desktop height is zero.")); },
       "Failed to set wallpaper: Failed to render the wallpaper: Failed to get desktop resolution: The desktop "
       "height is zero."},
      {"set", [](Fixture& x) { x.f.user->FailOperation("SetWallpaperFromFile", Error("refused")); },
       "Failed to set wallpaper: Failed to set the wallpaper: refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture x;
    x.AddPicture(kChosen);
    c.breakIt(x);
    auto s = setWallpaper(x.f.util, kChosen, {"hostName"}, false, {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.message);
    EXPECT_FALSE(x.f.logger->ContainsAny("Success: Completed wallpaper configuration."));
  }
}

// Both tag flags together end the run with 1 after the logger is initialized once, before metadata
// is asked or the base copy is written.
TEST(WallpaperCommand, RunChecksTheTagFlagsFirst) {
  {
    Fixture x;
    x.AddPicture(kChosen);
    EXPECT_EQ(RunCommand(x.f, {"--path=" + std::string(kChosen), "--all-tags",
                               "--allowed-tags=" + morvath::sys::encryption::Base64Encode(R"(["Name"])")}),
              1);
    EXPECT_EQ(x.f.logger->Messages(LogKind::kError),
              std::vector<std::string>{"Input contains more than one instance tag flag. Only one instance tag flag is "
                                       "allowed, 'all-tags' or 'allowed-tags'."});
    EXPECT_EQ(x.f.logger->InitializeCalls(), 1);
    EXPECT_TRUE(x.f.imds->Calls.empty());
    EXPECT_FALSE(x.f.file->Exists(kBaseCopy));
    EXPECT_EQ(x.f.runner->Exits(), std::vector<types::ExitCode>{1});
  }
  {
    Fixture x;
    // "%%%" is not valid Base64, so decoding fails before any JSON is read.
    EXPECT_EQ(RunCommand(x.f, {"-p", kChosen, "--allowed-tags=%%%"}), 1);
    EXPECT_THAT(x.f.logger->Messages(LogKind::kError),
                ElementsAre(HasSubstr("Base 64 value for allowed-tags isn't valid: ")));
  }
  {
    Fixture x;
    // The flag's JSON decodes to ["a b"], yet the name is refused, while "--all-tags" still
    // displays a tag read from metadata whose name has a space.
    EXPECT_EQ(RunCommand(x.f, {"-p", kChosen, "--allowed-tags=" + morvath::sys::encryption::Base64Encode(R"(["a b"])")}), 1);
    EXPECT_THAT(x.f.logger->Messages(LogKind::kError), ElementsAre(HasSubstr("Tag name isn't valid: ")));
  }
}

TEST(WallpaperCommand, RunEndsWithOneOnAFailureAndZeroOtherwise) {
  {
    // No AddPicture, so the path check fails and the run exits with 1.
    Fixture x;  // the picture does not exist
    EXPECT_EQ(RunCommand(x.f, {"--path", kChosen, "--attributes=hostName"}), 1);
    EXPECT_EQ(x.f.logger->Messages(LogKind::kError),
              std::vector<std::string>{"Wallpaper path isn't valid. Unable to set wallpaper: " + std::string(kChosen)});
  }
  {
    Fixture x;
    x.AddPicture(kChosen);
    // The log files cannot be opened: the run warns once, keeps logging, accepts the two extra
    // positional arguments, succeeds and never calls Exit.
    x.f.logger->FailOperation("Initialize", Error("Access is denied."));
    x.f.imds->Tags = {{"Name", "web-1"}, {"env", "prod"}};
    EXPECT_EQ(RunCommand(x.f, {"--path=" + std::string(kChosen), "--attributes=hostName,instanceId",
                               "--allowed-tags=" + morvath::sys::encryption::Base64Encode(R"(["env"])"), "extra", "args"}),
              std::nullopt);
    // Logging goes on without the files.
    EXPECT_EQ(x.f.logger->Messages(LogKind::kWarn), std::vector<std::string>{"Continuing without logging to disk..."});
    EXPECT_TRUE(x.f.logger->Contains(LogKind::kInfo,
                                     "Details to display on wallpaper: {\nHostname: TALVERN-1\nInstance ID: "
                                     "i-0123456789\nenv: prod\n}"));
    EXPECT_TRUE(x.f.logger->Contains(LogKind::kInfo, "Success: Completed wallpaper configuration."));
    EXPECT_TRUE(x.f.runner->Exits().empty());
  }
  {
    // More than three positional arguments are refused by the framework.
    Fixture x;
    morvath::common::process::ScopedThrowingStopHooks hooks;
    auto cmd = ConstructCommand(x.f.util);
    std::ostringstream out, err;
    // Execute is called directly because RunCommand expects a successful status; here the
    // framework returns a failure instead of exiting.
    EXPECT_FALSE(cmd->Execute({"a", "b", "c", "d"}, out, err));
  }
}

}  // namespace
}  // namespace morvath::agent::cli::wallpaper
