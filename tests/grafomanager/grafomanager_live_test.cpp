// "installGrafoManager" with the production HTTP transport, trust manager,
// runner, file system and registry under Wine, against grafo_test.sh's fake
// manager endpoint and proxies (MORVATH_GRAFO_PROXY_PORT,
// MORVATH_GRAFO_SILENT_PORT) and its installers in MORVATH_GRAFO_FIXTURES:
// signed.msi (by "Morvath Test Signer"), tampered.msi, unsigned.msi.
// The endpoint host's first label picks the installer. Only the metadata
// (which names the proxy) and the Windows version are fakes.
#include "TestSupport/fake_util.h"

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "Agent/task/grafomanager/grafomanager.h"
#include "Agent/task/inputs.h"
#include "Common/config/paths.h"
#include "Common/fs/standard_file.h"
#include "Common/process/env.h"
#include "Common/runner/real_runner.h"
#include "Sys/registry/standard_provider_win.h"
#include "TestSupport/scratch_folder_win.h"
#include "TestSupport/scratch_registry_win.h"
#include "TestSupport/standin_win.h"
#include "TestSupport/temporary_root_win.h"

namespace morvath::agent::task::grafomanager {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using types::LogKind;

// The signer that Run expects unless a case passes another name; it matches the name the signed
// fixture carries.
constexpr char kSigner[] = "Morvath Test Signer";

// An unset variable reads as an empty string, which is what SetUp tests to catch a run outside the
// script.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string Fixture(const std::string& name) { return Env("MORVATH_GRAFO_FIXTURES") + "\\" + name; }

// The association names the proxy at 127.0.0.1. The port is written as a JSON string.
std::string Association(const std::string& port) {
  return R"({"version":"1","ductelGpuId":"dg-7","ductelGpuType":"t","ConnectionConfig":)"
         R"({"connectionType":"proxy","ipv4Address":"127.0.0.1","port":")" +
         port + R"("}})";
}

// Splits on '\n' and drops one trailing '\r' per line. A final newline adds no empty line, but
// empty lines in between are kept: "a\r\nb\n" gives {"a", "b"}, and "" gives none.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

class GrafoManagerWine : public ::testing::Test {
 protected:
  // The scratch folder is made first because the scoped paths point into it. The version key is
  // deleted so that a version left by an earlier run cannot make the task see the manager as
  // already installed.
  void SetUp() override {
    ASSERT_FALSE(Env("MORVATH_GRAFO_PROXY_PORT").empty()) << "run through grafo_test.sh";
    dir_ = morvath::testing::MakeScratchFolder("morvath-grafo");
    paths_.emplace([this](morvath::common::config::PathValues& p) {
      p.LocalTempDir = dir_ + "\\temp";
      p.MsiexecExe = morvath::testing::TestDoubleWinPath(MORVATH_TESTDOUBLES_DIR "/msiexec_standin.exe");
    });
    standinDir_.emplace("MORVATH_STANDIN_DIR", dir_);
    version_.emplace("MORVATH_MSIEXEC_VERSION", "3.1.0");
    ASSERT_TRUE(morvath::testing::DeleteRegistryTree(HKEY_LOCAL_MACHINE, std::string(kVersionKey)));
    f_.util.Runner = std::make_shared<morvath::common::runner::RealRunner>();
    f_.util.File = std::make_shared<morvath::common::fs::StandardFile>();
    f_.util.Reg = std::make_shared<morvath::sys::registry::StandardProvider>();
    // The metadata lists one association, "dg-7"; Through then gives its document.
    f_.imds->MetaData["ductel-gpus/associations"] = "dg-7\n";
    Through(Env("MORVATH_GRAFO_PROXY_PORT"));
  }
  // Undoes SetUp in reverse order. The registry deletion's result is ignored so that a failing
  // test still cleans up.
  void TearDown() override {
    (void)morvath::testing::DeleteRegistryTree(HKEY_LOCAL_MACHINE, std::string(kVersionKey));  // best effort
    version_.reset();
    standinDir_.reset();
    paths_.reset();
    morvath::testing::RemoveScratchFolder(dir_);
  }

  // Only the association document changes, so a test can route the next run through another port.
  void Through(const std::string& proxyPort) {
    f_.imds->MetaData["ductel-gpus/associations/dg-7"] = Association(proxyPort);
  }

  // A fresh task and settings scope serve each call, so anything carried from one run to the next
  // lives only in the registry and the scratch files.
  Result<morvath::agent::TaskStatus> Run(const std::string& installer, const std::string& signer = kSigner) {
    GrafoSettings values;
    values.EndpointHost = installer + ".grafo.morvath.internal";
    values.ExpectedSigner = signer;
    ScopedGrafoSettings settings(values);
    GrafoManager task;
    return task.Execute(f_.util, morvath::agent::TaskStatus::Pending, morvath::agent::Stage::PreReady);
  }

  std::vector<std::string> Installs() { return Lines(morvath::testing::ReadWholeFile(dir_ + "\\msiexec.calls")); }

