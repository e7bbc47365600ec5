// The process's standard streams as byte writers. Every write reaches the
// stream before it returns (nothing is held back in a buffer), so a process
// that ends at once loses no line already written.
#pragma once

#include <memory>

#include "Dependencies/logger/levelled.h"

namespace morvath::dependencies::logger {

std::shared_ptr<ByteWriter> StdoutWriter();
std::shared_ptr<ByteWriter> StderrWriter();

}  // namespace morvath::dependencies::logger
