// giflib reports errors by return codes. Only the records up to the first image are read: later
// frames of an animation are never decoded.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/image/internal.h"

namespace nolt::base::image::detail {
namespace {

// Read cursor that giflib reaches through UserData. Both callers declare it before the handle, so
// it is destroyed only after the handle has been closed.
struct Input {
  const unsigned char* next;
  std::size_t left;
};

int readData(GifFileType* gif, GifByteType* out, int n) {
  auto* in = static_cast<Input*>(gif->UserData);
  // A negative n becomes 0 before the cast, which would otherwise turn it into a huge size. With 4
  // bytes left, a request for 10 copies 4 and returns 4; giflib sees the short count as a failed
  // read.
  std::size_t take = std::min<std::size_t>(std::size_t(std::max(n, 0)), in->left);
  std::memcpy(out, in->next, take);
  in->next += take;
  in->left -= take;
  return int(take);
}

struct Closer {
  void operator()(GifFileType* gif) const {
    int err = 0;
    DGifCloseFile(gif, &err);
  }
};
using GifPtr = std::unique_ptr<GifFileType, Closer>;

std::string why(const GifFileType* gif, std::string_view what) {
  std::string s = "gif: " + std::string(what);
  if (gif && gif->Error != 0) {
    const char* text = GifErrorString(gif->Error);
    if (text) s += std::string(": ") + text;
  }
  return s;
}

// Fills in the caller's cursor, because giflib goes on reading through it after this returns.
// DGifOpen reads the signature and the screen descriptor, so a failure here is an unreadable
// header and is reported as unsupported.
Result<GifPtr> open(std::string_view data, Input& in) {
  in = {reinterpret_cast<const unsigned char*>(data.data()), data.size()};
  int err = 0;
  GifPtr gif(DGifOpen(&in, readData, &err));
  if (!gif) {
    // There is no handle to pass to why(), so the code comes from err.
    const char* text = GifErrorString(err);
    return fail(unsupported(std::string("gif: ") + (text ? text : "cannot open")));
  }
  return gif;
}

}  // namespace

Result<Header> gifHeader(std::string_view data) {
  Input in;
  NOLT_ASSIGN_OR_RETURN(auto gif, open(data, in));
  return Header{Format::GIF, uint32_t(std::max(0, gif->SWidth)), uint32_t(std::max(0, gif->SHeight))};
}

Result<Image> gifDecode(std::string_view data, uint32_t maxSide) {
  Input in;
  NOLT_ASSIGN_OR_RETURN(auto opened, open(data, in));
  GifFileType* gif = opened.get();
  const uint32_t sw = uint32_t(std::max(0, gif->SWidth)), sh = uint32_t(std::max(0, gif->SHeight));
  // Must come before Image(sw, sh) below, which allocates 4 bytes per pixel: 64 MiB at 4096 ×
  // 4096.
  NOLT_RETURN_IF_ERROR(checkSides(sw, sh, maxSide));

  // Lives outside the loop because the control block is a record of its own, read before the
  // image's. The constant is -1, which no pixel index equals.
  int transparent = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return fail(corrupt(why(gif, "bad record")));
    if (type == TERMINATE_RECORD_TYPE) return fail(corrupt("gif: no image"));
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return fail(corrupt(why(gif, "bad extension")));
      // A graphic control block applies to the image that follows it.
      if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      // The remaining sub-blocks must be consumed up to the null, or the next record type would be
      // read from the middle of the extension.
      while (block) {
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return fail(corrupt(why(gif, "bad extension")));
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;

    if (DGifGetImageDesc(gif) == GIF_ERROR) return fail(corrupt(why(gif, "bad image descriptor")));
    const GifImageDesc& d = gif->Image;
    // Keeps out.at() below inside the canvas. On a screen 6 wide, a frame of width 4 passes at
    // Left 2 and fails at Left 3.
    if (d.Left < 0 || d.Top < 0 || d.Width < 0 || d.Height < 0 || int64_t(d.Left) + d.Width > int64_t(sw) ||
        int64_t(d.Top) + d.Height > int64_t(sh))
      return fail(corrupt("gif: frame outside the logical screen"));
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    if (!map || !map->Colors) return fail(corrupt("gif: no colour table"));

    Image out(sw, sh);  // transparent black
    std::vector<GifPixelType> line(std::size_t(d.Width));
    // Interlaced frames send rows in four passes.
    static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
    // Eleven interlaced rows arrive as 0, 8, then 4, then 2, 6, 10, then 1, 3, 5, 7, 9.
    const int passes = d.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes && d.Width > 0; ++pass) {
      const int start = d.Interlace ? kStart[pass] : 0, step = d.Interlace ? kStep[pass] : 1;
      for (int y = start; y < d.Height; y += step) {
        if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR) return fail(corrupt(why(gif, "bad pixel data")));
        uint8_t* px = out.at(uint32_t(d.Left), uint32_t(d.Top + y));
        for (int x = 0; x < d.Width; ++x, px += 4) {
          const int index = line[std::size_t(x)];
          // Tested before the range check, so a transparent index may lie past the table; the
          // pixel keeps the zeros it was created with.
          if (index == transparent) continue;
          if (index >= map->ColorCount) return fail(corrupt("gif: colour index outside the table"));
          const GifColorType& c = map->Colors[index];
          px[0] = c.Red;
          px[1] = c.Green;
          px[2] = c.Blue;
          px[3] = 255;
        }
      }
    }
    return out;
  }
}

}  // namespace nolt::base::image::detail
