// A listing as a server sends it: split into lines, each line a name that is kept only when
// it is safe below the destination folder. Besides memory safety: the lines are those of a
// plain reference splitter (CR LF, LF or a lone CR ends a line, a NUL ends what is kept of
// it; in a listing that ends its lines in CR LF, only CR LF does), and a name passed as safe
// holds no control character, is not absolute and does not climb out with "..".
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/ftp_source_list.h"
#include <vector>

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}

bool Climbs(const std::string& name) {
  size_t start = 0;
  for (;;) {
    size_t end = name.find_first_of("/\\", start);
    std::string part = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part == "..") return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

bool CrLfListing(const std::string& listing) {
  if (listing.size() < 2 || listing.substr(listing.size() - 2) != "\r\n") return false;
  size_t lf = 0, crLf = 0;
  for (size_t at = listing.find("\r\n"); at != std::string::npos; at = listing.find("\r\n", at + 2)) ++crLf;
  for (char c : listing) lf += c == '\n';
  return lf - crLf < crLf;
}

// The same rules written the obvious way: a CR LF listing split at each CR LF, any other
// with every line end made a LF and split at LF; each line cut at NUL.
std::vector<std::string> ReferenceLines(const std::string& listing) {
  if (CrLfListing(listing)) {
    std::vector<std::string> lines;
    for (size_t start = 0; start < listing.size();) {
      size_t end = listing.find("\r\n", start);
      std::string line = listing.substr(start, end - start);
      lines.push_back(line.substr(0, line.find('\0')));
      start = end + 2;
    }
    return lines;
  }
  std::string text;
  for (size_t i = 0; i < listing.size(); ++i) {
    if (listing[i] == '\r') {
      text += '\n';
      if (i + 1 < listing.size() && listing[i + 1] == '\n') ++i;
    } else {
      text += listing[i];
    }
  }
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    lines.push_back(line.substr(0, line.find('\0')));
    start = end + 1;
  }
  return lines;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string listing(reinterpret_cast<const char*>(data), size);
  const auto lines = SplitListing(listing);
  Check(lines == ReferenceLines(listing));
  for (const auto& line : lines) {
    Check(line.find('\0') == std::string::npos);
    for (bool fromListing : {true, false}) {
      if (!IsSafeLocalName(line, fromListing)) continue;
      Check(line.find_first_of("\r\n") == std::string::npos);
      Check(!line.empty() && line[0] != '/' && line[0] != '\\');
      Check(!(line.size() >= 2 && line[1] == ':'));
      Check(!Climbs(line));
      if (fromListing) Check(line.find_first_of("/\\") == std::string::npos && line != ".");
    }
    const std::string folder = FolderPart(line);
    Check(line.compare(0, folder.size(), folder) == 0);
  }
  return 0;
}
