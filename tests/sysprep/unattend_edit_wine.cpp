// The answer-file edit of `sysprep` on the file that MORVATH_UNATTEND_FILE
// names, over Wine's real file system; the administrator, the default locale
// and the file's security are fakes. unattend_encoding_test.sh runs it and
// reads the result with an XML reader of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

// First: the fakes name operations that <windows.h> turns into macros.
#include "TestSupport/fake_util.h"

#include "Agent/sysprep/sysprep.h"
#include "Common/fs/standard_file.h"
#include "Sys/wmi/provider.h"

namespace morvath::agent::sysprep {
namespace {

TEST(UnattendEdit, EditsTheNamedAnswerFile) {
  const char* path = std::getenv("MORVATH_UNATTEND_FILE");
  ASSERT_TRUE(path != nullptr && *path != '\0') << "MORVATH_UNATTEND_FILE names no file";
  testing::FakeUtil f;
  f.wmi->Backend().SetRecords(
      std::vector<morvath::sys::wmi::Win32_UserAccount>{{"Administrateur", "S-1-5-21-1-2-3-500"}});
  f.reg->SetString(std::string(kInternationalKey), std::string(kLocaleNameValue), "fr-FR", testing::Hive::kUsers);
  morvath::common::fs::StandardFile files;
  auto st = EditUnattend(files, *f.permission, *f.wmi, *f.reg, path);
  ASSERT_TRUE(st) << st.error().Message();
}

}  // namespace
}  // namespace morvath::agent::sysprep
