#include "Agent/task/jumboframes/jumboframes.h"

#include "Agent/task/decode.h"
#include "Common/config/paths.h"
#include "Common/text/powershell.h"
#include "Dependencies/util/util.h"
#include "Types/format.h"
#include "Types/logger.h"
#include "Types/runner.h"

namespace morvath::agent::task::jumboframes {

namespace {

// PowerShell reads a script from standard input statement by statement, as
// if it were typed: a block that spans lines is complete only at the next
// empty line, so every such block below is followed by one and none holds
// one. An uncaught error would only end the statement it happened in, so
// the work runs inside one try block, and the process's exit code is set
// with Environment.Exit, which this mode honours where "exit" may not.
constexpr std::string_view kScriptBody = R"PS($ErrorActionPreference = 'Stop'
$WarningPreference = 'Stop'
function Set-AdapterProperty([string]$Name, [string]$Keyword, [string]$Value) {
  try {
    Set-NetAdapterAdvancedProperty -Name $Name -RegistryKeyword $Keyword -RegistryValue $Value | Out-Null
  } catch {
    return $_
  }
}

function Set-NetshMtu([string]$Name) {
  # netsh splits its command line by the Windows argument rule: a double
  # quote in the name could end the argument early, and trailing
  # backslashes must be doubled before the closing quote.
  if ($Name.Contains('"')) {
    throw "the adapter name contains a double quote"
  }
  $info = New-Object System.Diagnostics.ProcessStartInfo
  $info.FileName = $netsh
  $quoted = '"' + ($Name -replace '(\\+)$', '$1$1') + '"'
  $info.Arguments = 'interface ipv4 set subinterface ' + $quoted + ' mtu=9001 store=persistent'
  $info.UseShellExecute = $false
  $info.CreateNoWindow = $true
  $info.RedirectStandardOutput = $true
  $info.RedirectStandardError = $true
  $process = [System.Diagnostics.Process]::Start($info)
  $stdoutReader = $process.StandardOutput.ReadToEndAsync()
  $stderr = $process.StandardError.ReadToEnd()
  $stdout = $stdoutReader.Result
  $process.WaitForExit()
  return @($stdout, $stderr)
}

try {
  $failures = @()
  foreach ($adapter in @(Get-NetAdapter -Physical)) {
    $name = $adapter.Name
    $e1 = Set-AdapterProperty $name '*JumboPacket' '9015'
    if ($null -eq $e1) { continue }
    $e2 = Set-AdapterProperty $name '*JumboPacket' '9014'
    if ($null -eq $e2) { continue }
    $e3 = Set-AdapterProperty $name 'MTU' '9001'
    if ($null -eq $e3) { continue }
    $lines = @("Failed to set jumbo frames for the '$name' adapter.")
    $lines += "*JumboPacket (9015) error: $e1"
    $lines += "*JumboPacket (9014) error: $e2"
    $lines += "MTU error: $e3"
    try {
      $outputs = Set-NetshMtu $name
      if ([string]::IsNullOrWhiteSpace($outputs[1])) { continue }
      $lines += "netsh.exe stdout: $($outputs[0])"
      $lines += "netsh.exe stderr: $($outputs[1])"
    } catch {
      $lines += "netsh.exe exception: $_"
    }
    $failures += ($lines -join "`n")
  }
  if ($failures.Count -gt 0) {
    [Console]::Error.WriteLine(($failures -join "`n"))
    [Environment]::Exit(1)
  }
} catch {
  [Console]::Error.WriteLine("$_")
  [Environment]::Exit(1)
}

[Environment]::Exit(0)
)PS";

}  // namespace

std::string JumboFramesScript(std::string_view netshPath) {
  return "$netsh = '" + morvath::common::text::PsSingleQuoted(netshPath) + "'\n" + std::string(kScriptBody);
}

Result<TaskList> InitializeJumboFrames(const TaskInputs& inputs, Util&) {
  JumboFramesInputs decoded;
  if (auto st = DecodeInputs(inputs, decoded); !st) return Fail(st.error());
  return TaskList{std::make_shared<JumboFrames>()};
}

Result<TaskStatus> JumboFrames::Execute(Util& util, const TaskStatus&, const Stage&) {
  util.Logger->Info("Enabling jumbo frames.");
  const auto& paths = morvath::common::config::Paths();
  auto run = util.Runner->RunInCli(paths.PowerShellExe, {std::begin(kPowerShellArgs), std::end(kPowerShellArgs)},
                                   JumboFramesScript(paths.NetshExe));
  if (run.Err) {
    // The script reports the adapters it could not change on standard error
    // before it ends with exit code 1; the run's error alone would lose them.
    if (!run.Stderr.empty())
      util.Logger->Errorf("The script to set jumbo frames failed.\nStdOut: %s\nStdErr: %s", run.Stdout, run.Stderr);
    return Fail(Errorf("Failed to run script to set jumbo frames: %w", *run.Err));
  }
  if (!run.Stderr.empty())
    return Fail(Errorf("The script to set jumbo frames failed.\nStdOut: %s\nStdErr: %s", run.Stdout, run.Stderr));
  util.Logger->Info("Successfully enabled jumbo frames.");
  return TaskStatus::Success;
}

}  // namespace morvath::agent::task::jumboframes
