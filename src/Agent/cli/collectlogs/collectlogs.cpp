#include "Agent/cli/collectlogs/collectlogs.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <system_error>

#include "Agent/common/common.h"
#include "Common/config/paths.h"
#include "Types/clock.h"
#include "Types/format.h"
#include "Types/filesystem.h"

namespace morvath::agent::cli::collectlogs {
namespace {

namespace framework = morvath::agent::cli::framework;

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

int64_t SecondsOf(const std::tm& t) {
  return DaysFromCivil(t.tm_year + 1900, static_cast<unsigned>(t.tm_mon + 1), static_cast<unsigned>(t.tm_mday)) *
             86400 +
         t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec;
}

}  // namespace

LocalTime ToLocalTime(TimePoint now) {
  LocalTime out;
  const std::optional<std::tm> local = LocalCalendarTime(now);
  const std::optional<std::tm> utc = UtcCalendarTime(now);
  if (local) out.Fields = *local;
  if (local && utc) out.OffsetSeconds = static_cast<int>(SecondsOf(*local) - SecondsOf(*utc));
  return out;
}

std::string DefaultOutputPath(const std::string& workingFolder, const LocalTime& local) {
  const std::tm& t = local.Fields;
  std::string zone = "Z";
  if (local.OffsetSeconds != 0) {
    const int hours = std::abs(local.OffsetSeconds) / 3600;
    zone = Sprintf("%s%02d", local.OffsetSeconds < 0 ? "-" : "+", hours);
  }
  return Sprintf("%s\\%04d-%02d-%02dT%02d-%02d-%02d%s-00-logs.zip", workingFolder, t.tm_year + 1900, t.tm_mon + 1,
                 t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, zone);
}

Result<std::string> WorkingFolder() {
  std::error_code ec;
  const std::filesystem::path wd = std::filesystem::current_path(ec);
  if (ec) return Fail(Errorf("getwd: %s", ec.message()));
  const std::u8string text = wd.u8string();
  return std::string(text.begin(), text.end());
}

void runCmd(morvath::dependencies::util::Util& util, const std::string& output) {
  auto [files, listError] = util.File->GetFilesInPath(morvath::common::config::Paths().LogDir);
  morvath::agent::common::Assert(!listError,
                                 listError ? Sprintf("Error occurred while retrieving the log files, %v \n", *listError)
                                           : std::string());
  auto zipped = util.File->ZipFiles(output, files);
  morvath::agent::common::Assert(
      static_cast<bool>(zipped),
      zipped ? std::string() : Sprintf("Error occurred while compressing the log files, %v \n", zipped.error()));
  std::cout << Sprintf("Zipped Log file created in path:%v", output) << std::flush;
}

std::unique_ptr<framework::Command> ConstructCommand(morvath::dependencies::util::Util& util) {
  auto folder = WorkingFolder();
  morvath::agent::common::Assert(static_cast<bool>(folder), folder ? std::string() : folder.error().Message());
  const std::string defaultOutput = DefaultOutputPath(*folder, ToLocalTime(util.Clock->Now()));

  auto cmd = std::make_unique<framework::Command>("collect-logs");
  cmd->Short = "Collect log files for Morvath";
  cmd->Long =
      "Collect log files for Morvath, zip it and place under given directory, E.g \n\tmorvath collect-logs -o "
      "C:\\Mylogs.zip";
  auto output = cmd->StringP("output", "o", defaultOutput, "Path to output zipped log files");
  cmd->RunE = [&util, output](framework::Command&, const framework::ArgList&) -> Status {
    runCmd(util, *output);
    return Ok();
  };
  return cmd;
}

}  // namespace morvath::agent::cli::collectlogs
