// The table from task names to constructors. Each task lives in its own
// folder under Agent/task/ and declares its constructor in its header, for
// example
//
//   // Agent/task/routes/routes.h, namespace morvath::agent::task::routes
//   Result<task::TaskList> InitializeRoutes(const task::TaskInputs& inputs, morvath::dependencies::util::Util& util);
//
// and is registered here by including that header and naming the function in
// its row. An explicit table, rather than objects that register themselves,
// because the linker drops unreferenced objects of a static library.
// A row whose constructor is still empty belongs to a task that is not part
// of this build yet: loading a document that names it fails with a message.
#include "Agent/task/adminaccount/adminaccount.h"
#include "Agent/task/consolelog/consolelog.h"
#include "Agent/task/dnssuffix/dnssuffix.h"
#include "Agent/task/executeprogram/executeprogram.h"
#include "Agent/task/executescript/executescript.h"
#include "Agent/task/grafomanager/grafomanager.h"
#include "Agent/task/hibernation/hibernation.h"
#include "Agent/task/hostname/hostname.h"
#include "Agent/task/initializevolume/initializevolume.h"
#include "Agent/task/jumboframes/jumboframes.h"
#include "Agent/task/monitoron/monitoron.h"
#include "Agent/task/openssh/openssh.h"
#include "Agent/task/rilto/rilto.h"
#include "Agent/task/rootextend/rootextend.h"
#include "Agent/task/routes/routes.h"
#include "Agent/task/startsormid/startsormid.h"
#include "Agent/task/sysprep/sysprep.h"
#include "Agent/task/task.h"
#include "Agent/task/tpm/tpm.h"
#include "Agent/task/wallpaper/wallpaper.h"
#include "Agent/task/writefile/writefile.h"

namespace morvath::agent::task {

ConstructorTable StandardTaskConstructors() {
  return {
      {"extendRootPartition", rootextend::InitializeRootExtend},
      {"addRoutes", routes::InitializeRoutes},
      {"enableOpenSsh", openssh::InitializeOpenSsh},
      {"installGrafoManager", grafomanager::InitializeGrafoManager},
      {"outputLog", consolelog::InitializeConsoleLog},
      {"setAdminAccount", adminaccount::InitializeAdminAccount},
      {"setDnsSuffix", dnssuffix::InitializeDnsSuffix},
      {"setHibernation", hibernation::InitializeHibernation},
      {"setMonitorOn", monitoron::InitializeMonitorOn},
      {"setTpm", tpm::InitializeTpm},
      {"setWallpaper", wallpaper::InitializeWallpaper},
      {"executeProgram", executeprogram::InitializeExecuteProgram},
      {"executeScript", executescript::InitializeExecuteScript},
      {"initializeVolume", initializevolume::InitializeVolume},
      {"writeFile", writefile::InitializeWriteFile},
      {"setHostName", hostname::InitializeHostName},
      {"startSormid", startsormid::InitializeStartSormid},
      {"optimizeRilto", rilto::InitializeRiltoOptimize},
      {"enableJumboFrames", jumboframes::InitializeJumboFrames},
      {"sysprep", sysprep::InitializeSysprep},
  };
}

}  // namespace morvath::agent::task
