// libjpeg reports errors through error_exit, which we make longjmp back into run(). run() keeps
// all its state in a job object owned by the caller, so the jump skips no C++ object; the job's
// destructor releases libjpeg's memory on every path.
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>
// jpeglib.h needs size_t and FILE first, and jerror.h needs jpeglib.h's configuration.
#include <jpeglib.h>
// (kept apart so that include sorting leaves the order alone)
#include <jerror.h>

#include "base/image/internal.h"

namespace nolt::base::image::detail {
namespace {

// A progressive file may hold any number of scans, each of which costs a pass over the whole
// coefficient buffer; real files have about ten.
constexpr int kMaxScans = 500;
// Coefficient buffers of a 4096 × 4096 CMYK progressive picture need 128 MiB.
constexpr long kMaxMemory = 256L << 20;

enum class Stage { Header, Pixels };

struct Job {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err{};
  jpeg_progress_mgr progress{};
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = "";
  Stage stage = Stage::Header;
  Header header{Format::JPEG};
  Image image;

  ~Job() { jpeg_destroy_decompress(&cinfo); }
};

Job* jobOf(j_common_ptr c) { return static_cast<Job*>(c->client_data); }

[[noreturn]] void onError(j_common_ptr c) {
  Job* job = jobOf(c);
  (*c->err->format_message)(c, job->message);
  std::longjmp(job->jump, 1);
}

// Warnings that mean the pixels are wrong (truncation above all: the memory source pads a short
// file with an end marker and warns) are errors here; the harmless ones are ignored.
void onMessage(j_common_ptr c, int level) {
  if (level >= 0) return;
  switch (c->err->msg_code) {
    case JWRN_ARITH_BAD_CODE:
    case JWRN_BOGUS_PROGRESSION:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_JPEG_EOF:
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL:
      onError(c);
    default:
      return;
  }
}

void onProgress(j_common_ptr c) {
  if (!c->is_decompressor) return;
  auto* d = reinterpret_cast<j_decompress_ptr>(c);
  if (d->input_scan_number > kMaxScans) {
    Job* job = jobOf(c);
    std::snprintf(job->message, sizeof job->message, "more than %d scans", kMaxScans);
    std::longjmp(job->jump, 1);
  }
}

uint8_t mul255(unsigned a, unsigned b) { return uint8_t((a * b + 127) / 255); }

bool run(Job& job, std::string_view data, bool pixels, uint32_t maxSide) {
  j_decompress_ptr cinfo = &job.cinfo;
  cinfo->err = jpeg_std_error(&job.err);
  job.err.error_exit = onError;
  job.err.emit_message = onMessage;
  cinfo->client_data = &job;  // kept by jpeg_create_decompress, and needed by its errors
  if (setjmp(job.jump)) return false;

  jpeg_create_decompress(cinfo);
  cinfo->mem->max_memory_to_use = kMaxMemory;
  job.progress.progress_monitor = onProgress;
  cinfo->progress = &job.progress;
  jpeg_mem_src(cinfo, reinterpret_cast<const unsigned char*>(data.data()), static_cast<unsigned long>(data.size()));
  jpeg_read_header(cinfo, TRUE);
  job.header.width = cinfo->image_width;
  job.header.height = cinfo->image_height;
  if (!pixels || !checkSides(cinfo->image_width, cinfo->image_height, maxSide)) return true;

  job.stage = Stage::Pixels;
  bool cmyk = false;
  switch (cinfo->jpeg_color_space) {
    case JCS_GRAYSCALE:
    case JCS_YCbCr:
    case JCS_RGB:
      cinfo->out_color_space = JCS_EXT_RGBA;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      cinfo->out_color_space = JCS_CMYK;
      cmyk = true;
      break;
    default:
      std::snprintf(job.message, sizeof job.message, "unsupported colour space %d", int(cinfo->jpeg_color_space));
      return false;
  }
  jpeg_start_decompress(cinfo);
  if (cinfo->output_width != job.header.width || cinfo->output_height != job.header.height ||
      cinfo->output_components != 4) {
    std::snprintf(job.message, sizeof job.message, "unexpected output layout");
    return false;
  }
  job.image = Image(cinfo->output_width, cinfo->output_height);
  while (cinfo->output_scanline < cinfo->output_height) {
    JSAMPROW row = job.image.at(0, cinfo->output_scanline);
    jpeg_read_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_decompress(cinfo);

  if (cmyk) {
    // Files with an Adobe marker store inverted ink values (255 = no ink), which is nearly all
    // CMYK files in the wild.
    bool inverted = cinfo->saw_Adobe_marker;
    for (std::size_t i = 0; i < job.image.pixels.size(); i += 4) {
      uint8_t* p = &job.image.pixels[i];
      unsigned k = inverted ? p[3] : 255u - p[3];
      for (int j = 0; j < 3; ++j) p[j] = mul255(inverted ? p[j] : 255u - p[j], k);
      p[3] = 255;
    }
  }
  return true;
}

}  // namespace

Result<Header> jpegHeader(std::string_view data) {
  Job job;
  if (!run(job, data, false, 0)) return fail(unsupported(std::string("jpeg: ") + job.message));
  return job.header;
}

Result<Image> jpegDecode(std::string_view data, uint32_t maxSide) {
  Job job;
  bool ok = run(job, data, true, maxSide);
  if (!ok && job.stage == Stage::Header) return fail(unsupported(std::string("jpeg: ") + job.message));
  if (!ok) return fail(corrupt(std::string("jpeg: ") + job.message));
  NOLT_RETURN_IF_ERROR(checkSides(job.header.width, job.header.height, maxSide));
  return std::move(job.image);
}

}  // namespace nolt::base::image::detail

namespace nolt::base::image {
namespace {

// Output goes through a destination of our own into `out`, so no buffer is owned by libjpeg.
struct WriteJob {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  jpeg_destination_mgr dest{};
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = "";
  std::string out;
  std::vector<uint8_t> chunk = std::vector<uint8_t>(16384);
  std::vector<uint8_t> row;

