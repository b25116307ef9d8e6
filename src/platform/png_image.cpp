/*
 * Turns PNG bytes into tightly packed RGBA rows by feeding them to a GdkPixbuf loader, adding an
 * alpha channel and copying the pixels out. Each failure releases the GLib objects held so far
 * before it throws.
 */
#include "platform/png_image.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace taveno::platform {

RgbaImage decode_png(std::string_view png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) throw std::runtime_error("no PNG decoder is installed");
  GError* err = nullptr;
  // Closing is part of decoding: data that breaks off early may pass the write and be reported
  // only by the close.
  const bool ok =
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &err) &&
      gdk_pixbuf_loader_close(loader, &err);
  if (!ok) {
    const std::string text = err ? err->message : "the image could not be decoded";
    g_clear_error(&err);
    gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    throw std::runtime_error(text);
  }
  GdkPixbuf* pix = gdk_pixbuf_loader_get_pixbuf(loader);
  if (!pix) {
    g_object_unref(loader);
    throw std::runtime_error("the image holds no picture");
  }
  // The loader owns `pix`, so the RGBA copy must be made before the loader is released.
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pix, FALSE, 0, 0, 0);
  g_object_unref(loader);
  if (!rgba) throw std::runtime_error("the image could not be converted");
  RgbaImage img;
  img.width = gdk_pixbuf_get_width(rgba);
  img.height = gdk_pixbuf_get_height(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* px = gdk_pixbuf_read_pixels(rgba);
  img.rgba.resize(static_cast<std::size_t>(img.width * img.height * 4));
  // Copied row by row because the pixbuf's stride may exceed width * 4, while `RgbaImage::at`
  // expects no padding.
  for (int y = 0; y < img.height; ++y)
    std::memcpy(&img.rgba[static_cast<std::size_t>(y * img.width * 4)],
                px + static_cast<std::ptrdiff_t>(y) * stride, static_cast<std::size_t>(img.width * 4));
  g_object_unref(rgba);
  return img;
}

}  // namespace taveno::platform
