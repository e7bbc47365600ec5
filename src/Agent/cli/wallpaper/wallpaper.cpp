/*
 * Implements the "wallpaper" command: it checks the tag flags, copies the chosen picture to a base
 * copy in the user's AppData\Local, then builds display lines from instance metadata, the registry
 * and the host name, plus instance tag lines. SetWallpaper copies the base copy to a second file,
 * draws the lines onto that file and sets it as the desktop picture, so each render starts from
 * the untouched base copy. Failures to read single values are logged and give blank values rather
 * than stopping the run.
 */
#include "Agent/cli/wallpaper/wallpaper.h"

#include <algorithm>
#include <optional>

#include "Agent/cli/wallpaper/render.h"
#include "Dependencies/logger/logger.h"
#include "Agent/wallpaper/instance_tags.h"
#include "Common/config/paths.h"
#include "Types/format.h"
#include "Common/text/join.h"
#include "Sys/imds/provider.h"
#include "Sys/registry/registry.h"
#include "Sys/user/user.h"
#include "Sys/utilities/primary_ip.h"
#include "Types/filesystem.h"
#include "Types/logger.h"
#include "Types/runner.h"

namespace morvath::agent::cli::wallpaper {
namespace {

namespace framework = ::morvath::agent::cli::framework;

// Local-machine registry keys read for the "architecture" and "osProductName" attributes.
constexpr const char* kEnvironmentKey = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
constexpr const char* kCurrentVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

using morvath::common::text::Join;

// Every display line has the form "label: value", including lines whose value is empty.
std::string Line(std::string_view label, std::string_view value) { return Sprintf("%s: %s", label, value); }

// "Name\r\nenv\n" -> Name, env. Empty names (a trailing line end) name no tag.
std::vector<std::string> TagNames(std::string text) {
  std::vector<std::string> names;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    std::string name = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!name.empty() && name.back() == '\r') name.pop_back();
    if (!name.empty()) names.push_back(std::move(name));
    if (end == std::string::npos) return names;
    start = end + 1;
  }
}

}  // namespace

// The lambda captures the flag pointers and reads them only when RunE runs, after parsing has
// filled them. `util` is captured by reference and must outlive the returned command. Up to three
// positional arguments are accepted, but RunE never reads them.
std::unique_ptr<morvath::agent::cli::framework::Command> ConstructCommand(morvath::dependencies::util::Util& util) {
  auto cmd = std::make_unique<morvath::agent::cli::framework::Command>("wallpaper");
  cmd->Short = "Set wallpaper command for Morvath";
  cmd->Long =
      "Set command sets new wallpaper to the wallpaper path provided (JPEG) and includes the instance details "
      "selected. E.g \n\tmorvath wallpaper --path=\"C:\\Windows\\Web\\Wallpaper\\Windows\\img0.jpg\" "
      "^\n\t--attributes=hostName,instanceId,privateIpAddress,publicIpAddress,instanceSize,availabilityZone,"
      "architecture,memory,network,osProductName";
  cmd->Args = morvath::agent::cli::framework::MaximumNArgs(3);
  auto path = cmd->StringP("path", "p", "", "Wallpaper file path");
  auto attributes =
      cmd->StringSliceP("attributes", "", {}, "A list of instance attributes to display on the wallpaper.");
  auto allTags = cmd->BoolP("all-tags", "", false, "Display all instance tags on the wallpaper.");
  auto allowedTags = cmd->StringP(
      "allowed-tags", "", "",
      "List of instance tag names to display on the wallpaper, provided as a Base64 encoded JSON array.");
  cmd->RunE = [&util, path, attributes, allTags, allowedTags](morvath::agent::cli::framework::Command&,
                                                               const morvath::agent::cli::framework::ArgList&) -> Status {
    // File logging is set up before anything else so that the errors below reach the disk log.
    protectedInitializeFileLogger(util);
    // The two tag flags are mutually exclusive, so passing both is reported and ends the run with
    // exit code 1.
    if (*allTags && !allowedTags->empty()) {
      util.Logger->Error(
          "Input contains more than one instance tag flag. Only one instance tag flag is allowed, 'all-tags' or "
          "'allowed-tags'.");
      util.Runner->Exit(1);
    }
    // Turns the two flags into a display-all switch and a list of tag names; a bad allowed-tags
    // value is reported and ends the run.
    auto tags = morvath::agent::wallpaper::WallpaperInstanceTagsFromCliArguments(*allTags, *allowedTags);
    if (!tags) {
      util.Logger->Error(tags.error());
      util.Runner->Exit(1);
    }
    // Every failure is logged and ends the run through Runner->Exit, so RunE itself returns only
    // Ok.
    if (auto s = setWallpaper(util, *path, *attributes, tags->DisplayAllTags, tags->TagFilter); !s) {
      util.Logger->Error(s.error());
      util.Runner->Exit(1);
    }
    return Ok();
  };
  return cmd;
}

