#include "image.h"

#include <png.h>
#include <zbar.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include <csetjmp>

#include "base/fsutil.h"
#include "client/errors.h"

namespace client {

namespace {

struct gray {
  unsigned width = 0, height = 0;
  std::vector<unsigned char> pixels;  // one byte a pixel, row after row
};

bool readPNG(const std::string& bytes, gray& out) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) return false;
  img.format = PNG_FORMAT_GRAY;
  out.width = img.width;
  out.height = img.height;
  out.pixels.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.pixels.data(), 0, nullptr)) {
    png_image_free(&img);
    return false;
  }
  return true;
}

struct jpegErr {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void jpegFail(j_common_ptr c) { std::longjmp(reinterpret_cast<jpegErr*>(c->err)->jump, 1); }

bool readJPEG(const std::string& bytes, gray& out) {
  jpeg_decompress_struct c;
  jpegErr err;
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegFail;
  // Nothing with a destructor lives between setjmp and a longjmp to it.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&c);
    return false;
  }
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&c, TRUE);
  c.out_color_space = JCS_GRAYSCALE;
  jpeg_start_decompress(&c);
  out.width = c.output_width;
  out.height = c.output_height;
  out.pixels.resize(std::size_t(out.width) * out.height);
  while (c.output_scanline < c.output_height) {
    unsigned char* row = out.pixels.data() + std::size_t(c.output_scanline) * out.width;
    jpeg_read_scanlines(&c, &row, 1);
  }
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  return true;
}

}  // namespace

std::expected<std::string, std::error_code> DecodeQRImage(const std::string& path) {
  using namespace zbar;
  auto bytes = base::readFile(path);
  if (!bytes) return std::unexpected(make_error_code(Errc::BadImage));
  gray g;
  bool ok = false;
  if (bytes->size() > 8 && png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes->data()), 0, 8) == 0)
    ok = readPNG(*bytes, g);
  else if (bytes->size() > 3 && static_cast<unsigned char>((*bytes)[0]) == 0xFF &&
           static_cast<unsigned char>((*bytes)[1]) == 0xD8)
    ok = readJPEG(*bytes, g);
  if (!ok || g.width == 0 || g.height == 0) return std::unexpected(make_error_code(Errc::BadImage));

  std::unique_ptr<zbar_image_scanner_t, void (*)(zbar_image_scanner_t*)> scanner(
      zbar_image_scanner_create(), zbar_image_scanner_destroy);
  zbar_image_scanner_set_config(scanner.get(), ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
  zbar_image_scanner_set_config(scanner.get(), ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
  std::unique_ptr<zbar_image_t, void (*)(zbar_image_t*)> image(zbar_image_create(),
                                                                           zbar_image_destroy);
  zbar_image_set_format(image.get(), zbar_fourcc('Y', '8', '0', '0'));
  zbar_image_set_size(image.get(), g.width, g.height);
  zbar_image_set_data(image.get(), g.pixels.data(), g.pixels.size(), nullptr);
  if (zbar_scan_image(scanner.get(), image.get()) <= 0)
    return std::unexpected(make_error_code(Errc::NoQRCode));
  for (auto* sym = zbar_image_first_symbol(image.get()); sym; sym = zbar_symbol_next(sym)) {
    if (zbar_symbol_get_type(sym) != ZBAR_QRCODE) continue;
    const char* data = zbar_symbol_get_data(sym);
    unsigned len = zbar_symbol_get_data_length(sym);
    return std::string(data, len);
  }
  return std::unexpected(make_error_code(Errc::NoQRCode));
}

}  // namespace client
