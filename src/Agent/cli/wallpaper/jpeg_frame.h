// The layout of a JPEG file, read from its markers without decoding it, so
// that the decoder is handed only a file whose size and tables are known to be
// within what it can safely decode.
#pragma once

#include <string_view>
#include <vector>

#include "Types/error.h"

namespace morvath::agent::cli::wallpaper {

struct JpegFrame {
  // Sampling factors of one component, 1 to 4 each.
  struct Sampling {
    int H = 1;
    int V = 1;
  };

  bool Progressive = false;
  // As the frame header says: 0 to 65535 each.
  int Width = 0;
  int Height = 0;
  // 1, 3 or 4 components.
  std::vector<Sampling> Components;
};

// Walks the markers of a whole file, from its start marker to its end marker,
// the way the decoder does (entropy-coded data runs to the next marker that is
// not a restart marker), and returns its one baseline, extended or progressive
// frame. The error, a reason without the file's name, tells what the decoder
// could not decode: the file does not start with a start marker or ends before
// its end marker, a segment's length is wrong, a marker is of a kind the
// decoder does not know (other coding processes included), the frame header is
// not valid, missing before a scan or given twice, or a Huffman table does not
// fit its segment or holds more than 256 codes. Reads nothing outside `bytes`;
// the time is linear in its size.
Result<JpegFrame> ReadJpegFrame(std::string_view bytes);

}  // namespace morvath::agent::cli::wallpaper
