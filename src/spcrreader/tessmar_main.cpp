// Tessmar: prints the PCI identity and location of the serial console's UART
// from the firmware's SPCR table. Arguments are ignored.
#include <cstdio>

#include "spcrreader/spcr.h"

int main() {
  // Standard output is in text mode, so each line reaches a pipe or file
  // ended by CR LF.
  const int code = morvath::spcrreader::Run(morvath::spcrreader::SystemFirmware(), [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
  });
  std::fflush(stdout);
  return code;
}