// A logger that cannot write to disk only gives a warning; the command goes on with the logger it
// has.
void protectedInitializeFileLogger(morvath::dependencies::util::Util& util) {
  if (auto s = morvath::dependencies::logger::TryInitializeFileLogger(*util.Logger, *util.File, util.Permission.get()); !s) util.Logger->Warn("Continuing without logging to disk...");
}

Status setWallpaper(morvath::dependencies::util::Util& util, const std::string& path, const std::vector<std::string>& attributes,
                    bool allTags, const std::vector<std::string>& tagFilter) {
  const morvath::agent::wallpaper::WallpaperInstanceTags tags{allTags, tagFilter};
  util.Logger->Infof("Configure wallpaper. Path: %s; Attributes: %s; Instance Tags: %s", path, Join(attributes, ","),
                     tags.ToString());
  // Only a Stat error meaning "does not exist" is refused here; any other Stat error falls
  // through, and CopyWallpaper reports its own failure.
  if (auto info = util.File->Stat(path); !info && util.File->IsNotExist(info.error()))
    return Fail(Error("Wallpaper path isn't valid. Unable to set wallpaper: " + path));
  auto account = util.User->GetCurrentUser();
  if (!account) return Fail(Errorf("Failed to retrieve user's home folder: %w", account.error()));
  // Without a profile folder the pictures would land in the drive's root.
  if (account->HomeDir.empty())
    return Fail(Errorf("Failed to retrieve user's home folder: %w", Error("the account has no profile folder")));
  // The base copy keeps the source picture unchanged; the rendered file is rebuilt from it on each
  // run, so text is never drawn over text from an earlier run.
  const std::string baseCopy = morvath::common::config::JoinPath({account->HomeDir, "AppData\\Local", kBaseCopyName});
  const std::string rendered = morvath::common::config::JoinPath({account->HomeDir, "AppData\\Local", kRenderedName});
  if (auto s = CopyWallpaper(*util.File, path, baseCopy); !s)
    return Fail(Errorf("Failed to copy over original wallpaper: %w", s.error()));
  if (auto s = SetWallpaper(util, baseCopy, rendered, attributes, allTags, tagFilter); !s)
    return Fail(Errorf("Failed to set wallpaper: %w", s.error()));
  util.Logger->Info("Success: Completed wallpaper configuration.");
  return Ok();
}

