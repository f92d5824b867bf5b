/*
 * Checks, strips and thumbnails uploaded pictures. prepare_image first refuses types outside the
 * four and content whose first bytes disagree with the declared type. It then feeds the bytes to a
 * GdkPixbuf loader in pieces, while on_size_prepared records the header's size in a shared Load,
 * flags oversized pictures and asks for a decode near thumbnail size. The decoded pixbuf is
 * rescaled if needed and saved as a JPEG or PNG thumbnail. Only then do the original bytes go
 * through a per-container stripper, which walks the segment or chunk list and returns nullopt on
 * anything it cannot parse, so the data is kept as it came.
 */
#include "images.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstring>

namespace juvb {

namespace {

// True when d holds the n bytes of sig starting at offset at; the size check comes first, so
// memcmp never reads past the end.
bool starts(std::string_view d, const char* sig, size_t n, size_t at = 0) {
  return d.size() >= at + n && std::memcmp(d.data() + at, sig, n) == 0;
}

// Big-endian 16-bit read; the caller must already know that at + 1 lies inside d.
unsigned be16(const std::string& d, size_t at) {
  return (static_cast<unsigned char>(d[at]) << 8) | static_cast<unsigned char>(d[at + 1]);
}
unsigned long be32(const std::string& d, size_t at) {
  return (static_cast<unsigned long>(be16(d, at)) << 16) | be16(d, at + 2);
}
// Little-endian: byte at + 3 is shifted in first, so the bytes 01 00 00 00 give 1.
unsigned long le32(const std::string& d, size_t at) {
  unsigned long v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(d[at + i]);
  return v;
}
void put_le32(std::string& d, size_t at, unsigned long v) {
  for (int i = 0; i < 4; ++i) d[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Keeps the two-byte start marker, then copies each segment except COM and APP1–APP15 (APP14 and
// ICC-carrying APP2 are kept), stopping at start of scan. A marker without its 0xff, a length
// running past the end, or data that ends before start of scan gives nullopt.
std::optional<std::string> strip_jpeg(const std::string& d) {
  std::string out = d.substr(0, 2);
  size_t i = 2;
  while (i + 4 <= d.size()) {
    if (static_cast<unsigned char>(d[i]) != 0xff) return std::nullopt;
    const unsigned char m = static_cast<unsigned char>(d[i + 1]);
    if (m == 0xff) {  // fill byte
      // Dropping one 0xff lets the next byte serve as the marker's prefix.
      ++i;
      continue;
    }
    if (m == 0xda) {  // start of scan: the rest is image data
      out.append(d, i, std::string::npos);
      return out;
    }
    // TEM and RST0–RST7 stand alone with no length field, so only their two marker bytes are
    // copied.
    if (m == 0x01 || (m >= 0xd0 && m <= 0xd7)) {
      out.append(d, i, 2);
      i += 2;
      continue;
    }
    // The length counts its own two bytes but not the marker: a length of 16 means an 18-byte
    // segment.
    const size_t len = be16(d, i + 2);
    if (len < 2 || i + 2 + len > d.size()) return std::nullopt;
    // APP0 (JFIF), APP2 colour profiles and APP14 (Adobe colour transform) change how the
    // pixels look; every other application segment and comments are metadata.
    const bool app = m >= 0xe1 && m <= 0xef && m != 0xee;
    // APP2 is kept only when its payload after the length begins with the 12-byte ICC_PROFILE
    // identifier, NUL included; len >= 14 keeps that compare inside the segment.
    const bool icc = m == 0xe2 && len >= 14 && d.compare(i + 4, 12, std::string("ICC_PROFILE\0", 12)) == 0;
    if (!((app && !icc) || m == 0xfe)) out.append(d, i, 2 + len);
    i += 2 + len;
  }
  return std::nullopt;
}

// Copies the 8-byte signature and every chunk except text, EXIF and time chunks. It succeeds only
// once IEND has been copied; running out of data first gives nullopt.
std::optional<std::string> strip_png(const std::string& d) {
  std::string out = d.substr(0, 8);
  size_t i = 8;
  while (i + 12 <= d.size()) {
    const unsigned long len = be32(d, i);
    // A chunk is 4 length bytes, 4 type bytes, len data bytes and a 4-byte CRC; the loop condition
    // keeps d.size() - i - 12 non-negative, so this subtraction cannot wrap.
    if (len > d.size() - i - 12) return std::nullopt;
    const std::string type = d.substr(i + 4, 4);
    const bool metadata = type == "tEXt" || type == "zTXt" || type == "iTXt" || type == "eXIf" || type == "tIME";
    if (!metadata) out.append(d, i, 12 + len);
    i += 12 + len;
    if (type == "IEND") return out;
  }
  return std::nullopt;
}

// Copies the 12-byte RIFF/WEBP header and each chunk except EXIF and XMP, then rewrites the RIFF
// size; trailing bytes too short for a chunk header are dropped rather than refused.
std::optional<std::string> strip_webp(const std::string& d) {
  std::string out = d.substr(0, 12);
  size_t i = 12;
  while (i + 8 <= d.size()) {
    const std::string type = d.substr(i, 4);
    const unsigned long len = le32(d, i + 4);
    // Chunk data is padded to an even length: a 7-byte chunk occupies 8.
    const size_t padded = len + (len & 1);
    if (padded > d.size() - i - 8) return std::nullopt;
    if (type != "EXIF" && type != "XMP ") {
      const size_t at = out.size();
      out.append(d, i, 8 + padded);
      // VP8X announces the metadata chunks in its flags: they are gone now.
      if (type == "VP8X" && len >= 1) out[at + 8] = static_cast<char>(out[at + 8] & ~0x0c);
    }
    i += 8 + padded;
  }
  // The RIFF size counts everything after its own 8 bytes, so it is rewritten for the shortened
  // output.
  put_le32(out, 4, out.size() - 8);
  return out;
}

// Shared between prepare_image and the size-prepared handler: the header's dimensions and whether
// they broke the limits.
struct Load {
  int width = 0, height = 0;
  bool too_big = false;
};

// Runs once the loader has read the header, before pixels are decoded.
void on_size_prepared(GdkPixbufLoader* loader, int w, int h, gpointer data) {
  auto* load = static_cast<Load*>(data);
  load->width = w, load->height = h;
  if (w <= 0 || h <= 0 || w > kMaxImageSide || h > kMaxImageSide || static_cast<long long>(w) * h > kMaxImagePixels) {
    load->too_big = true;
    // Asking for a 1×1 result keeps the loader from allocating the full size, while the write loop
    // sees too_big and stops.
    gdk_pixbuf_loader_set_size(loader, 1, 1);
    return;
  }
  // Decode straight to about the thumbnail's size (JPEG then decodes at 1/2, 1/4 or 1/8).
  const double scale = std::min({1.0, double(kThumbWidth) / w, double(kThumbHeight) / h});
  // Example: 1600×900 gives scale min(1, 0.25, 0.333) = 0.25, so 400×225; a 200×100 picture keeps
  // scale 1.
  gdk_pixbuf_loader_set_size(loader, std::max(1, int(w * scale + 0.5)), std::max(1, int(h * scale + 0.5)));
}

// Encodes p as JPEG at quality 82, or as PNG at compression 6. An empty string means encoding
// failed, which prepare_image turns into a refusal; buf is freed either way.
std::string save(GdkPixbuf* p, const char* format) {
  gchar* buf = nullptr;
  gsize size = 0;
  const bool ok = std::strcmp(format, "jpeg") == 0
                      ? gdk_pixbuf_save_to_buffer(p, &buf, &size, "jpeg", nullptr, "quality", "82", nullptr)
                      : gdk_pixbuf_save_to_buffer(p, &buf, &size, "png", nullptr, "compression", "6", nullptr);
  std::string out = ok ? std::string(buf, size) : std::string();
  g_free(buf);
  return out;
}

}  // namespace

// Only leading signatures are compared; WebP needs RIFF at offset 0 and WEBP at offset 8, and the
// RIFF size between them is not checked.
std::optional<std::string> sniff_image_type(std::string_view d) {
  if (starts(d, "\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (starts(d, "\xff\xd8\xff", 3)) return "image/jpeg";
  if (starts(d, "GIF87a", 6) || starts(d, "GIF89a", 6)) return "image/gif";
  if (starts(d, "RIFF", 4) && starts(d, "WEBP", 4, 8)) return "image/webp";
  return std::nullopt;
}

// Types without a stripper, such as GIF, and data a stripper cannot parse come back unchanged.
std::string strip_image_metadata(const std::string& data, const std::string& type) {
  std::optional<std::string> out;
  if (type == "image/jpeg") out = strip_jpeg(data);
  else if (type == "image/png") out = strip_png(data);
  else if (type == "image/webp") out = strip_webp(data);
  return out ? *out : data;
}

PrepareResult prepare_image(std::string data, const std::string& declared_type) {
  PrepareResult result;
  // Records the refusal and returns a copy of result, whose image is still empty.
  auto refuse = [&](int status, std::string message) {
    result.refusal = {status, std::move(message)};
    return result;
  };
  if (declared_type != "image/png" && declared_type != "image/jpeg" && declared_type != "image/gif" &&
      declared_type != "image/webp")
    return refuse(415, "Only PNG, JPEG, GIF and WebP images are accepted");
  const auto sniffed = sniff_image_type(data);
  if (!sniffed || *sniffed != declared_type)
    return refuse(400, "The file's content is not a " + declared_type.substr(6) + " image");

  Load load;
  GError* err = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_mime_type(declared_type.c_str(), &err);
  if (!loader) {
    g_clear_error(&err);
    return refuse(415, "Images of type " + declared_type + " cannot be read here");
  }
  // load lives in this frame; every path below unreferences the loader before returning, so the
  // handler never outlives it.
  g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &load);
  bool ok = true;
  // In pieces, so that a header that claims too much stops the decoding at once.
  constexpr size_t kPiece = 64 * 1024;
  // Stops after a failed write or once the handler has set too_big, so an oversized picture is fed
  // no further.
  for (size_t at = 0; at < data.size() && ok && !load.too_big; at += kPiece) {
    const size_t n = std::min(kPiece, data.size() - at);
    ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(data.data() + at), n, &err);
  }
  g_clear_error(&err);
  // close runs even after a failure so the loader finishes; ok stays false if any write failed.
  ok = gdk_pixbuf_loader_close(loader, &err) && ok;
  g_clear_error(&err);
  // The loader keeps ownership of this pixbuf; thumb takes its own reference below.
  GdkPixbuf* shown = load.too_big ? nullptr : gdk_pixbuf_loader_get_pixbuf(loader);
  if (load.too_big) {
    g_object_unref(loader);
    return refuse(400, "Images may be at most " + std::to_string(kMaxImageSide) + " pixels a side and " +
                           std::to_string(kMaxImagePixels / 1'000'000) + " megapixels");
  }
  // width stays 0 if size-prepared never fired.
  if (!ok || !shown || load.width <= 0) {
    g_object_unref(loader);
    return refuse(400, "The image could not be read");
  }
  PreparedImage image;
  image.type = declared_type;
  image.width = load.width;
  image.height = load.height;
  // Same formula as on_size_prepared, so a loader that honoured the requested size needs no
  // rescaling.
  const double scale =
      std::min({1.0, double(kThumbWidth) / load.width, double(kThumbHeight) / load.height});
  image.thumb_width = std::max(1, int(load.width * scale + 0.5));
  image.thumb_height = std::max(1, int(load.height * scale + 0.5));
  GdkPixbuf* thumb = (gdk_pixbuf_get_width(shown) == image.thumb_width &&
                      gdk_pixbuf_get_height(shown) == image.thumb_height)
                         ? GDK_PIXBUF(g_object_ref(shown))
                         : gdk_pixbuf_scale_simple(shown, image.thumb_width, image.thumb_height, GDK_INTERP_BILINEAR);
  // A picture with alpha gets a PNG thumbnail, since JPEG has no alpha channel.
  const bool alpha = gdk_pixbuf_get_has_alpha(thumb);
  image.thumb = save(thumb, alpha ? "png" : "jpeg");
  image.thumb_type = alpha ? "image/png" : "image/jpeg";
  g_object_unref(thumb);
  g_object_unref(loader);
  if (image.thumb.empty()) return refuse(400, "The image could not be read");
  // Metadata is stripped from the original bytes only after they have decoded successfully.
  image.bytes = strip_image_metadata(data, declared_type);
  result.image = std::move(image);
  return result;
}

}  // namespace juvb
