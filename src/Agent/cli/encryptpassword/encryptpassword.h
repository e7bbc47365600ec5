// The `encrypt-password` command: the plain static administrator password in
// "agent-config.yml" replaced by the password encrypted with a new RSA key,
// and the path of that key's file.
#pragma once

#include <memory>
#include <string>

#include "Agent/cli/framework/command.h"
#include "Dependencies/util/util.h"
#include "Types/acl_manager.h"
#include "Types/error.h"
#include "Types/filesystem.h"

namespace morvath::agent::cli::encryptpassword {

std::unique_ptr<morvath::agent::cli::framework::Command> ConstructCommand(morvath::dependencies::util::Util& util);

// Where the key folders go: under the system account's local application
// data in the system folder that "SystemRoot" names.
std::string KeysDir();

// Encrypts the "static" password of the "setAdminAccount" task of the
// "preReady" stage and rewrites the configuration (atomically, through the
// file system). The key's folder and file get a protected access list
// (SYSTEM and Administrators only) before the configuration names them.
Status encryptStaticPassword(types::FileSystem& files, types::AclManager& permission);

}  // namespace morvath::agent::cli::encryptpassword