// Lines are attribute lines in the order requested, followed by tag lines. A tag failure is only
// logged, and the wallpaper is still set with the attribute lines. The rendered file is first
// overwritten with the base copy, then drawn on in place, then applied.
Status SetWallpaper(morvath::dependencies::util::Util& util, const std::string& baseCopyPath, const std::string& renderedPath,
                    const std::vector<std::string>& attributes, bool allTags,
                    const std::vector<std::string>& tagFilter) {
  std::vector<std::string> lines = getAttributesToDisplay(util, attributes);
  if (auto tagLines = getInstanceTagsToDisplay(util, allTags, tagFilter); !tagLines)
    util.Logger->Errorf("Failed to load tags for display on wallpaper: %v", tagLines.error());
  else
    lines.insert(lines.end(), tagLines->begin(), tagLines->end());
  util.Logger->Infof("Details to display on wallpaper: {\n%s\n}", Join(lines, "\n"));
  if (auto s = CopyWallpaper(*util.File, baseCopyPath, renderedPath); !s)
    return Fail(Errorf("Failed to copy the wallpaper file: %w", s.error()));
  if (auto s = RenderWallpaper(util, lines, renderedPath, morvath::common::config::Paths().WallpaperFontPath); !s)
    return Fail(Errorf("Failed to render the wallpaper: %w", s.error()));
  if (auto s = util.User->SetWallpaperFromFile(renderedPath); !s)
    return Fail(Errorf("Failed to set the wallpaper: %w", s.error()));
  return Ok();
}

// No attributes means no lines and no metadata request. The identity document is fetched once and
// shared by the helpers below. If it cannot be fetched, `doc` stays empty and every line taken
// from it gets an empty value. A repeated attribute name gives a repeated line.
std::vector<std::string> getAttributesToDisplay(morvath::dependencies::util::Util& util, const std::vector<std::string>& attributes,
                                                const InstanceTypeTable& table) {
  std::vector<std::string> lines;
  if (attributes.empty()) return lines;
  types::Logger& log = *util.Logger;
  morvath::sys::imds::IdentityDocumentRef doc;
  if (auto got = util.Imds->GetInstanceIdentityDocument(); !got)
    log.Errorf("Failed to get the instance identity document: %v", got.error());
  else
    doc = *got;

  // Memory and network: an empty value without the document, no line for a
  // type the table lacks.
  auto typeLine = [&](std::string_view label, std::string InstanceTypeInfo::*field) {
    if (!doc) {
      lines.push_back(Line(label, ""));
      return;
    }
    // A pointer to member picks which InstanceTypeInfo string to show, so memory and network share
    // one lookup path.
    if (auto info = LookUpInstanceType(table, doc->InstanceType)) lines.push_back(Line(label, (*info).*field));
  };
  // A field of the document, or a warning and an empty value.
  auto docLine = [&](std::string_view label, std::string types::InstanceIdentityDocument::*field,
                     std::string_view warning) {
    std::string value = doc ? (*doc).*field : "";
    if (value.empty()) log.Warn(warning);
    lines.push_back(Line(label, value));
  };
  auto registryLine = [&](std::string_view label, const char* key, const char* name, std::string_view warning) {
    auto value = util.Reg->GetLocalMachineStringValue(key, name);
    // The warning text is a format string whose %w receives the registry error.
    if (!value) log.Warnf(warning, value.error());
    lines.push_back(Line(label, value ? value->Text : ""));
  };

  for (const std::string& name : attributes) {
    if (name == "memory") {
      typeLine("Total memory", &InstanceTypeInfo::Memory);
    } else if (name == "network") {
      typeLine("Network", &InstanceTypeInfo::Network);
    } else if (name == "hostName") {
      // A host name that cannot be read is warned about and shown as an empty value.
      auto host = util.User->GetHostName();
      if (!host) log.Warnf("Failed to get hostname: %w", host.error());
      lines.push_back(Line("Hostname", host ? *host : ""));
    } else if (name == "instanceId") {
      docLine("Instance ID", &types::InstanceIdentityDocument::InstanceID,
              "Failed to get the instance ID from metadata.");
    } else if (name == "architecture") {
      registryLine("Architecture", kEnvironmentKey, "PROCESSOR_ARCHITECTURE", "Failed to get architecture: %w");
    } else if (name == "instanceSize") {
      docLine("Instance size", &types::InstanceIdentityDocument::InstanceType,
              "Failed to get the instance type from metadata.");
    } else if (name == "osProductName") {
      registryLine("OS", kCurrentVersionKey, "ProductName",
                   "Failed to get current OS product name from registry: %w");
    } else if (name == "publicIpAddress") {
      // A 404 means the instance has no public IPv4 address, which is logged at info level; any
      // other failure is logged as an error. Both cases show an empty value.
      auto reply = util.Imds->GetMetaData("/public-ipv4");
      std::string value;
      if (reply.Resp && reply.Resp->StatusCode == 404)
        log.Info(
            "Displaying a blank public IPv4 address to the wallpaper because the instance doesn't have a public "
            "IPv4 address.");
      else if (!reply.ok())
        log.Errorf("Failed to get the public IPv4 address from metadata: %v", *reply.Err);
      else
        value = reply.Value;
      lines.push_back(Line("Public IPv4 address", value));
    } else if (name == "availabilityZone") {
      docLine("Availability Zone", &types::InstanceIdentityDocument::AvailabilityZone,
              "Failed to get the Availability Zone from metadata.");
    } else if (name == "privateIpAddress") {
      // Failure and Ambiguity are logged at different levels and both give an empty value; with
      // neither and no address, the value is empty and nothing is logged.
      auto primary = morvath::sys::utilities::GetPrimaryIpAddress(*util.Imds, *util.Wmi, log);
      std::string value;
      if (primary.Failure)
        log.Errorf("Failed to get the private IPv4 address. %v", *primary.Failure);
      else if (primary.Ambiguity)
        log.ClientErrorf("Unable to get the private IPv4 address. %v", *primary.Ambiguity);
      else if (primary.Address)
        value = primary.Address->ToString();
      lines.push_back(Line("Private IPv4 address", value));
    } else {
      log.Warnf("Wallpaper attribute not found: %s", name);
    }
  }
  return lines;
}

