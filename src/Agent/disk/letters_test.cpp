/*
 * Tests the drive letter functions on a fake Util. A fake WMI backend answers queries from records
 * that each test sets, and a fake disk manager records each mount point call as text, so tests can
 * compare the exact calls made. Table-driven cases cover the letter orders, the free letter search
 * and the desired-letter decision. PartitionWorld scripts successive partition query answers to
 * drive setDriveLetter and its retrying wrapper.
 */
#include "Agent/disk/letters.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TestSupport/fake_util.h"

namespace morvath::agent::disk {
namespace {

using ::testing::ElementsAre;
using morvath::testing::FakeUtil;

// Builds a volume on `letter`, with an id made from the letter unless `id` is given. An empty
// letter gives a volume with no DriveLetter, and an explicit "" id is kept as an empty id.
types::Win32_Volume Vol(std::string letter, std::optional<std::string> id = std::nullopt) {
  types::Win32_Volume v;
  if (!letter.empty()) v.DriveLetter = letter + ":";
  v.DeviceId = id ? id : std::optional<std::string>("\\\\?\\Volume{" + letter + "}\\");
  return v;
}

// One lettered volume for each character: Held("CD") holds C: and D:.
std::vector<types::Win32_Volume> Held(std::string_view letters) {
  std::vector<types::Win32_Volume> out;
  for (char c : letters) out.push_back(Vol(std::string(1, c)));
  return out;
}

TEST(LettersTest, Orders) {
  EXPECT_THAT(makeAlphabetRange('C', 'E'), ElementsAre('C', 'D', 'E'));
  EXPECT_THAT(makeAlphabetRange('Z', 'X'), ElementsAre('Z', 'Y', 'X'));
  const auto order = getWinDriveAllLettersAutoAssignOrder();
  // The 24 letters C to Z put Z at index 23, followed by A and B.
  ASSERT_EQ(order.size(), 26u);
  EXPECT_EQ(order.front(), "C");
  EXPECT_EQ(order[23], "Z");
  EXPECT_EQ(order[24], "A");
  EXPECT_EQ(order[25], "B");
  EXPECT_TRUE(IsDriveLetter("Q"));
  // Rejects the empty string, lower case, two letters, a digit, and a two-byte string that fails
  // the single-character check.
  for (const char* bad : {"", "q", "AB", "1", "\xC3\x84"}) EXPECT_FALSE(IsDriveLetter(bad)) << bad;
}

TEST(LettersTest, NextFreeLetter) {
  const std::string all = "CDEFGHIJKLMNOPQRSTUVWXYZ";
  struct Case {
    std::string name;
    std::string held;
    ReservedLetters reserved;
    std::string wantAuto, wantEphemeral;  // "" for none available
  };
  // When C to Z are all held, the auto order gives A and the descending order gives B, because the
  // descending list reaches B before A.
  const std::vector<Case> cases = {
      {"nothing held", "", {}, "C", "Z"},
      {"C and Z held", "CZ", {}, "D", "Y"},
      {"reserved skipped", "C", {{"D", true}, {"Y", true}, {"Z", true}}, "E", "X"},
      {"reserved false counts as free", "", {{"C", false}, {"Z", false}}, "C", "Z"},
      {"C to Z held", all, {}, "A", "B"},
      {"all held", all + "AB", {}, "", ""},
      {"all held or reserved", all, {{"A", true}, {"B", true}}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto volumes = Held(c.held);
    volumes.push_back(types::Win32_Volume{});  // a volume without a letter holds none
    auto a = GetNextAutoAssignedLetter(c.reserved, volumes);
    auto e = GetNextEphemeralLetter(c.reserved, volumes);
    // An empty want means both searches fail; only the auto search's message is compared.
    if (c.wantAuto.empty()) {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().Message(), "No drive letters are available. Use volume mount points instead.");
      EXPECT_FALSE(e);
      continue;
    }
    ASSERT_TRUE(a && e);
    EXPECT_EQ(*a, c.wantAuto);
    EXPECT_EQ(*e, c.wantEphemeral);
  }
}

TEST(LettersTest, DesiredLetter) {
  struct Case {
    std::string name;
    std::string held, current, requested;
    bool ephemeral;
    ReservedLetters reserved;
    std::string want;
    ReservedLetters wantReserved;
    std::vector<std::string> wantLog;
  };
  // Some of these are worked cases. "ephemeral moves to the top": D's own volume is left out, so Z
  // is free first. "second ephemeral": Z is held and reserved, so Y. "current reserved moves": C
  // is held and D reserved, so E. "no letter left": every other letter is held, and D is reserved.
  const std::vector<Case> cases = {
      {"both empty: stays", "C", "", "", false, {}, "", {}, {}},
      {"requested equals current", "CD", "D", "D", false, {}, "", {{"D", true}}, {}},
      {"requested wins, reserved or not", "CD", "D", "F", false, {{"F", true}}, "F", {{"D", true}, {"F", true}},
       {"Info: Drive letter 'F' is specified for device 'xvdb'"}},
      {"left disk with a request", "C", "", "G", false, {}, "G", {}, {"Info: Drive letter 'G' is specified for device 'xvdb'"}},
      {"ephemeral moves to the top", "CD", "D", "", true, {}, "Z", {{"D", true}}, {}},
      {"second ephemeral takes the next", "CDZ", "E", "", true, {{"Z", true}}, "Y", {{"E", true}, {"Z", true}}, {}},
      {"ephemeral already at the top stays", "CZ", "Z", "", true, {}, "", {{"Z", true}}, {}},
      {"current reserved for another device moves", "CD", "D", "", false, {{"D", true}}, "E", {{"D", true}}, {}},
      {"current not reserved stays", "CD", "D", "", false, {}, "", {{"D", true}}, {}},
      {"no letter left: stays, logged", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "D", "", true, {{"D", true}}, "", {{"D", true}},
       {"Error: Error getting the next 'ephemeral' letter: No drive letters are available. Use volume mount points "
        "instead."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUtil f;
    ReservedLetters reserved = c.reserved;
    // The reserved map is a copy for each case, so cases do not share reservations.
    EXPECT_EQ(GetDesiredLetter(*f.logger, Held(c.held), c.current, c.requested, "xvdb", c.ephemeral, reserved), c.want);
    // Only the listed letters are checked; other entries in the map are not compared.
    for (const auto& [l, v] : c.wantReserved) EXPECT_EQ(reserved[l], v) << l;
    std::vector<std::string> log;
    // Info lines come first, then errors, each with its kind in front.
    for (auto kind : {types::LogKind::kInfo, types::LogKind::kError})
      for (const auto& m : f.logger->Messages(kind))
        log.push_back(std::string(kind == types::LogKind::kInfo ? "Info: " : "Error: ") + m);
    EXPECT_EQ(log, c.wantLog);
  }
}

// Moving a letter mounts the new one first; the old one goes only after.
TEST(LettersTest, MoveFailingHalfWayKeepsTheVolumeReachable) {
  const std::string volume = "\\\\?\\Volume{d}\\";
  {
    FakeUtil f;
    // On success the new mount point is set first, and the old one is removed after.
    ASSERT_TRUE(ChangeDriveLetter(*f.disk, "D", "F", volume));
    EXPECT_THAT(f.disk->Calls(), ElementsAre("SetVolumeMountPoint(F:\\, " + volume + ")", "DeleteVolumeMountPoint(D:\\)"));
  }
  {
    FakeUtil f;
    // A failed mount returns before any delete is made.
    f.disk->FailOperation("SetVolumeMountPoint", Error("The parameter is incorrect."));
    auto st = ChangeDriveLetter(*f.disk, "D", "F", volume);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "The parameter is incorrect.");
    EXPECT_THAT(f.disk->Calls(), ElementsAre("SetVolumeMountPoint(F:\\, " + volume + ")")) << "D: never removed";
  }
  {
    // Records every delete through the base fake but reports the first one as failed, so the undo
    // path runs.
    struct FailFirstDelete : morvath::testing::FakeDiskManager {
      int deletes = 0;
      Status DeleteVolumeMountPoint(const std::string& mp) override {
        auto st = FakeDiskManager::DeleteVolumeMountPoint(mp);
        if (++deletes == 1) return Fail(Error("Access is denied."));
        return st;
      }
    } disks;
    auto st = ChangeDriveLetter(disks, "D", "F", volume);
    ASSERT_FALSE(st);
    // The error returned is the original delete error, not anything from the undo.
    EXPECT_EQ(st.error().Message(), "Access is denied.");
    // The new letter is taken back: the volume ends as it began, on D:.
    EXPECT_THAT(disks.Calls(), ElementsAre("SetVolumeMountPoint(F:\\, " + volume + ")", "DeleteVolumeMountPoint(D:\\)",
                                           "DeleteVolumeMountPoint(F:\\)"));
  }
}

TEST(LettersTest, AssignDriveLetterRefusesATakenLetter) {
  FakeUtil f;
  auto volumes = Held("CDF");
  auto st = AssignDriveLetter(*f.disk, volumes, "D", "F");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "drive letter 'F' is already assigned to another disk");
  // The move is refused before any call to the disk manager.
  EXPECT_TRUE(f.disk->Calls().empty());

  // A volume on the wanted drive without a known path does not block.
  volumes.back().DeviceId = std::nullopt;
  // back() is F's volume; once its id is cleared, the move from D to F goes ahead.
  ASSERT_TRUE(AssignDriveLetter(*f.disk, volumes, "D", "F"));
  // No volume is on Q, so the current letter cannot be found.
  auto missing = AssignDriveLetter(*f.disk, volumes, "Q", "R");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "Drive Q: can't be found.");
  // The explicit "" id is kept, so S: is found but has no usable id.
  volumes.push_back(Vol("S", ""));
  EXPECT_EQ(GetDeviceId(volumes, "S:").error().Message(), "Device Id isn't available for drive S:.");
}

// Sets up the partition query answers that setDriveLetter sees, for tests that run one try or
// several.
struct PartitionWorld {
  FakeUtil f;
  // Access paths of the disk's partitions, per query: the first answers are
  // used in turn, the last one again and again.
  std::vector<std::vector<types::MSFT_Partition>> answers;
  // Counts the partition queries, so tests can check how many tries were made.
  int queries = 0;

