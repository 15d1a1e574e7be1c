/*
 * Creates and removes a test's temporary folder, and reads and writes whole files as raw bytes.
 */
#include "testing/testing.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace nolt::testing {

TempDir::TempDir() {
  // mkdtemp overwrites the X's in place, so it needs a writable buffer.
  std::string tmpl = (std::filesystem::temp_directory_path() / "nolt-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error_code a failed removal does not throw from the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::filesystem::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace nolt::testing