// With neither flag set, no metadata request is made. A 404 means tags are not exposed to
// metadata, which is not an error and gives no lines; any other failure returns an error, which
// SetWallpaper logs and skips.
Result<std::vector<std::string>> getInstanceTagsToDisplay(morvath::dependencies::util::Util& util, bool allTags,
                                                          const std::vector<std::string>& tagFilter) {
  std::vector<std::string> lines;
  if (!allTags && tagFilter.empty()) return lines;
  types::Logger& log = *util.Logger;
  auto reply = util.Imds->GetInstanceTagNames();
  if (reply.Resp && reply.Resp->StatusCode == 404) {
    log.Info(
        "No instance tags detected in metadata. This instance doesn't have instance tags or doesn't have instance "
        "tags enabled in metadata.");
    return lines;
  }
  if (!reply.ok()) return Fail(Errorf("Failed to get instance tag keys from metadata: %w", *reply.Err));
  const std::vector<std::string> present = TagNames(reply.Value);

  // The filter keeps its own order, and each name is looked at once, duplicates included. With
  // filter {env, env, x} and tags {Name, env}, `taken` is {env}, `missing` is {x}, and the
  // singular warning is logged.
  std::vector<std::string> taken;
  if (allTags) {
    taken = present;
  } else {
    std::vector<std::string> missing;
    for (const std::string& name : tagFilter) {
      if (std::find(taken.begin(), taken.end(), name) != taken.end() ||
          std::find(missing.begin(), missing.end(), name) != missing.end())
        continue;
      if (std::find(present.begin(), present.end(), name) != present.end())
        taken.push_back(name);
      else
        missing.push_back(name);
    }
    if (missing.size() == 1)
      log.Warnf("The following tag doesn't exist for this instance: %s", missing);
    else if (missing.size() > 1)
      log.Warnf("The following tags don't exist for this instance: %s", missing);
  }

  // Each value needs its own request; a failed one keeps the tag with an empty value so the list
  // of names stays the same.
  for (const std::string& name : taken) {
    // The client escapes the raw name as one path segment.
    auto value = util.Imds->GetInstanceTag(name);
    if (!value.ok()) {
      log.Errorf("Failed to get the value for instance tag '%s' from metadata: %+v", name, *value.Err);
      lines.push_back(Line(name, ""));
    } else {
      lines.push_back(Line(name, value.Value));
    }
  }
  return lines;
}

}  // namespace morvath::agent::cli::wallpaper
