#pragma once
// multipart/form-data request bodies. The engine has already read the whole body into memory and
// the caller caps its size, so parts are views into the body instead of temporary files.
#include <cstddef>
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
  std::string_view data;                // the content, borrowed from the parsed body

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
  std::size_t maxHeaderBytes = 16 * 1024;  // per part
};

// The boundary of a multipart/form-data Content-Type; nullopt for other types or a missing or
// malformed boundary.
std::optional<std::string> formBoundary(std::string_view contentType);

// Parses `body`; the form's views point into it. kErrMultipart on any malformed framing.
Result<MultipartForm> parseMultipart(std::string_view body, std::string_view boundary, MultipartLimits limits = {});

// The request's Content-Type boundary and body.
Result<MultipartForm> parseMultipartForm(const Request& req, MultipartLimits limits = {});

}  // namespace nolt::base::http
