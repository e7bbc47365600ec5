// The user data that fake_imds_server.py serves by default: the element form
// with a batch script that ends, then bytes that are no text, which the
// client must hand over unchanged.
#pragma once

#include <string_view>

namespace morvath::sys::imds {

inline constexpr char kDefaultUserDataBytes[] =
    "Launch notes for this machine.\r\n<SCRIPT>\r\nmkdir C:\\ProgramData\\Talvern\\harness 2>nul\r\n"
    "echo userdata>> C:\\ProgramData\\Talvern\\harness\\script-runs.txt\r\n</SCRIPT>\r\n"
    "<runAsLocalSystem> TRUE </runAsLocalSystem>\r\nBytes that no element holds: \x00\x01\xfe\xff\r\n";
inline constexpr std::string_view kDefaultUserData(kDefaultUserDataBytes, sizeof kDefaultUserDataBytes - 1);

}  // namespace morvath::sys::imds
