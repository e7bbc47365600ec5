/*
 * Checks Management against FakePowerApi, an in-memory power API that each test scripts before a
 * call and inspects afterwards. The writers are expected to enumerate every scheme until the API
 * reports no more items, write the AC and then the DC value for each scheme, and then re-apply the
 * active scheme; the call log pins that order exactly. The reader walks the same schemes and
 * returns one button action only when all AC and DC values agree. The hibernation checks combine
 * the capabilities call, an open-and-close probe of the hibernation file and its size.
 */
#include "Sys/power/power.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "TestSupport/fake_power.h"
#include "Types/format.h"

namespace morvath::sys::power {
namespace {

using ::testing::ElementsAre;

// Parses a GUID literal and dereferences the parsed result directly, so it is only given
// well-formed text such as the constants below and the setting and subgroup names.
morvath::common::binary::Guid G(std::string_view text) { return *morvath::common::binary::GUIDFromString(text); }

const morvath::common::binary::Guid kBalanced = G("381b4222-f694-41f0-9685-ff5bb260df2e");
const morvath::common::binary::Guid kHigh = G("8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c");
const morvath::common::binary::Guid kSaver = G("a1841308-3541-4fab-bc81-f71556f20b4a");

// Power schemes in memory: values per (scheme, setting, AC/DC); every call is
// logged as text, and any call can be made to answer with a code.
struct FakePowerApi : PowerApi {
  // Enumeration order: indexes 0, 1 and 2 give these three schemes, and index 3 gives
  // kErrorNoMoreItems, which is why every writer log shows "Enumerate 3".
  std::vector<morvath::common::binary::Guid> schemes{kBalanced, kHigh, kSaver};
  // Read uses operator[], so a key that was never set reads as 0 and is inserted; tests use
  // count() where written and unset must be told apart.
  std::map<std::string, PowerIndexValue> values;  // key: scheme/setting/AC|DC
  // GetActiveScheme reports this scheme, and the writers are expected to hand it back to
  // SetActiveScheme.
  morvath::common::binary::Guid active = kHigh;
  // Keys are "Enumerate", "GetActive", "SetActive", "ReadAC" and "ReadDC"; write keys also carry
  // the scheme ("WriteDC <scheme>"), so a write can fail for one scheme only.
  std::map<std::string, uint32_t> failures;       // call name -> code
  std::vector<std::string> log;
  // GetPwrCapabilities returns this as it is, including an error.
  Result<SystemPowerCapabilities> caps = SystemPowerCapabilities{};
  // Every OpenAndClose returns this; the tests read false in the first member as a file the system
  // holds, and the optional error as a failed close.
  OpenCloseResult openResult{true, std::nullopt};
  std::vector<std::string> opened;

