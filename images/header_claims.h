// What a file's header claims, checked before any decoder sees the file. The
// image library's readers trust their headers as they open a file: the DPX
// reader makes its user data at the size the header gives (a 4 KB file can
// claim gigabytes), the WebP and GIF readers decode the whole canvas while
// opening, the JPEG decoder of a progressive file makes every coefficient,
// and the EXR library makes a table as long as the rows its windows claim.
// Those claims are read here from the file's own bytes and
// held against the file's size and the image budget. Every other reader
// only parses its header on opening; the size it then reports is checked
// (checkImageSize) before a pixel is decoded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace quiltora::cli {

// Throws Failure when the header claims more than the file holds ("cannot
// read NAME: the file is cut short (...)") or an image beyond the budget
// (checkImageSize's message). Files of other kinds, and files whose header
// is too short to claim anything, pass: their reader refuses them. Reads
// the headers only, never the image data.
// An image over `maxPixels` (when above 0) is refused alike (checkPixelBudget).
void checkHeaderClaims(const std::filesystem::path& file, const std::string& name, int64_t maxPixels = 0);

}  // namespace quiltora::cli