  PartitionWorld() {
    f.wmi->Backend().SetQueryHandler(
        [this](const std::string& wql, const std::string&) -> std::optional<Result<std::vector<Value>>> {
          // Any other query is left to the fake backend.
          if (wql.find("FROM MSFT_Partition") == std::string::npos) return std::nullopt;
          // The index is clamped, so once the list runs out the last answer repeats; `answers`
          // must not be empty when a query arrives.
          const auto& rows = answers[std::min<std::size_t>(queries++, answers.size() - 1)];
          return morvath::testing::WmiRows(rows);
        });
  }
  static types::MSFT_Partition Part(std::vector<std::string> paths) {
    types::MSFT_Partition p;
    p.AccessPaths = std::move(paths);
    return p;
  }
};

TEST(LettersTest, SetDriveLetterMountsTheTargetBeforeRemovingOtherLetters) {
  const std::string vol = "\\\\?\\Volume{1234}\\";
  struct Case {
    std::string name;
    std::vector<types::MSFT_Partition> parts;
    std::vector<std::string> wantCalls;
    std::string transient, final;
  };
  const std::vector<Case> cases = {
      {"already there", {PartitionWorld::Part({"G:\\", vol})}, {}, "", ""},
      {"other letter", {PartitionWorld::Part({"E:\\", vol})},
       {"SetVolumeMountPoint(G:\\, " + vol + ")", "DeleteVolumeMountPoint(E:\\)"}, "", ""},
      {"no letter yet", {PartitionWorld::Part({vol})}, {"SetVolumeMountPoint(G:\\, " + vol + ")"}, "", ""},
      {"no partition", {}, {}, "No partitions found on the disk.", ""},
      {"no volume path yet", {PartitionWorld::Part({"E:\\"})}, {}, "Failed to find the volume's unique access path.", ""},
      {"two partitions", {PartitionWorld::Part({vol}), PartitionWorld::Part({})}, {}, "",
       "Found more than one partition on 'Disk #3'."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PartitionWorld w;
    w.answers = {c.parts};
    // Disk 3 and letter G throughout, as the expected messages show.
    auto errs = setDriveLetter(*w.f.wmi, *w.f.disk, 3, "G");
    EXPECT_EQ(errs.Transient ? errs.Transient->Message() : "", c.transient);
    EXPECT_EQ(errs.Final ? errs.Final->Message() : "", c.final);
    EXPECT_EQ(w.f.disk->Calls(), c.wantCalls);
  }
  PartitionWorld w;
  w.answers = {{PartitionWorld::Part({"E:\\", vol})}};
  // A delete that fails after the mount is final, and its cause is in the message.
  w.f.disk->FailOperation("DeleteVolumeMountPoint", Error("Access is denied."));
  auto errs = setDriveLetter(*w.f.wmi, *w.f.disk, 3, "G");
  ASSERT_TRUE(errs.Final);
  EXPECT_EQ(errs.Final->Message(), "Failed to delete the drive letter for the volume: Access is denied.");
}

TEST(LettersTest, WaitingForTheLetter) {
  const std::string vol = "\\\\?\\Volume{1234}\\";
  {
    // The volume path shows up between the second and the third try.
    PartitionWorld w;
    // First no partition, then a partition with no paths (both transient), then one with the
    // volume path, so the third try mounts G.
    w.answers = {{}, {PartitionWorld::Part({})}, {PartitionWorld::Part({vol})}};
    // These are the volumes returned once the letter is set.
    w.f.wmi->Backend().SetRecords(std::vector<types::Win32_Volume>{Vol("G", vol)});
    auto got = waitForDriveLetterAssignment(w.f.util, 3, "G", std::chrono::seconds(5));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(w.queries, 3);
    ASSERT_EQ(got->size(), 1u);
    EXPECT_THAT(w.f.disk->Calls(), ElementsAre("SetVolumeMountPoint(G:\\, " + vol + ")"));
  }
  {
    PartitionWorld w;
    // The answer is always no partition, which stays transient until the 5 s limit: at most 6
    // queries, one a second.
    w.answers = {{}};
    auto got = waitForDriveLetterAssignment(w.f.util, 3, "G", std::chrono::seconds(5));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(),
              "Failed to wait for the drive letter assignment: Failed to set the drive letter: No partitions found on "
              "the disk.");
    EXPECT_LE(w.queries, 6);
  }
  {
    PartitionWorld w;
    // Two partitions give a final error on the very first try.
    w.answers = {{PartitionWorld::Part({vol}), PartitionWorld::Part({})}};
    auto got = waitForDriveLetterAssignment(w.f.util, 3, "G", std::chrono::seconds(5));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(),
              "Failed to wait for the drive letter assignment: Failed to wait and set the drive letter: Found more than "
              "one partition on 'Disk #3'.");
    EXPECT_EQ(w.queries, 1) << "a final error ends the waiting";
  }
}

