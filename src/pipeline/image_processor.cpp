/*
 * Judges each image by its path and fills a record with the verdict and its reason. The
 * constructor prepares the ignored directory names as search strings; process_image hands a
 * lower-cased path to is_decorative_path, which tries directories, then words, then endings, and
 * stops at the first match. The record itself keeps the path's original spelling.
 */
#include "pipeline/image_processor.hpp"

#include <array>

#include "types/text_case.hpp"

namespace quorvane {

namespace {

constexpr std::array<std::string_view, 11> kDecorativeWords = {
    "logo", "icon", "favicon", "avatar", "badge", "button", "banner", "hero", "background", "wallpaper", "decoration"};
constexpr std::array<std::string_view, 2> kDecorativeEndings = {".ico", ".svg"};

constexpr std::string_view kDropReason = "Decorative image (logo/icon/favicon)";
constexpr std::string_view kKeepReason = "Image passed relevance check, using compressed format";

}  // namespace

ImageProcessor::ImageProcessor(ImagePipelineConfig config) : config_(std::move(config)) {
  enclosed_directories_.reserve(config_.ignored_directories.size() * 2);
  for (const std::string& dir : config_.ignored_directories) {
    // The separators on both sides restrict a match to whole path components: "assets" is found in
    // "/web/assets/a.png" but not in "/web/myassets/a.png", nor in "assets/a.png", which has no
    // leading slash.
    enclosed_directories_.push_back("/" + dir + "/");
    enclosed_directories_.push_back("\\" + dir + "\\");
  }
}

bool ImageProcessor::is_decorative_path(std::string_view lowercased_path) const {
  for (const std::string& enclosed : enclosed_directories_) {
    if (lowercased_path.find(enclosed) != std::string_view::npos) return true;
  }
  for (std::string_view word : kDecorativeWords) {
    if (lowercased_path.find(word) != std::string_view::npos) return true;
  }
  for (std::string_view ending : kDecorativeEndings) {
    // Only the very end counts: "/a.svg?v=2" is not caught here.
    if (lowercased_path.ends_with(ending)) return true;
  }
  return false;
}

ImageProcessingResult ImageProcessor::process_image(const ImageInput& image) const {
  ImageProcessingResult result;
  result.path = image.path;
  // With dropping off the verdict cannot change the record, so the path is not even lower-cased.
  if (config_.drop_decorative && is_decorative_path(to_lower(image.path))) {
    result.reason = kDropReason;
    result.transmission = ImageTransmission::Drop;
  } else {
    // A decorative image that is kept gets the same record as any other.
    result.reason = kKeepReason;
    result.transmission = ImageTransmission::Compressed;
    result.processed_path = image.path;
  }
  return result;
}

}  // namespace quorvane