  static std::string Key(const morvath::common::binary::Guid& scheme, const morvath::common::binary::Guid& setting, const char* source) {
    return morvath::common::binary::GUIDToString(scheme) + "/" + morvath::common::binary::GUIDToString(setting) + "/" + source;
  }
  // Returns the scripted code, or 0 when none is set; callers return any nonzero code before they
  // touch state.
  uint32_t Fails(const std::string& call) {
    auto it = failures.find(call);
    return it == failures.end() ? 0 : it->second;
  }
  // The call is logged before failures are checked, so a failed call still shows in the log.
  uint32_t EnumerateScheme(uint32_t index, morvath::common::binary::Guid& scheme) override {
    log.push_back("Enumerate " + std::to_string(index));
    if (uint32_t rc = Fails("Enumerate")) return rc;
    if (index >= schemes.size()) return kErrorNoMoreItems;
    scheme = schemes[index];
    return 0;
  }
  uint32_t Read(const char* source, const morvath::common::binary::Guid& scheme, const morvath::common::binary::Guid& subgroup,
                const morvath::common::binary::Guid& setting, PowerIndexValue& value) {
    log.push_back(std::string("Read") + source + " " + morvath::common::binary::GUIDToString(scheme));
    // Every read these tests trigger is of a button setting, so a read from any other subgroup
    // fails the test.
    EXPECT_EQ(subgroup, G(kSubgroupButtons));
    if (uint32_t rc = Fails(std::string("Read") + source)) return rc;
    value = values[Key(scheme, setting, source)];
    return 0;
  }
  // The subgroup is ignored here, unlike in Read.
  uint32_t Write(const char* source, const morvath::common::binary::Guid& scheme, const morvath::common::binary::Guid&, const morvath::common::binary::Guid& setting,
                 PowerIndexValue value) {
    log.push_back(std::string("Write") + source + " " + morvath::common::binary::GUIDToString(scheme) + " " + std::to_string(value));
    if (uint32_t rc = Fails(std::string("Write") + source + " " + morvath::common::binary::GUIDToString(scheme))) return rc;
    values[Key(scheme, setting, source)] = value;
    return 0;
  }
  uint32_t ReadACValueIndex(const morvath::common::binary::Guid& s, const morvath::common::binary::Guid& g, const morvath::common::binary::Guid& k,
                            PowerIndexValue& v) override {
    return Read("AC", s, g, k, v);
  }
  uint32_t ReadDCValueIndex(const morvath::common::binary::Guid& s, const morvath::common::binary::Guid& g, const morvath::common::binary::Guid& k,
                            PowerIndexValue& v) override {
    return Read("DC", s, g, k, v);
  }
  uint32_t WriteACValueIndex(const morvath::common::binary::Guid& s, const morvath::common::binary::Guid& g, const morvath::common::binary::Guid& k,
                             PowerIndexValue v) override {
    return Write("AC", s, g, k, v);
  }
  uint32_t WriteDCValueIndex(const morvath::common::binary::Guid& s, const morvath::common::binary::Guid& g, const morvath::common::binary::Guid& k,
                             PowerIndexValue v) override {
    return Write("DC", s, g, k, v);
  }
  uint32_t GetActiveScheme(morvath::common::binary::Guid& scheme) override {
    log.push_back("GetActive");
    if (uint32_t rc = Fails("GetActive")) return rc;
    scheme = active;
    return 0;
  }
  uint32_t SetActiveScheme(const morvath::common::binary::Guid& scheme) override {
    log.push_back("SetActive " + morvath::common::binary::GUIDToString(scheme));
    // There is nothing to hand back, so the scripted code, 0 by default, is the whole result.
    return Fails("SetActive");
  }
  Result<SystemPowerCapabilities> GetPwrCapabilities() override {
    log.push_back("GetPwrCapabilities");
    return caps;
  }
  OpenCloseResult OpenAndClose(const std::string& path) override {
    opened.push_back(path);
    return openResult;
  }
  Result<int64_t> FileSize(const std::string& path) override {
    // Only this path exists; it is "C:" from GetEnv joined with "/hiberfil.sys".
    if (path == "C:/hiberfil.sys") return int64_t{6442450944};
    return Fail(Error::NotExist("GetFileAttributesEx " + path + ": The system cannot find the file specified."));
  }
  // Every other variable reads as empty.
  std::string GetEnv(const std::string& name) override { return name == "SystemDrive" ? "C:" : ""; }
};

class PowerTest : public ::testing::Test {
 protected:
  // Held by a shared pointer, so a test can keep changing the fake after Management has taken it.
  std::shared_ptr<FakePowerApi> api_ = std::make_shared<FakePowerApi>();
  Management power_{api_};