TEST(LettersTest, ChangingTheLetterOfAProcessedDisk) {
  // Builds an association that links "Disk #d, Partition #p" to the logical disk "<L>:".
  const auto assoc = [](int disk, int part, std::string letter) {
    types::Win32_LogicalDiskToPartition a;
    a.Antecedent = Sprintf("\\\\H\\root\\cimv2:Win32_DiskPartition.DeviceID=\"Disk #%d, Partition #%d\"", disk, part);
    a.Dependent = "\\\\H\\root\\cimv2:Win32_LogicalDisk.DeviceID=\"" + letter + ":\"";
    return a;
  };
  {
    FakeUtil f;
    // Disk 2 has two lettered partitions, so the call warns and skips without any disk call.
    f.wmi->Backend().SetRecords(std::vector<types::Win32_LogicalDiskToPartition>{assoc(2, 0, "D"), assoc(2, 1, "E")});
    ReservedLetters reserved;
    changeDriveLetterForInitializedVolume(*f.logger, *f.disk, *f.wmi, Held("CDE"), 2, "xvdc", "F", reserved);
    EXPECT_THAT(f.logger->Messages(types::LogKind::kWarn),
                ElementsAre("Disk 'xvdc' has more than one partition, skipping drive letter assignment"));
    EXPECT_TRUE(f.disk->Calls().empty());
  }
  {
    FakeUtil f;
    f.wmi->Backend().SetRecords(std::vector<types::Win32_LogicalDiskToPartition>{assoc(2, 0, "D")});
    // D is reserved for this disk; after the move to F, D is freed and F is reserved.
    ReservedLetters reserved = {{"D", true}};
    changeDriveLetterForInitializedVolume(*f.logger, *f.disk, *f.wmi, Held("CD"), 2, "xvdc", "F", reserved);
    EXPECT_THAT(f.logger->Messages(types::LogKind::kInfo),
                ElementsAre("Successfully changed drive letter for device 'xvdc' to 'F'"));
    EXPECT_FALSE(reserved["D"]);
    EXPECT_TRUE(reserved["F"]);
  }
  {
    FakeUtil f;
    f.wmi->Backend().SetRecords(std::vector<types::Win32_LogicalDiskToPartition>{assoc(2, 0, "D")});
    ReservedLetters reserved;
    // Another volume holds F, so the move is refused and the map stays empty.
    changeDriveLetterForInitializedVolume(*f.logger, *f.disk, *f.wmi, Held("CDF"), 2, "xvdc", "F", reserved);
    EXPECT_THAT(f.logger->Messages(types::LogKind::kError),
                ElementsAre("Error changing drive letter: drive letter 'F' is already assigned to another disk"));
    EXPECT_TRUE(f.disk->Calls().empty());
    EXPECT_TRUE(reserved.empty());
  }
  {
    // No lettered partition: the letter is given to the disk's one partition.
    PartitionWorld w;
    w.answers = {{PartitionWorld::Part({"\\\\?\\Volume{9}\\"})}};
    ReservedLetters reserved;
    changeDriveLetterForInitializedVolume(*w.f.logger, *w.f.disk, *w.f.wmi, Held("C"), 4, "xvde", "K", reserved);
    EXPECT_THAT(w.f.logger->Messages(types::LogKind::kInfo),
                ElementsAre("Unable to find existing partitions for drive #4, assigning letter K",
                            "Successfully assigned letter K to 'Disk #4'"));
    EXPECT_TRUE(reserved["K"]);
  }
  {
    FakeUtil f;
    // A failing association query stops the call before any partition lookup.
    f.wmi->Backend().FailQuery("Win32_LogicalDiskToPartition", Error("WMI down"));
    ReservedLetters reserved;
    changeDriveLetterForInitializedVolume(*f.logger, *f.disk, *f.wmi, {}, 4, "xvde", "K", reserved);
    EXPECT_THAT(f.logger->Messages(types::LogKind::kError), ElementsAre("Error getting disk partition association: WMI down"));
  }
}

TEST(LettersTest, NewlyAttachedVolumeChecks) {
  struct Case {
    int disk;
    std::string letter;
    std::string wantError;
  };
  // Each invalid input is logged and stops the call before any WMI query.
  for (const auto& c : std::vector<Case>{{-1, "K", "Invalid disk index: -1"},
                                         {1, "KL", "Desired drive letter is more than one character: KL"},
                                         {1, "1", "Drive letter 1 isn't valid"}}) {
    FakeUtil f;
    assignLetterToNewlyAttachedVolume(*f.logger, *f.wmi, *f.disk, c.disk, c.letter);
    EXPECT_THAT(f.logger->Messages(types::LogKind::kError), ElementsAre(c.wantError));
    EXPECT_TRUE(f.wmi->Backend().Queries().empty());
  }
  // The input is valid, but the fake lists no partition, so the single try logs a transient error.
  FakeUtil f;
  assignLetterToNewlyAttachedVolume(*f.logger, *f.wmi, *f.disk, 1, "K");
  EXPECT_THAT(f.logger->Messages(types::LogKind::kError),
              ElementsAre("Failed to set the drive letter for newly attached volume due to a transient error: No "
                          "partitions found on the disk."));
}

}  // namespace
}  // namespace morvath::agent::disk
