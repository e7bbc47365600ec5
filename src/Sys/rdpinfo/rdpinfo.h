// The remote-desktop lines of the console report: the computer name as the
// certificate's subject and the thumbprint of the remote-desktop certificate,
// which Windows may still be creating when the report runs.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>

#include "Sys/wmi/provider.h"
#include "Types/clock.h"
#include "Types/error.h"
#include "Types/record.h"

namespace morvath::sys::rdpinfo {

struct Win32_TSGeneralSetting {
  static constexpr std::string_view kWmiClass = "Win32_TSGeneralSetting";
  std::string SSLCertificateSHA1Hash;
  static constexpr auto Fields() {
    return std::tuple{Field{"SSLCertificateSHA1Hash", "", &Win32_TSGeneralSetting::SSLCertificateSHA1Hash}};
  }
};

struct Win32_ComputerSystem {
  static constexpr std::string_view kWmiClass = "Win32_ComputerSystem";
  std::string Name;
  static constexpr auto Fields() { return std::tuple{Field{"Name", "", &Win32_ComputerSystem::Name}}; }
};

inline constexpr std::string_view kThumbprintQuery =
    "Select SSLCertificateSHA1Hash from Win32_TSGeneralSetting where TerminalName='RDP-Tcp'";
inline constexpr std::string_view kSubjectNameQuery = "Select Name from Win32_ComputerSystem";

// The thumbprint is polled every 250 ms for up to two minutes.
inline constexpr std::chrono::milliseconds kPollInterval{250};
inline constexpr std::chrono::seconds kWaitTimeout{120};
// Polls between two "Still waiting" log lines (30 s).
inline constexpr int kStillWaitingEvery = 120;

// Takes one line of text.
using Writer = std::function<void(const std::string&)>;

// Writes "RDPCERTIFICATE-SUBJECTNAME: ..." and "RDPCERTIFICATE-THUMBPRINT: ..."
// through `console` (waiting notices through `log` and `console`). Blocks for
// up to two minutes while the certificate does not exist.
Status PrintRdpInfo(const Writer& log, const Writer& console, morvath::sys::wmi::Provider& wmi, Clock& clock);

}  // namespace morvath::sys::rdpinfo
