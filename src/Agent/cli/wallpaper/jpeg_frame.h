// The layout of a JPEG file, read from its markers without decoding it, so
// that the decoder is handed only a file whose size and tables are known to be
// within what it can safely decode.
#pragma once

#include <string_view>
#include <vector>

#include "Types/error.h"

namespace morvath::agent::cli::wallpaper {

struct JpegFrame {
  // Sampling factors of one component, 1 to 4 each, and the id by which
  // scans name it.
  struct Sampling {
    int H = 1;
    int V = 1;
    int Id = 0;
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
// fit its segment or holds more than 256 codes, a quantisation table does not
// fill its segment exactly, or a restart interval segment is not 4 bytes long.
// Reads nothing outside `bytes`; the time is linear in its size.
Result<JpegFrame> ReadJpegFrame(std::string_view bytes);

// Reads the coded data of every scan of a file that ReadJpegFrame accepted,
// block by block as the decoder will, without making any sample, and refuses
// what the decoder would read wrongly: a scan whose coded data ends before its
// last block (or restart interval) is complete, a code that is not in its
// table, a table whose code lengths make no code, a table used before it is
// defined, a scan that names a component the frame lacks, and scan parameters
// the decoder does not accept. The decoder itself reads missing data as zeros,
// and at the data's end it can lose count of the bits it holds; a file that
// passes never makes it read past the data. For a progressive frame it holds
// 8 bytes per block of the picture, so the frame must first be within the
// size limits; the time is that of the decoding without its arithmetic.
Status CheckJpegScans(std::string_view bytes, const JpegFrame& frame);

}  // namespace morvath::agent::cli::wallpaper
