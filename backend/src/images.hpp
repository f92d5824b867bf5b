#pragma once
// Images sent in rooms and conversations: checking what was uploaded, taking its metadata out
// and making its thumbnail (GdkPixbuf, with the WebP loader for WebP). Nothing here touches the
// database or the main loop, so prepare_image() runs on a worker thread.
#include <optional>
#include <string>
#include <string_view>

namespace juvb {

// Largest side and area accepted: a picture that claims more is refused from its header,
// before anything is decoded (a GIF of 60000 × 60000 pixels is a few bytes).
constexpr int kMaxImageSide = 16384;
constexpr long long kMaxImagePixels = 50'000'000;
// Thumbnails fit this box, keeping the picture's shape; smaller pictures keep their size.
constexpr int kThumbWidth = 400;
constexpr int kThumbHeight = 300;

// The type a file's first bytes show: "image/png", "image/jpeg", "image/gif", "image/webp".
std::optional<std::string> sniff_image_type(std::string_view data);

struct PreparedImage {
  std::string type;   // the sniffed (and declared) type
  int width = 0, height = 0;
  std::string bytes;  // the picture without its metadata
  std::string thumb;  // the thumbnail, JPEG (or PNG when the picture has transparency)
  std::string thumb_type;
  int thumb_width = 0, thumb_height = 0;
};

// What went wrong with an upload: an HTTP status and the text the client gets.
struct ImageRefusal {
  int status;
  std::string message;
};

// Checks an upload of `declared_type` (the request's Content-Type): a type of the four (415),
// content of that type (400), dimensions within the limits (400, read from the header), a
// picture that decodes (400). Returns the refusal instead of throwing, so callers on other
// threads can hand it back.
struct PrepareResult {
  std::optional<PreparedImage> image;
  ImageRefusal refusal{0, ""};
};
PrepareResult prepare_image(std::string data, const std::string& declared_type);

// The picture without the metadata its container carries (EXIF, XMP, comments, text chunks):
// JPEG APP1–APP15 and COM segments, PNG ancillary text/time/EXIF chunks, WebP EXIF and XMP
// chunks. The pixels are not touched. Data that does not parse is returned as it is.
std::string strip_image_metadata(const std::string& data, const std::string& type);

}  // namespace juvb