  // Covers only the schemes listed at the time of the call, AC and DC alike.
  void SetEverywhere(std::string_view setting, PowerIndexValue v) {
    for (const auto& s : api_->schemes)
      for (const char* src : {"AC", "DC"}) api_->values[FakePowerApi::Key(s, G(setting), src)] = v;
  }
};

TEST_F(PowerTest, WritersSetEverySchemeAcThenDcThenReapplyTheActiveOne) {
  // Each case names a Management writer through a member-function pointer, together with the index
  // it must write to every scheme.
  struct Case {
    const char* name;
    Status (Management::*op)();
    PowerIndexValue value;
  };
  const Case cases[] = {{"monitor", &Management::SetMonitorAlwaysOn, 0},
                        {"bind", &Management::BindHibernateToSleepButton, 2},
                        {"unbind", &Management::UnBindHibernateToSleepButton, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is cleared for each case, so each case is checked against its own calls only.
    api_->log.clear();
    ASSERT_TRUE((power_.*c.op)());
    const std::string v = std::to_string(c.value);
    const std::string b = morvath::common::binary::GUIDToString(kBalanced), h = morvath::common::binary::GUIDToString(kHigh),
                      s = morvath::common::binary::GUIDToString(kSaver);
    // All four Enumerate calls come before any write, then AC and DC for each scheme in
    // enumeration order, then GetActive and SetActive with kHigh, the fake's active scheme.
    EXPECT_THAT(api_->log,
                ElementsAre("Enumerate 0", "Enumerate 1", "Enumerate 2", "Enumerate 3", "WriteAC " + b + " " + v,
                            "WriteDC " + b + " " + v, "WriteAC " + h + " " + v, "WriteDC " + h + " " + v,
                            "WriteAC " + s + " " + v, "WriteDC " + s + " " + v, "GetActive", "SetActive " + h));
  }
  EXPECT_EQ(api_->values[FakePowerApi::Key(kSaver, G(kSettingDisplayTimeout), "DC")], 0u);
}

TEST_F(PowerTest, BindThenReadGivesHibernate) {
  // Starting from 1 everywhere means each read below can only pass if bind and unbind rewrote
  // every AC and DC value.
  SetEverywhere(kSettingSleepButtonAction, 1);
  ASSERT_TRUE(power_.BindHibernateToSleepButton());
  // Bind stores 2, which the reader returns as ActionHibernate; unbind stores 0, which it returns
  // as ActionNothing.
  EXPECT_EQ(power_.GetActionOnButtonPress(SleepButton), ActionHibernate);
  ASSERT_TRUE(power_.UnBindHibernateToSleepButton());
  EXPECT_EQ(power_.GetActionOnButtonPress(SleepButton), ActionNothing);
}

TEST_F(PowerTest, AWriteFailureStopsAtOnceAndKeepsEarlierSchemes) {
  // Only High's DC write fails; Balanced has been written in full before that.
  api_->failures["WriteDC " + morvath::common::binary::GUIDToString(kHigh)] = 5;
  auto err = power_.SetMonitorAlwaysOn();
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().HasCode(5));
  // The log ends at the failed write: no Saver write, no GetActive and no SetActive follow it.
  EXPECT_EQ(api_->log.back(), "WriteDC " + morvath::common::binary::GUIDToString(kHigh) + " 0");
  // Uses count() rather than operator[], so the check cannot itself create the value.
  EXPECT_EQ(api_->values.count(FakePowerApi::Key(kBalanced, G(kSettingDisplayTimeout), "DC")), 1u);

  // A failure in enumeration or in re-applying the active scheme also reaches the caller with its
  // code unchanged.
  for (const char* call : {"Enumerate", "GetActive", "SetActive"}) {
    SCOPED_TRACE(call);
    api_->failures.clear();
    api_->failures[call] = 1168;
    auto e = power_.BindHibernateToSleepButton();
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().HasCode(1168));
  }
}

TEST_F(PowerTest, ButtonActionsMapAndUnknownButtonsFailToParse) {
  // Stored indexes 0 to 3 come back as the same action, while 4 and 7 come back as 0.
  const std::pair<PowerIndexValue, Action> cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 0}, {7, 0}};
  for (const auto& [stored, action] : cases) {
    SetEverywhere(kSettingPowerButtonAction, stored);
    EXPECT_EQ(power_.GetActionOnButtonPress(PowerButton), action) << stored;
  }
  // Button 2 is neither the power nor the sleep button and yields an error.
  EXPECT_FALSE(power_.GetActionOnButtonPress(2));
  api_->schemes.clear();
  // With no schemes there is no value to disagree with, and the result is ActionNothing.
  EXPECT_EQ(power_.GetActionOnButtonPress(SleepButton), ActionNothing);
}

