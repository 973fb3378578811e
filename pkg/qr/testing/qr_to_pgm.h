// Test helper: turns a printed text QR code back into an image and reads it
// with zbarimg, so a test can check what a phone would scan. Header-only so
// any test binary can include it as "qr/testing/qr_to_pgm.h".
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace qrtesting {

// Modules row by row; true = dark.
using Matrix = std::vector<std::vector<bool>>;

inline constexpr std::string_view kLightCell = "\u2588\u2588";
inline constexpr std::string_view kDarkCell = "  ";

// Reads the block rows at the start of printed (up to the first empty line).
// Fails when a row holds anything but whole cells or rows differ in width.
inline std::expected<Matrix, std::string> ParseBlocks(std::string_view printed) {
  Matrix m;
  std::size_t pos = 0;
  while (pos < printed.size()) {
    std::size_t eol = printed.find('\n', pos);
    if (eol == std::string_view::npos) return std::unexpected("row without line feed");
    std::string_view line = printed.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.empty()) break;
    std::vector<bool> row;
    while (!line.empty()) {
      if (line.starts_with(kLightCell)) {
        row.push_back(false);
        line.remove_prefix(kLightCell.size());
      } else if (line.starts_with(kDarkCell)) {
        row.push_back(true);
        line.remove_prefix(kDarkCell.size());
      } else {
        return std::unexpected("row " + std::to_string(m.size()) + " holds another character");
      }
    }
    if (!m.empty() && row.size() != m.front().size())
      return std::unexpected("row " + std::to_string(m.size()) + " has another width");
    m.push_back(std::move(row));
  }
  if (m.empty()) return std::unexpected("no rows");
  return m;
}

// A binary PGM (P5) image of m, each module scale x scale pixels,
// light 255 and dark 0.
inline std::string ToPGM(const Matrix& m, int scale) {
  const std::size_t s = static_cast<std::size_t>(scale);
  const std::size_t w = m.front().size() * s, h = m.size() * s;
  std::string img = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  for (const auto& row : m)
    for (std::size_t r = 0; r < s; ++r)
      for (bool dark : row) img.append(s, dark ? '\0' : '\xff');
  return img;
}

// Decodes the QR code printed at the start of printed: writes it as a PGM in
// dir, runs `zbarimg --raw -q` for QR codes alone (bounded by `timeout`),
// and returns the
// decoded text without zbarimg's final line feed.
inline std::expected<std::string, std::string> DecodeWithZbar(std::string_view printed,
                                                               const std::filesystem::path& dir,
                                                               int scale = 4) {
  auto m = ParseBlocks(printed);
  if (!m) return std::unexpected(m.error());
  std::filesystem::path file = dir / "qr.pgm";
  if (file.string().find('\'') != std::string::npos)
    return std::unexpected("path with a quote: " + file.string());
  {
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    std::string img = ToPGM(*m, scale);
    f.write(img.data(), static_cast<std::streamsize>(img.size()));
    if (!f) return std::unexpected("cannot write " + file.string());
  }
  // QR codes only: with every symbology on, zbarimg now and then also
  // reads a stretch of the modules as a linear barcode and prints that too.
  std::string cmd = "timeout 30 zbarimg --raw -q -Sdisable -Sqrcode.enable '" + file.string() + "'";
  FILE* pipe = ::popen(cmd.c_str(), "re");
  if (pipe == nullptr) return std::unexpected("cannot run zbarimg");
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  int status = ::pclose(pipe);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected("zbarimg failed with status " + std::to_string(status));
  if (out.ends_with('\n')) out.pop_back();
  return out;
}

}  // namespace qrtesting
