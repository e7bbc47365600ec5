/*
 * Tests the setWallpaper task against a fake utility bundle, covering four things: decoding its
 * inputs with %NAME% expansion, refusing bad inputs at loading, running Execute, and checking the
 * shortcut arguments recorded by the fake WMI backend. Each test first adds the picture to the
 * fake file system, because loading stats the path and fails without it.
 */
#include "Agent/task/wallpaper/wallpaper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Agent/wallpaper/shortcuts.h"
#include "Common/config/paths.h"
#include "TestSupport/fake_util.h"

namespace morvath::agent::task::wallpaper {
namespace {

using ::testing::ElementsAre;
using morvath::testing::FakeUtil;

namespace config = morvath::common::config;

// Returns the single Wallpaper task, or null when loading fails or gives other than one task. A
// loading failure is also recorded as a non-fatal expectation with its message, and the caller's
// ASSERT_TRUE then stops the test.
std::shared_ptr<Wallpaper> Make(FakeUtil& f, const std::string& inputs, const EnvironmentExpansion* environment = nullptr) {
  auto tasks = InitializeWallpaper(TaskInputs(inputs, environment), f.util);
  EXPECT_TRUE(tasks) << tasks.error().Message();
  if (!tasks || tasks->size() != 1) return nullptr;
  return std::dynamic_pointer_cast<Wallpaper>((*tasks)[0]);
}

TEST(WallpaperTaskTest, DecodesItsInputs) {
  FakeUtil f;
  f.file->AddFile(R"(C:\Pictures\sea.jpg)", "jpeg");
  // The map key is PICTURES while the input writes %Pictures%, and the expected path shows the
  // expansion still happened.
  const EnvironmentExpansion env{EnvironmentMap{{"PICTURES", R"(C:\Pictures)"}}, nullptr};
  // The unknown key does not make loading fail, and the two lists keep their written order.
  auto task = Make(f, "path: '%Pictures%\\sea.jpg'\nattributes: [instanceId, hostName]\ninstanceTags: [Name, env]\n"
                      "unknown: 1\n", &env);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->Path, R"(C:\Pictures\sea.jpg)");
  ASSERT_EQ(task->Attributes.size(), 2u);
  EXPECT_EQ(task->Attributes[0], "instanceId");
  EXPECT_EQ(task->Attributes[1], "hostName");
  // A list of names sets only the filter; DisplayAllTags stays false.
  EXPECT_FALSE(task->InstanceTags.DisplayAllTags);
  EXPECT_THAT(task->InstanceTags.TagFilter, ElementsAre("Name", "env"));
}

TEST(WallpaperTaskTest, ThePictureIsCheckedAtLoading) {
  FakeUtil f;
  f.file->AddFile(R"(C:\Pictures\sea.jpg)", "jpeg");
  // Each pair is the inputs and the exact error message. A missing path key and an empty path give
  // the same message, and errors from the attribute and tag decoders pass through unwrapped.
  const std::pair<std::string, std::string> refused[] = {
      {"attributes: [hostName]", "No wallpaper path provided for setWallpaper task"},
      {"path: ''", "No wallpaper path provided for setWallpaper task"},
      {"path: C:\\Pictures\\missing.jpg", "Wallpaper path isn't valid: C:\\Pictures\\missing.jpg"},
      // Input errors come back unchanged, with their places.
      {"path: C:\\Pictures\\sea.jpg\nattributes: [colour]",
       "'colour' isn't a valid wallpaper attribute. (line 2, column 14)"},
      {"path: C:\\Pictures\\sea.jpg\ninstanceTags: alltags",
       "String value for instanceTag in setWallpaper isn't valid: \"alltags\"."},
  };
  for (const auto& [inputs, message] : refused) {
    auto tasks = InitializeWallpaper(inputs, f.util);
    ASSERT_FALSE(tasks) << inputs;
    EXPECT_EQ(tasks.error().Message(), message) << inputs;
  }
  // A stat that fails for another reason fails the loading too.
  f.file->FailNext("Stat", Error("access denied"));
  auto tasks = InitializeWallpaper("path: C:\\Pictures\\sea.jpg", f.util);
  ASSERT_FALSE(tasks);
  EXPECT_EQ(tasks.error().Message(), "Wallpaper path isn't valid: C:\\Pictures\\sea.jpg");
}

TEST(WallpaperTaskTest, WritesTheShortcutsEvenWithoutAttributes) {
  FakeUtil f;
  f.file->AddFile(R"(C:\Pictures\sea.jpg)", "jpeg");
  // With Alice's Startup folder present, Execute writes two shortcuts: one for Alice and one for
  // Default.
  f.file->AddDir(morvath::agent::wallpaper::StartupFolder("Alice"));
  auto task = Make(f, "path: C:\\Pictures\\sea.jpg\ninstanceTags: AllTags");
  ASSERT_TRUE(task);
  auto status = task->Execute(f.util, TaskStatus::Pending, Stage::PreReady);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, TaskStatus::Success);
  const auto shortcuts = f.wmi->Backend().Shortcuts();
  ASSERT_EQ(shortcuts.size(), 2u);  // Alice and Default
  // Without attributes the flag is still written with an empty value, and AllTags becomes
  // --all-tags at the end.
  EXPECT_EQ(shortcuts[0].arguments, R"(wallpaper --path=C:\Pictures\sea.jpg --attributes= --all-tags)");
  EXPECT_EQ(f.logger->Messages(types::LogKind::kInfo).front(), "Run set wallpaper task.");
}

TEST(WallpaperTaskTest, AShortcutFailureFailsTheTask) {
  FakeUtil f;
  f.file->AddFile(R"(C:\Pictures\sea.jpg)", "jpeg");
  auto task = Make(f, "path: C:\\Pictures\\sea.jpg\nattributes: [hostName, memory]");
  ASSERT_TRUE(task);
  // Every shortcut write fails. The task returns the wrapped error, which ends in a newline,
  // instead of a failed status.
  f.wmi->Backend().FailOperation("WriteShortcut", Error("cannot save"));
  auto status = task->Execute(f.util, TaskStatus::Pending, Stage::PreReady);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "Error creating wallpaper script shortcut: cannot save\n");
  // The fake still lists the attempted shortcut, so its arguments can be checked: attributes are
  // joined with commas in their configured order.
  EXPECT_EQ(f.wmi->Backend().Shortcuts().front().arguments,
            R"(wallpaper --path=C:\Pictures\sea.jpg --attributes=hostName,memory)");
}

}  // namespace
}  // namespace morvath::agent::task::wallpaper
