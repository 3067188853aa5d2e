#pragma once
// Sorts the images of a request into decorative ones (logos, icons, page chrome) and the rest,
// judging by the path or URL alone: an image is never opened, fetched or decoded here.
//
// A path is decorative when it holds one of the configured "ignored-directories" enclosed in
// slashes or in backslashes, one of a fixed set of words ("logo", "icon", "hero", ...), or ends in
// ".ico" or ".svg". Of the section only "drop-decorative" and "ignored-directories" are read
// ("enabled" gates the stage and is the pipeline's business).
//
// Immutable after construction; any number of threads may call it at once.

#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "types/intent.hpp"

namespace quorvane {

class ImageProcessor {
 public:
  explicit ImageProcessor(ImagePipelineConfig config);

  // `lowercased_path` must already be lower-cased by the caller. The directory names are matched
  // exactly as configured, so a name holding an upper-case letter never matches.
  bool is_decorative_path(std::string_view lowercased_path) const;

  // The verdict for one image: Drop (no processed_path) when its lower-cased path is decorative
  // and "drop-decorative" is on; otherwise Compressed with processed_path a copy of the path.
  // The path is copied with its letter case unchanged.
  ImageProcessingResult process_image(const ImageInput& image) const;

 private:
  ImagePipelineConfig config_;
  // "/name/" and "\name\" for each ignored directory, built once so that a test allocates nothing.
  std::vector<std::string> enclosed_directories_;
};

}  // namespace quorvane