TEST_F(PowerTest, DifferingSchemesNameTheFirstDifference) {
  // The walk reads Balanced (1 and 1), then High, whose DC value of 3 is the first difference and
  // is named in the error; Saver's AC value of 0 is never reached.
  SetEverywhere(kSettingSleepButtonAction, 1);
  api_->values[FakePowerApi::Key(kSaver, G(kSettingSleepButtonAction), "AC")] = 0;
  api_->values[FakePowerApi::Key(kHigh, G(kSettingSleepButtonAction), "DC")] = 3;
  auto r = power_.GetActionOnButtonPress(SleepButton);
  ASSERT_FALSE(r);
  // 8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c in its fields.
  EXPECT_EQ(r.error().Message(),
            "Previous Action Index Was 1 While Action Index For DC Plan {2355003354 59583 19094 [154 133 166 226 58 "
            "140 99 92]} Was 3");
}

TEST_F(PowerTest, ReadFailuresEndTheWalk) {
  // A failing DC read ends the walk with its code, even though the AC reads succeed.
  api_->failures["ReadDC"] = 2;
  auto r = power_.GetActionOnButtonPress(PowerButton);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().HasCode(2));
}

TEST_F(PowerTest, HibernationQuestions) {
  // SystemS4 is set, but HiberFilePresent stays 0 for the first checks.
  SystemPowerCapabilities caps{};
  caps.SystemS4 = 1;
  api_->caps = caps;
  EXPECT_EQ(power_.IsHibernationSupported(), true);
  // No hibernation file reported: no file access at all.
  EXPECT_EQ(power_.IsHibernationEnabled(), false);
  // With no file reported, the answer comes from the capabilities alone and the disk is never
  // probed.
  EXPECT_TRUE(api_->opened.empty());

  caps.HiberFilePresent = 1;
  api_->caps = caps;
  api_->openResult = {false, std::nullopt};  // the system holds the file
  // The open failed, so the file is in use and hibernation counts as enabled.
  EXPECT_EQ(power_.IsHibernationEnabled(), true);
  EXPECT_THAT(api_->opened, ElementsAre("C:/hiberfil.sys"));
  api_->openResult = {true, std::nullopt};
  // The file opened, so nothing holds it and hibernation counts as disabled.
  EXPECT_EQ(power_.IsHibernationEnabled(), false);
  api_->openResult = {true, Error("close failed")};
  // A close error becomes the result even though the open succeeded.
  auto closeErr = power_.IsHibernationEnabled();
  ASSERT_FALSE(closeErr);
  EXPECT_EQ(closeErr.error().Message(), "close failed");

  EXPECT_EQ(power_.GetHibernationFileSize(), int64_t{6442450944});

  // A capabilities failure reaches both questions with the prefix "Error in getPowerCapabilities:
  // " and keeps its code.
  api_->caps = Fail(Error::WithCode("The request is not supported.", 50));
  for (auto r : {power_.IsHibernationSupported(), power_.IsHibernationEnabled()}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "Error in getPowerCapabilities: The request is not supported.");
    EXPECT_TRUE(r.error().HasCode(50));
  }
}

TEST(FakePowerManagerTest, KeepsTheSettingsAndFailsOnRequest) {
  // Built without any PowerApi; the test checks state only through the fake's own accessors.
  testing::FakePowerManager fake;
  ASSERT_TRUE(fake.BindHibernateToSleepButton());
  EXPECT_EQ(fake.GetActionOnButtonPress(SleepButton), ActionHibernate);
  ASSERT_TRUE(fake.SetMonitorAlwaysOn());
  EXPECT_TRUE(fake.MonitorAlwaysOn());
  // The injected failure makes the call fail and leaves the stored sleep-button action unchanged.
  fake.FailOperation("UnBindHibernateToSleepButton", Error("no"));
  EXPECT_FALSE(fake.UnBindHibernateToSleepButton());
  EXPECT_EQ(fake.SleepButtonAction(), ActionHibernate);
}

}  // namespace
}  // namespace morvath::sys::power
