#pragma once
// multipart/form-data request bodies, parsed as they stream in. A body already in memory gives
// parts that are views into it; a streamed body gives a form whose values are in memory and whose
// files are in memory up to a budget and in temporary files past it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http/http.h"

namespace nolt::base::http {

inline constexpr std::string_view kErrMultipart = "http.multipart";

struct FormPart {
  Headers headers;
  std::string name;                     // the name parameter of a form-data Content-Disposition
  std::optional<std::string> filename;  // as declared (filename* preferred); absent for plain fields
  std::string contentType;              // declared, "" when absent
  std::string_view data;                // the content, borrowed (not for files of a streamed form)

  // A file input: a non-empty file name was declared.
  bool isFile() const { return filename && !filename->empty(); }
};

struct MultipartForm {
  std::vector<FormPart> parts;  // in body order

  // The first file part of that name, or nullptr.
  const FormPart* file(std::string_view name) const;
  // The first non-file part of that name, or nullptr.
  const FormPart* value(std::string_view name) const;
};

struct MultipartLimits {
  std::size_t maxParts = 1000;
  std::size_t maxHeaderBytes = 16 * 1024;  // per part, and for the preamble
};

// What a parse reports, in body order; an error from a callback ends the parse with it.
class MultipartSink {
 public:
  virtual ~MultipartSink() = default;
  // A part's header is in (`part.data` is empty); its content starts at body offset `offset`.
  virtual Result<void> partBegin(FormPart part, uint64_t offset) = 0;
  // The next bytes of the current part's content.
  virtual Result<void> content(std::string_view bytes) = 0;
  virtual Result<void> partEnd() = 0;
};

// An incremental parser: the body may be fed in pieces of any size, and it keeps only what a
// delimiter or a header line split between pieces needs.
class MultipartParser {
 public:
  explicit MultipartParser(std::string_view boundary, MultipartLimits limits = {});
  Result<void> feed(std::string_view bytes, MultipartSink& sink);
  // The body has ended: an error unless its closing delimiter came.
  Result<void> finish(MultipartSink& sink);

 private:
  enum class State { preamble, header, content, epilogue, failed };
  Result<void> run(MultipartSink& sink, bool atEnd);
  Result<void> preamble(MultipartSink& sink, bool atEnd, bool& more);
  Result<void> headerLine(MultipartSink& sink, bool atEnd, bool& more);
  Result<void> content(MultipartSink& sink, bool atEnd, bool& more);
  Result<void> startPart();
  void consume(std::size_t n);

  std::string dash_, sep_;
  MultipartLimits limits_;
  State state_ = State::preamble;
  std::string buf_;      // fed bytes not yet consumed
  uint64_t offset_ = 0;  // body offset of buf_[0]
  std::size_t parts_ = 0, headerBytes_ = 0, searchFrom_ = 0;
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The boundary of a multipart/form-data Content-Type; nullopt for other types or a missing or
// malformed boundary.
std::optional<std::string> formBoundary(std::string_view contentType);

// Parses `body`; the form's views point into it. kErrMultipart on any malformed framing.
Result<MultipartForm> parseMultipart(std::string_view body, std::string_view boundary, MultipartLimits limits = {});

// The request's Content-Type boundary and body.
Result<MultipartForm> parseMultipartForm(const Request& req, MultipartLimits limits = {});

// Where a streamed form keeps its parts.
struct FormStorage {
  std::filesystem::path spoolDir;         // for file contents past the memory budget
  std::size_t memoryBytes = 1 << 20;      // values and file contents held in memory, together
  std::size_t maxValueBytes = 64 * 1024;  // one non-file part
};

// A file part of a streamed form: in memory, or in a temporary file that no folder lists (removed
// from its folder as soon as it was made) and that closes with the form.
struct StreamedFile {
  FormPart info;  // info.data is empty
  uint64_t size = 0;
  std::string memory;
  int fd = -1;

  StreamedFile() = default;
  StreamedFile(StreamedFile&& o) noexcept;
  StreamedFile& operator=(StreamedFile&&) = delete;
  ~StreamedFile();
  // Up to out.size() bytes of the content from `offset`; 0 past its end.
  Result<std::size_t> readAt(uint64_t offset, std::span<char> out) const;
};

struct StreamedForm {
  std::vector<FormPart> values;  // non-file parts; their data views `owned`
  std::vector<StreamedFile> files;
  std::vector<std::unique_ptr<std::string>> owned;

  const FormPart* value(std::string_view name) const;
  const StreamedFile* file(std::string_view name) const;
};

// Reads the request's body stream to its end as a form. Errors: kErrMultipart for a body that is
// not a well-formed form or breaks a limit, the stream's own errors (kErrBodyTooLarge,
// kErrBodyCut), and failures to write a temporary file.
Result<StreamedForm> readStreamedForm(const Request& req, const FormStorage& storage, MultipartLimits limits = {});

}  // namespace nolt::base::http
