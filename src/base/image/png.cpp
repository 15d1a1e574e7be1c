// libpng reports errors by longjmp. Every libpng call runs inside one function whose only state is
// a job object owned by its caller, so the jump skips no C++ object and leaves no automatic
// variable in doubt; the job's destructor frees libpng's structures on every path.
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/image/internal.h"

namespace nolt::base::image::detail {
namespace {

// Decides how pngDecode names a failure: unsupported before the pixel stage begins, corrupt once
// it has.
enum class Stage { Header, Pixels };

struct ReadJob {
  png_structp png = nullptr;
  png_infop info = nullptr;
  // Read position and remaining bytes in the caller's buffer, which is not copied and must outlive
  // the job.
  const unsigned char* next = nullptr;
  std::size_t left = 0;
  Stage stage = Stage::Header;
  char message[160] = "";
  Header header{Format::PNG};
  Image image;
  // Row pointers into image, so image must not be replaced or resized while libpng decodes into
  // them.
  std::vector<png_bytep> rows;

  ~ReadJob() {
    // A null png means creation failed and there is nothing to free; info can be missing on its
    // own when only the second creation failed.
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
};

// libpng requires that an error handler does not return. The message is copied before the jump,
// cut to 159 characters, and callers read it from the job.
void onError(png_structp png, png_const_charp msg) {
  auto* job = static_cast<ReadJob*>(png_get_error_ptr(png));
  std::snprintf(job->message, sizeof job->message, "%s", msg);
  png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

void readData(png_structp png, png_bytep out, std::size_t n) {
  auto* job = static_cast<ReadJob*>(png_get_io_ptr(png));
  // Asking for more than is left ends the read before memcpy: with 3 bytes left and 8 wanted,
  // nothing is copied and control returns to run().
  if (n > job->left) png_error(png, "truncated");
  std::memcpy(out, job->next, n);
  job->next += n;
  job->left -= n;
}

// Reads the header and, when maxSide is given, the pixels (after the size check, done by the
// caller through the stage/header it sees). False on a libpng error; job.stage says where.
bool run(ReadJob& job, bool pixels, uint32_t maxSide) {
  job.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &job, onError, onWarning);
  if (!job.png) return false;
  job.info = png_create_info_struct(job.png);
  if (!job.info) return false;
  // setjmp gives 0 when called directly and 1 when onError jumps back, so a libpng error in the
  // calls below comes out here as false.
  if (setjmp(png_jmpbuf(job.png))) return false;

  png_set_read_fn(job.png, &job, readData);
  // The caller's bound is the only size limit, so that a large side reads as a size error.
  png_set_user_limits(job.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_read_info(job.png, job.info);
  png_uint_32 width = 0, height = 0;
  int depth = 0, color = 0;
  png_get_IHDR(job.png, job.info, &width, &height, &depth, &color, nullptr, nullptr, nullptr);
  job.header.width = width;
  job.header.height = height;
  // An oversized image still counts as success here: no pixel memory is taken, and pngDecode
  // repeats the check on the stored header to return the size error itself.
  if (!pixels || !checkSides(width, height, maxSide)) return true;

  job.stage = Stage::Pixels;
  bool trns = png_get_valid(job.png, job.info, PNG_INFO_tRNS) != 0;
  // The transforms bring each colour type to 8-bit RGBA, the four bytes per pixel that Image
  // holds. A 1-bit gray image without tRNS, for instance, is widened to 8 bits, spread to three
  // channels and given a filler byte of 0xff as alpha.
  if (depth == 16) png_set_strip_16(job.png);
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(job.png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(job.png);
  if (trns) png_set_tRNS_to_alpha(job.png);
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(job.png);
  if (!(color & PNG_COLOR_MASK_ALPHA) && !trns) png_set_filler(job.png, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(job.png);
  png_read_update_info(job.png, job.info);
  // libpng gets bare row pointers and no row size, so a longer row would run past its place in
  // image: 10 pixels must give exactly 40 bytes.
  if (png_get_rowbytes(job.png, job.info) != std::size_t(width) * 4) png_error(job.png, "unexpected row layout");

  job.image = Image(width, height);
  job.rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) job.rows[y] = job.image.at(0, y);
  png_read_image(job.png, job.rows.data());
  png_read_end(job.png, nullptr);
  return true;
}

struct WriteJob {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::string out;
  std::vector<png_bytep> rows;
  char message[160] = "";

  ~WriteJob() {
    if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
  }
};

void onWriteError(png_structp png, png_const_charp msg) {
  auto* job = static_cast<WriteJob*>(png_get_error_ptr(png));
  std::snprintf(job->message, sizeof job->message, "%s", msg);
  png_longjmp(png, 1);
}

void writeData(png_structp png, png_bytep data, std::size_t n) {
  auto* job = static_cast<WriteJob*>(png_get_io_ptr(png));
  bool ok = true;
  try {
    job->out.append(reinterpret_cast<const char*>(data), n);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  // Raised outside the catch block, so that the jump does not abandon an exception still being
  // handled. The exception itself must not travel through libpng's C frames either.
  if (!ok) png_error(png, "out of memory");
}

void flushData(png_structp) {}

bool runWrite(WriteJob& job, const Image& img) {
  job.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &job, onWriteError, onWarning);
  if (!job.png) return false;
  job.info = png_create_info_struct(job.png);
  if (!job.info) return false;
  job.rows.resize(img.height);
  for (uint32_t y = 0; y < img.height; ++y) job.rows[y] = const_cast<png_bytep>(img.at(0, y));
  if (setjmp(png_jmpbuf(job.png))) return false;

  png_set_write_fn(job.png, &job, writeData, flushData);
  png_set_IHDR(job.png, job.info, img.width, img.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(job.png, job.info);
  png_write_image(job.png, job.rows.data());
  png_write_end(job.png, nullptr);
  return true;
}

}  // namespace

Result<Header> pngHeader(std::string_view data) {
  ReadJob job;
  job.next = reinterpret_cast<const unsigned char*>(data.data());
  job.left = data.size();
  if (!run(job, false, 0)) return fail(unsupported(std::string("png: ") + job.message));
  return job.header;
}

Result<Image> pngDecode(std::string_view data, uint32_t maxSide) {
  ReadJob job;
  job.next = reinterpret_cast<const unsigned char*>(data.data());
  job.left = data.size();
  bool ok = run(job, true, maxSide);
  if (!ok && job.stage == Stage::Header) return fail(unsupported(std::string("png: ") + job.message));
  if (!ok) return fail(corrupt(std::string("png: ") + job.message));
  NOLT_RETURN_IF_ERROR(checkSides(job.header.width, job.header.height, maxSide));
  return std::move(job.image);
}

}  // namespace nolt::base::image::detail

namespace nolt::base::image {

Result<std::string> encodePNG(const Image& img) {
  // runWrite takes its row pointers from these dimensions, so the buffer must match them: a 2 by 3
  // image needs 24 bytes.
  if (img.width == 0 || img.height == 0 || img.pixels.size() != std::size_t(img.width) * img.height * 4)
    return fail(Error(std::string(kErrEncode), "cannot encode image", "bad dimensions"));
  detail::WriteJob job;
  if (!detail::runWrite(job, img))
    return fail(Error(std::string(kErrEncode), "cannot encode image", std::string("png: ") + job.message));
  return std::move(job.out);
}

}  // namespace nolt::base::image