  // The one installer file that a run left in its work folder.
  std::string InstallerLeft() {
    // Walks two levels, temp\<folder>\<name>. If several installers exist, the last one found
    // wins; if there is no temp folder, the result is an empty string.
    std::string found;
    const auto folders = f_.util.File->ReadDir(dir_ + "\\temp");
    if (!folders) return found;
    for (const auto& folder : *folders) {
      const auto names = f_.util.File->ReadDir(dir_ + "\\temp\\" + folder);
      if (!names) continue;
      for (const auto& name : *names)
        if (name.ends_with(".msi")) found = dir_ + "\\temp\\" + folder + "\\" + name;
    }
    return found;
  }

  morvath::testing::FakeUtil f_;
  std::string dir_;
  std::optional<morvath::common::config::ScopedPaths> paths_;
  std::optional<morvath::common::process::ScopedEnvVar> standinDir_;
  std::optional<morvath::common::process::ScopedEnvVar> version_;
  // The Windows version is faked for the whole test, as "10.0.20348".
  ScopedWindowsVersion windows_{[] { return Result<std::string>("10.0.20348"); }};
};

TEST_F(GrafoManagerWine, InstallsASignedInstallerFetchedThroughTheProxy) {
  morvath::testing::TemporaryRoot root(Fixture("root.cer"));
  ASSERT_TRUE(root.ok()) << ::GetLastError();
  auto st = Run("signed");
  ASSERT_TRUE(st) << st.error().Message() << "\n" << f_.logger->Dump();
  EXPECT_EQ(*st, morvath::agent::TaskStatus::Success);
  auto installs = Installs();
  ASSERT_EQ(installs.size(), 1u);
  // Arguments, then whether the package could be written while msiexec ran.
  EXPECT_THAT(installs[0],
              MatchesRegex(R"(/i\t.*\\temp\\Morvath\d+\\tarnim_\d+\.msi\t/qn\t/log\t.*\\tarnim_\d+\.log\tlocked)"));
  // The kept installer must match the fixture byte for byte: the download is exact, and the file
  // stays after installing.
  EXPECT_EQ(morvath::testing::ReadWholeFile(InstallerLeft()), morvath::testing::ReadWholeFile(Fixture("signed.msi")));
  EXPECT_EQ(f_.logger->Messages(LogKind::kInfo).back(), "Installed DuctelGPUs manager 3.1.0");

  // The next run finds it installed and sends nothing.
  f_.imds->Calls.clear();
  st = Run("signed");
  ASSERT_TRUE(st);
  EXPECT_EQ(f_.logger->Messages(LogKind::kInfo).back(), "DuctelGPU already installed, version:3.1.0");
  EXPECT_THAT(f_.imds->Calls, IsEmpty());
  EXPECT_EQ(Installs().size(), 1u);
}

TEST_F(GrafoManagerWine, InstallersThatAreNotTheSignersAreNeverRun) {
  morvath::testing::TemporaryRoot root(Fixture("root.cer"));
  ASSERT_TRUE(root.ok()) << ::GetLastError();
  struct Case {
    const char* installer;
    const char* signer;
  };
  // Covers a tampered package, an unsigned one, and a signed one checked against another signer.
  // All three must fail with the same message.
  for (const Case& c : {Case{"tampered", kSigner}, Case{"unsigned", kSigner}, Case{"signed", "Talvern DuctelGPUs"}}) {
    SCOPED_TRACE(std::string(c.installer) + " / " + c.signer);
    auto st = Run(c.installer, c.signer);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "cannot verify digital signature");
  }
  // "<missing>" is what ReadWholeFile gives for an absent file, so msiexec was never started.
  EXPECT_EQ(morvath::testing::ReadWholeFile(dir_ + "\\msiexec.calls"), "<missing>");
}

TEST_F(GrafoManagerWine, EndpointFailuresAreReportedWithTheirStatusAndTries) {
  // Each error message carries the HTTP status and the try it happened on.
  auto st = Run("empty");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "The DuctelGPUs manager endpoint listed no installer (HTTP status 200 on try 1 of 3)");

  st = Run("missing");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "The DuctelGPUs manager installer download answered with HTTP status 404 on try 1 of 3");
  // The installer file must read as empty, so no bytes of the 404 response were written into it.
  EXPECT_EQ(morvath::testing::ReadWholeFile(InstallerLeft()), "") << "an error page went into the installer";
  EXPECT_EQ(morvath::testing::ReadWholeFile(dir_ + "\\msiexec.calls"), "<missing>");
}

TEST_F(GrafoManagerWine, AProxyThatNeverAnswersIsTriedThreeTimes) {
  // The count file keeps growing across the script's tests, so only the difference is checked. A
  // count of 5 before the run must read 8 after it, one for each of the three tries, matching
  // three warnings.
  Through(Env("MORVATH_GRAFO_SILENT_PORT"));
  const std::string countFile = Fixture("silent.count");
  const std::string before = morvath::testing::ReadWholeFile(countFile);
  const int start = before == "<missing>" ? 0 : std::atoi(before.c_str());
  auto st = Run("signed");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("Failed to get ductel GPU version information."));
  EXPECT_EQ(std::atoi(morvath::testing::ReadWholeFile(countFile).c_str()) - start, 3);
  EXPECT_EQ(f_.logger->Messages(LogKind::kWarn).size(), 3u);
}

}  // namespace
}  // namespace morvath::agent::task::grafomanager