  ~WriteJob() { jpeg_destroy_compress(&cinfo); }
};

WriteJob* writeJobOf(j_compress_ptr c) { return static_cast<WriteJob*>(c->client_data); }

void initDest(j_compress_ptr c) {
  WriteJob* job = writeJobOf(c);
  job->dest.next_output_byte = job->chunk.data();
  job->dest.free_in_buffer = job->chunk.size();
}

boolean emptyDest(j_compress_ptr c) {
  WriteJob* job = writeJobOf(c);
  job->out.append(reinterpret_cast<const char*>(job->chunk.data()), job->chunk.size());
  initDest(c);
  return TRUE;
}

void termDest(j_compress_ptr c) {
  WriteJob* job = writeJobOf(c);
  job->out.append(reinterpret_cast<const char*>(job->chunk.data()), job->chunk.size() - job->dest.free_in_buffer);
}

[[noreturn]] void onWriteError(j_common_ptr c) {
  auto* job = writeJobOf(reinterpret_cast<j_compress_ptr>(c));
  (*c->err->format_message)(c, job->message);
  std::longjmp(job->jump, 1);
}

// Alpha is laid over white: a JPEG has none, and transparent pixels often hold black.
uint8_t overWhite(uint8_t v, uint8_t a) { return uint8_t((v * a + 255u * (255u - a) + 127) / 255); }

bool runWrite(WriteJob& job, const Image& img, int quality) {
  j_compress_ptr cinfo = &job.cinfo;
  cinfo->err = jpeg_std_error(&job.err);
  job.err.error_exit = onWriteError;
  cinfo->client_data = &job;
  if (setjmp(job.jump)) return false;

  jpeg_create_compress(cinfo);
  job.dest.init_destination = initDest;
  job.dest.empty_output_buffer = emptyDest;
  job.dest.term_destination = termDest;
  cinfo->dest = &job.dest;
  cinfo->image_width = img.width;
  cinfo->image_height = img.height;
  cinfo->input_components = 3;
  cinfo->in_color_space = JCS_RGB;
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, quality, TRUE);
  jpeg_start_compress(cinfo, TRUE);
  job.row.resize(std::size_t(img.width) * 3);
  while (cinfo->next_scanline < cinfo->image_height) {
    const uint8_t* src = img.at(0, cinfo->next_scanline);
    for (uint32_t x = 0; x < img.width; ++x, src += 4)
      for (int k = 0; k < 3; ++k) job.row[std::size_t(x) * 3 + k] = overWhite(src[k], src[3]);
    JSAMPROW row = job.row.data();
    jpeg_write_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_compress(cinfo);
  return true;
}

}  // namespace

Result<std::string> encodeJPEG(const Image& img, int quality) {
  if (img.width == 0 || img.height == 0 || img.width > JPEG_MAX_DIMENSION || img.height > JPEG_MAX_DIMENSION ||
      img.pixels.size() != std::size_t(img.width) * img.height * 4 || quality < 1 || quality > 100)
    return fail(Error(std::string(kErrEncode), "cannot encode image", "bad dimensions or quality"));
  WriteJob job;
  if (!runWrite(job, img, quality))
    return fail(Error(std::string(kErrEncode), "cannot encode image", std::string("jpeg: ") + job.message));
  return std::move(job.out);
}

}  // namespace nolt::base::image
