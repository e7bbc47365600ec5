// Saves the run state to the "state.json" named by its argument as fast as it
// can, forever, alternating between a short and a long document, until it is
// killed. Prints "ready" once the first save is done.
#include <cstdio>
#include <memory>
#include <string>

#include "Agent/state/state.h"
#include "Common/fs/standard_file.h"

int main(int argc, char** argv) {
  using namespace morvath;
  using namespace morvath::agent::state;
  if (argc != 2) {
    std::fprintf(stderr, "usage: state_saver <state.json>\n");
    return 2;
  }
  StateFileBinding stateFile(argv[1], std::make_shared<morvath::common::fs::StandardFile>());
  OverallState state = NewOverallState();
  if (auto st = stateFile.Create(state); !st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (int round = 0;; ++round) {
    OverallState doc = NewOverallState();
    // Every other round the document grows by a few hundred task entries.
    const int tasks = round % 2 == 0 ? 0 : 200 + round % 97;
    for (int i = 0; i < tasks; ++i) {
      doc.State[4].Tasks.push_back({"postReady-executeScript-" + std::to_string(i), round, morvath::common::states::TaskStatus::Running});
    }
    if (auto st = stateFile.Save(doc); !st) {
      std::fprintf(stderr, "%s\n", st.error().Message().c_str());
      return 1;
    }
  }
}
