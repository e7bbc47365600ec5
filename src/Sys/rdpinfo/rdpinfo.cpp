/*
 * Prints the remote-desktop certificate's subject name and thumbprint to the console. The
 * thumbprint is polled through WMI with retries until it turns valid or the wait runs out, and the
 * subject name is then read once. A missing subject ends the report with both lines set to None,
 * whatever the thumbprint result.
 */
#include "Sys/rdpinfo/rdpinfo.h"

#include <vector>

#include "Common/retry/retry.h"
#include "Types/format.h"

namespace morvath::sys::rdpinfo {

namespace {

// Builds one attempt: a failed query, no row, or a hash made only of '0' characters (an empty hash
// included) goes into err, and the caller polls again.
morvath::common::retry::Attempt<std::string> QueryThumbprint(morvath::sys::wmi::Provider& wmi) {
  morvath::common::retry::Attempt<std::string> a;
  std::vector<Win32_TSGeneralSetting> rows;
  if (auto s = wmi.QueryNamespace(std::string(kThumbprintQuery), rows, std::string(morvath::sys::wmi::kTerminalServicesNamespace)); !s)
    a.err = Errorf("Failed to query WMI: %w", s.error());
  else if (rows.empty())
    a.err = Error("No RDP thumbprint found.");
  // Windows shows an all-zero hash before the certificate exists.
  else if (rows.front().SSLCertificateSHA1Hash.find_first_not_of('0') == std::string::npos)
    a.err = Error("RDP thumbprint is not valid.");
  else
    a.value = rows.front().SSLCertificateSHA1Hash;
  return a;
}

// Read once, without retries, from the default namespace; only the first row's name is used.
Result<std::string> QuerySubjectName(morvath::sys::wmi::Provider& wmi) {
  std::vector<Win32_ComputerSystem> rows;
  if (auto s = wmi.Query(std::string(kSubjectNameQuery), rows); !s) return Fail(Errorf("Failed to query WMI: %w", s.error()));
  if (rows.empty()) return Fail(Error("No RDP subjectname found."));
  return rows.front().Name;
}

}  // namespace

Status PrintRdpInfo(const Writer& log, const Writer& console, morvath::sys::wmi::Provider& wmi, Clock& clock) {
  // Attempt 0 announces the wait on both writers; at 250 ms per poll, every 120th attempt (30 s)
  // adds a notice to the log only.
  auto onRetry = [&](int attempt) {
    if (attempt == 0) {
      console("Waiting for RDP info.");
      log("Waiting for RDP info.");
    } else if (attempt % kStillWaitingEvery == 0) {
      log("Still waiting for RDP info.");
    }
  };
  const auto thumbprint = morvath::common::retry::RetryWithExponentialBackoff<std::string>(
      [&] { return QueryThumbprint(wmi); }, onRetry, kPollInterval, std::nullopt, kWaitTimeout, clock, 1);

  // Queried after the thumbprint wait ends, so a missing subject is reported only after up to two
  // minutes of polling.
  auto subject = QuerySubjectName(wmi);
  if (!subject) {
    console("RDPCERTIFICATE-SUBJECTNAME: None");
    console("RDPCERTIFICATE-THUMBPRINT: None");
    return Fail(Errorf("Failed to get RDP subjectname: %w", subject.error()));
  }
  console(Sprintf("RDPCERTIFICATE-SUBJECTNAME: %v", *subject));
  if (thumbprint.err) {
    console("RDPCERTIFICATE-THUMBPRINT: None");
    return Fail(Errorf("Failed to get RDP thumbprint: %w", *thumbprint.err));
  }
  console(Sprintf("RDPCERTIFICATE-THUMBPRINT: %v", thumbprint.value));
  return Ok();
}

}  // namespace morvath::sys::rdpinfo
