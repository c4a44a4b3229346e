// The start-up files of the appearance handlers: the scan of a fixture
// directory for its images, images as data URLs, and YAML files read
// through a JSON-like mapping (keys matched to field names exactly first,
// else without regard to letter case; unknown keys ignored).
#pragma once

#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "pkg/base/result.h"

namespace orvane::apiserver::handler {

struct FixtureImageNames {
  std::string icon, favicon, background;  // bare file names
};

// The entries of `dir` in byte order; a name beginning "icon.", "favicon."
// or "background." names that image (a later one replaces an earlier one).
// Icon and favicon are required, the background only in a directory whose
// last element is "login_page": "read files name failed from dir".
Result<FixtureImageNames> ScanFixtureImages(const std::string& dir);

// The MIME type of a file name's extension (the part of the name from its
// last "."), empty when the table has none.
std::string MimeTypeByExtension(std::string_view fileName);
// The MIME type of content by the WHATWG sniffing rules for the types that
// images and media can have; "application/octet-stream" when none matches.
std::string SniffMimeType(std::string_view bytes);

// "data:<type>;base64,<bytes in standard Base64>" of the whole file, typed
// by its extension, else by its content.
Result<std::string> ImageFileToDataURL(const std::string& path);

// The whole file; the read error names the path and the system's reason.
Result<std::string> ReadFixtureFile(const std::string& path);

// The member of a YAML mapping for a field: the exact key first, else one
// equal to it without regard to case; an undefined node when there is none.
YAML::Node FixtureField(const YAML::Node& map, std::string_view field);

// A fixture's text field: absent stays empty; a mapping or list is an error.
Result<void> FixtureText(const YAML::Node& map, std::string_view field, std::string& out);

// Joins a fixture directory with a name (one separator, the result cleaned).
std::string FixtureJoin(const std::string& dir, std::string_view name);

}  // namespace orvane::apiserver::handler
